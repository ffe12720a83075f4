// The client side of the store's keys API ("/v2/keys"): set, create, update,
// read, delete and watch keys through the cluster client, with answers
// decoded into Response records or typed errors (Error for a store error).
//
// Thread safety: a KeysAPI holds no mutable state and may be used from any
// number of threads at once. A Watcher serves one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "hoard/client/client.h"

namespace unicorv::hoard::client {

// The existence condition of a set: "" none, "true" must exist, "false" must
// not exist.
using PrevExistType = std::string;
inline constexpr std::string_view PrevIgnore = "";
inline constexpr std::string_view PrevExist = "true";
inline constexpr std::string_view PrevNoExist = "false";

struct SetOptions {
  std::string PrevValue;   // "": no condition
  uint64_t PrevIndex = 0;  // 0: no condition
  PrevExistType PrevExist;
  std::chrono::nanoseconds TTL{0};  // sent in whole seconds; 0 or less: none
  bool Refresh = false;
  bool Dir = false;
  bool NoValueOnSuccess = false;
};

struct GetOptions {
  bool Recursive = false;
  bool Sort = false;
  bool Quorum = false;
};

struct DeleteOptions {
  std::string PrevValue;
  uint64_t PrevIndex = 0;
  bool Recursive = false;
  bool Dir = false;
};

struct WatcherOptions {
  uint64_t AfterIndex = 0;  // 0: from the next change
  bool Recursive = false;
};

struct CreateInOrderOptions {
  std::chrono::nanoseconds TTL{0};
};

struct Node {
  std::string Key;
  bool Dir = false;
  std::string Value;
  std::vector<Node> Nodes;
  uint64_t CreatedIndex = 0;
  uint64_t ModifiedIndex = 0;
  std::optional<base::clock::Time> Expiration;  // none for a key that never expires
  int64_t TTL = 0;                        // seconds

  // "{Key: %s, CreatedIndex: %d, ModifiedIndex: %d, TTL: %d}".
  std::string String() const;
  std::chrono::seconds TTLDuration() const { return std::chrono::seconds(TTL); }
  bool operator==(const Node&) const = default;
};

// Orders nodes by key, byte-wise.
void SortNodes(std::vector<Node>& nodes);

struct Response {
  std::string Action;
  std::optional<client::Node> Node;
  std::optional<client::Node> PrevNode;
  uint64_t Index = 0;     // from "X-Hoard-Index"
  std::string ClusterID;  // from "X-Hoard-Cluster-ID"
  bool operator==(const Response&) const = default;
};

// Decodes an answer of the keys API: 200 and 201 as a Response, every other
// status as its Error.
Outcome<Response> UnmarshalHTTPResponse(const HTTPResponse& res);

// How long a watcher waits before it asks again after an empty answer. The
// default is capped exponential back-off with jitter; tests pass their own.
// Returns false when `ctx` ended during the wait.
using RetryWait = std::function<bool(const Context& ctx, std::chrono::nanoseconds d)>;

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Waits for the next change after the last one returned.
  virtual Outcome<Response> Next(const Context& ctx) = 0;
};

class KeysAPI {
 public:
  virtual ~KeysAPI() = default;
  // Set with PrevExist "false" and nothing else; never repeated on another
  // endpoint.
  virtual Outcome<Response> Create(const Context& ctx, std::string_view key, std::string_view value) = 0;
  virtual Outcome<Response> CreateInOrder(const Context& ctx, std::string_view dir, std::string_view value,
                                          const CreateInOrderOptions& opts = {}) = 0;
  // Never repeated on another endpoint.
  virtual Outcome<Response> Delete(const Context& ctx, std::string_view key, const DeleteOptions& opts = {}) = 0;
  virtual Outcome<Response> Get(const Context& ctx, std::string_view key, const GetOptions& opts = {}) = 0;
  // With PrevExist "false" never repeated on another endpoint.
  virtual Outcome<Response> Set(const Context& ctx, std::string_view key, std::string_view value,
                                const SetOptions& opts = {}) = 0;
  // Set with PrevExist "true" and nothing else.
  virtual Outcome<Response> Update(const Context& ctx, std::string_view key, std::string_view value) = 0;
  // Sends nothing yet.
  virtual std::unique_ptr<Watcher> MakeWatcher(std::string_view key, const WatcherOptions& opts = {}) = 0;
};

// Every key is put below `prefix` ("/v2/keys" for the keys API, "" for a
// discovery service). `client` must outlive the result and its watchers.
std::unique_ptr<KeysAPI> NewKeysAPIWithPrefix(HTTPClient* client, std::string prefix, RetryWait wait = nullptr);
// NewKeysAPIWithPrefix with "/v2/keys".
std::unique_ptr<KeysAPI> NewKeysAPI(HTTPClient* client);

// The request builders, for tests and for other clients of the same API.
struct GetAction : HTTPAction {
  std::string Prefix, Key;
  bool Recursive = false, Sorted = false, Quorum = false;
  base::Result<ActionRequest> HTTPRequest(const types::URL& ep) const override;
};
struct WaitAction : HTTPAction {
  std::string Prefix, Key;
  uint64_t WaitIndex = 0;
  bool Recursive = false;
  base::Result<ActionRequest> HTTPRequest(const types::URL& ep) const override;
};
struct SetAction : HTTPAction {
  std::string Prefix, Key, Value, PrevValue;
  uint64_t PrevIndex = 0;
  PrevExistType PrevExist;
  std::chrono::nanoseconds TTL{0};
  bool Refresh = false, Dir = false, NoValueOnSuccess = false;
  base::Result<ActionRequest> HTTPRequest(const types::URL& ep) const override;
};
struct DeleteAction : HTTPAction {
  std::string Prefix, Key, PrevValue;
  uint64_t PrevIndex = 0;
  bool Dir = false, Recursive = false;
  base::Result<ActionRequest> HTTPRequest(const types::URL& ep) const override;
};
struct CreateInOrderAction : HTTPAction {
  std::string Prefix, Dir, Value;
  std::chrono::nanoseconds TTL{0};
  base::Result<ActionRequest> HTTPRequest(const types::URL& ep) const override;
};

// The endpoint with its path joined to prefix and key and made canonical.
types::URL V2KeysURL(const types::URL& ep, std::string_view prefix, std::string_view key);

}  // namespace unicorv::hoard::client
