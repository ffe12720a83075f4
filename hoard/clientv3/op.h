// Op: one operation on the key space (a range read, a put or a delete of a
// key range), its options, and the comparison builder of transactions.
//
// Misuse of the builders (an option that does not fit the kind, an unknown
// comparison operator) is a programming error and ends the process with a
// fixed message; nothing reaches the store.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "hoard/hoardserver/hoardserverpb/rpc.pb.h"

namespace unicorv::hoard::clientv3 {

namespace pb = ::hoardserverpb;

using LeaseID = int64_t;

struct SortOption {
  pb::RangeRequest::SortTarget target = pb::RangeRequest::KEY;
  pb::RangeRequest::SortOrder order = pb::RangeRequest::NONE;
};

enum class OpType : int { kNone = 0, kRange = 1, kPut = 2, kDeleteRange = 3 };

struct Op {
  OpType t = OpType::kNone;
  std::string key;
  std::optional<std::string> end;
  int64_t limit = 0;
  std::optional<SortOption> sort;
  bool serializable = false;
  bool keysOnly = false;
  bool countOnly = false;
  int64_t minModRev = 0, maxModRev = 0;
  int64_t minCreateRev = 0, maxCreateRev = 0;
  int64_t rev = 0;
  bool prevKV = false;
  bool progressNotify = false;
  bool createdNotify = false;
  bool filterPut = false, filterDelete = false;
  std::string val;
  LeaseID leaseID = 0;

  pb::RangeRequest ToRangeRequest() const;
  pb::RequestOp ToRequestOp() const&;
  // The same, the put's key and value moved into it.
  pb::RequestOp ToRequestOp() &&;
  // Applies the options in order: a later one overrides an earlier one.
  void ApplyOpts(const std::vector<std::function<void(Op&)>>& opts);
};

using OpOption = std::function<void(Op&)>;
using OpOptions = std::vector<OpOption>;

OpOption WithLease(LeaseID id);
OpOption WithRev(int64_t rev);
OpOption WithPrefix();
OpOption WithSerializable();
OpOption WithPrevKV();

// The first key after every key that starts with `key`; one zero byte when
// there is none (every key from `key` upward).
std::string GetPrefix(const std::string& key);

Op OpGet(const std::string& key, const OpOptions& opts = {});
Op OpPut(const std::string& key, std::string val, const OpOptions& opts = {});
Op OpDelete(const std::string& key, const OpOptions& opts = {});
Op OpWatch(const std::string& key, const OpOptions& opts = {});

// A comparison: fill key and target (Cmp{key, target}), then Compare it.
struct Cmp {
  std::string key;
  pb::Compare::CompareTarget target = pb::Compare::VERSION;
  pb::Compare pb;  // result and the target value, set by Compare
};
inline Cmp Version(std::string key) { return {std::move(key), pb::Compare::VERSION, {}}; }
inline Cmp CreateRevision(std::string key) { return {std::move(key), pb::Compare::CREATE, {}}; }
inline Cmp ModRevision(std::string key) { return {std::move(key), pb::Compare::MOD, {}}; }
inline Cmp Value(std::string key) { return {std::move(key), pb::Compare::VALUE, {}}; }

using CompareValue = std::variant<int64_t, int, std::string>;
// `op` is one of "=", ">", "<", "!=". Returns the filled copy of `cmp`.
Cmp Compare(Cmp cmp, const std::string& op, const CompareValue& v);

// The time-to-live question for one lease; with `keys` the answer lists the
// keys attached to it.
pb::LeaseTimeToLiveRequest ToLeaseTimeToLiveRequest(int64_t id, bool keys);
pb::Compare ToPb(const Cmp& cmp);

}  // namespace unicorv::hoard::clientv3
