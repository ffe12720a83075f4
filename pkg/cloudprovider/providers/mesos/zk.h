// The part of the coordination service's client protocol the master
// detector needs: a session over TCP (length-prefixed frames, big-endian
// fields), the children of a node, whether a node exists and a node's data,
// one-shot watches on the first two, pings that keep the session alive
// while waiting for a watch to fire, and closing the session.
//
// Thread safety: one caller at a time, except Interrupt, which any thread
// may call to end a blocked call.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/status.h"

namespace unicorv::pkg::cloudprovider::mesos::zk {

// A node that does not exist.
inline constexpr base::ErrorKind kErrNoNode{base::Code::kNotFound, "zk: node does not exist"};

// A watch that fired: what happened to which node.
struct WatchEvent {
  int32_t type = 0;  // kEventNodeCreated ...
  std::string path;
};

class Conn {
 public:
  // Opens a session at "host:port"; every read and write waits `timeout`
  // at most.
  static base::Result<std::unique_ptr<Conn>> Dial(const std::string& hostport, std::chrono::milliseconds timeout);
  ~Conn();

  // `watch`: the server tells once when the node's children change or the
  // node goes (a missing node sets no watch).
  base::Result<std::vector<std::string>> Children(const std::string& path, bool watch = false);
  // `watch`: the server tells once when the node is made, changed or goes;
  // set on a missing node too.
  base::Result<bool> Exists(const std::string& path, bool watch = false);
  base::Result<std::string> Data(const std::string& path);
  // Waits until a watch set on this session fires, pinging the server while
  // idle. A session event (the server ending or moving the session) is an
  // Unavailable error.
  base::Result<WatchEvent> NextEvent();
  // Ends the session (the server drops its ephemeral state at once).
  void Close();
  // Shuts the connection down: a blocked call fails at once.
  void Interrupt();

 private:
  Conn();
  base::Result<std::string> Call(int32_t type, const std::string& body);
  base::Status WriteFrame(const std::string& payload);
  // `idle`, when given, is set when the read time-out passed before any of
  // the frame arrived (the stream is still in step then).
  base::Result<std::string> ReadFrame(bool* idle = nullptr);
  base::Status ReadFull(char* buf, size_t n);

  base::http::Client client_;
  std::unique_ptr<base::http::HijackedConn> conn_;
  std::chrono::milliseconds timeout_{0};
  std::chrono::milliseconds session_timeout_{0};  // as the server granted it
  int32_t xid_ = 0;
  bool closed_ = false;
  std::deque<WatchEvent> events_;  // fired while a call waited for its answer
  bool session_lost_ = false;
};

// Jute encoding of the frames' fields (for the fake server of tests too).
void PutInt(std::string* out, int32_t v);
void PutLong(std::string* out, int64_t v);
void PutBuffer(std::string* out, std::string_view data);  // also strings
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  base::Result<int32_t> Int();
  base::Result<int64_t> Long();
  base::Result<std::string> Buffer();  // -1 length: empty
  base::Result<bool> Bool();
  size_t left() const { return data_.size(); }

 private:
  std::string_view data_;
};

// A watch notification's body, after its header.
base::Result<WatchEvent> ParseEvent(Reader& r);

inline constexpr int32_t kOpExists = 3;
inline constexpr int32_t kOpGetData = 4;
inline constexpr int32_t kOpGetChildren = 8;
inline constexpr int32_t kOpPing = 11;
inline constexpr int32_t kOpCloseSession = -11;
inline constexpr int32_t kErrCodeNoNode = -101;
// The transaction ids of the server's watch notifications and of pings.
inline constexpr int32_t kXidWatchEvent = -1;
inline constexpr int32_t kXidPing = -2;
// Watch event types; kEventNone carries a change of the session's state.
inline constexpr int32_t kEventNone = -1;
inline constexpr int32_t kEventNodeCreated = 1;
inline constexpr int32_t kEventNodeDeleted = 2;
inline constexpr int32_t kEventNodeDataChanged = 3;
inline constexpr int32_t kEventNodeChildrenChanged = 4;

}  // namespace unicorv::pkg::cloudprovider::mesos::zk
