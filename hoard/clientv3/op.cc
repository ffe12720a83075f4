/*
 * Builds operations on the key space, turns them into protobuf requests and builds the comparisons
 * of transactions. Options are closures run in order on a fresh Op; the put, delete and watch
 * builders then check the outcome, so a refused option ends the process before a request exists.
 * Conversion picks the request by the operation's kind. A comparison is finished in two steps:
 * Compare sets the result and the value, and ToPb adds the key and the target.
 */
#include "hoard/clientv3/op.h"

#include <utility>

#include "base/log.h"

namespace unicorv::hoard::clientv3 {

OpOption WithLease(LeaseID id) { return [id](Op& op) { op.leaseID = id; }; }
OpOption WithRev(int64_t rev) { return [rev](Op& op) { op.rev = rev; }; }
// Reads op.key when the option is applied, not when it is made, which is why Build sets the key
// before it runs the options.
OpOption WithPrefix() { return [](Op& op) { op.end = GetPrefix(op.key); }; }
OpOption WithSerializable() { return [](Op& op) { op.serializable = true; }; }
OpOption WithPrevKV() { return [](Op& op) { op.prevKV = true; }; }

// Trailing 0xFF bytes cannot be incremented, so the last byte below 0xFF is raised instead: "abc"
// gives "abd" and "a\xff" gives "b".
std::string GetPrefix(const std::string& key) {
  std::string end = key;
  // The test comes before the decrement, so the unsigned index runs from size - 1 down to 0 and an
  // empty key skips the loop.
  for (size_t i = end.size(); i-- > 0;) {
    // Where char is signed, 0xFF would read as -1 and wrongly pass as less than 0xFF.
    auto b = static_cast<unsigned char>(end[i]);
    if (b < 0xFF) {
      end[i] = static_cast<char>(b + 1);
      // Cuts the tail after the raised byte: "a\xfe\xff" becomes "a\xff". With the tail kept, the
      // range would also take in keys without the prefix.
      end.resize(i + 1);
      return end;
    }
  }
  return std::string(1, '\0');
}

namespace {

Op Build(OpType t, const std::string& key, std::string val, const OpOptions& opts) {
  Op op;
  op.t = t;
  op.key = key;
  op.val = std::move(val);
  op.ApplyOpts(opts);
  return op;
}

// Fields a kind refuses; checked in this fixed order.
void Check(const Op& op, const char* kind, bool allow_range, bool allow_lease, bool allow_rev,
           bool allow_filter_notify) {
  auto die = [&](const char* what) { base::LogFatal("unexpected {} in {}", what, kind); };
  // Fields are compared with their defaults, so an option that sets the default goes unnoticed:
  // WithRev(0) passes on a put. The range end is optional and is tested for presence, not content.
  if (op.end && !allow_range) die("range");
  if (op.leaseID != 0 && !allow_lease) die("lease");
  if (op.limit != 0) die("limit");
  if (op.rev != 0 && !allow_rev) die("revision");
  if (op.sort) die("sort");
  if (op.serializable) die("serializable");
  if (op.countOnly) die("countOnly");
  if (op.minModRev != 0 || op.maxModRev != 0) die("mod revision filter");
  if (op.minCreateRev != 0 || op.maxCreateRev != 0) die("create revision filter");
  if ((op.filterPut || op.filterDelete) && !allow_filter_notify) die("filter");
  if (op.createdNotify && !allow_filter_notify) die("createdNotify");
}

}  // namespace

Op OpGet(const std::string& key, const OpOptions& opts) {
  // Reads are not checked. A field that a range request does not take, such as a lease, is left
  // out by ToRangeRequest.
  return Build(OpType::kRange, key, "", opts);
}
Op OpPut(const std::string& key, std::string val, const OpOptions& opts) {
  Op op = Build(OpType::kPut, key, std::move(val), opts);
  Check(op, "put", false, true, false, false);
  return op;
}
Op OpDelete(const std::string& key, const OpOptions& opts) {
  Op op = Build(OpType::kDeleteRange, key, "", opts);
  Check(op, "delete", true, false, false, false);
  return op;
}
Op OpWatch(const std::string& key, const OpOptions& opts) {
  // A watch has no kind of its own and is held as a range, so t alone does not tell it from a
  // read.
  Op op = Build(OpType::kRange, key, "", opts);
  Check(op, "watch", true, false, true, true);
  return op;
}

void Op::ApplyOpts(const OpOptions& opts) {
  for (const auto& o : opts) o(*this);
}

pb::RangeRequest Op::ToRangeRequest() const {
  if (t != OpType::kRange) base::LogFatal("op.t != tRange");
  pb::RangeRequest r;
  r.set_key(key);
  // Left unset for a single key, so that the request has no range end instead of an empty one.
  if (end) r.set_range_end(*end);
  r.set_limit(limit);
  r.set_revision(rev);
  r.set_serializable(serializable);
  r.set_keys_only(keysOnly);
  r.set_count_only(countOnly);
  r.set_min_mod_revision(minModRev);
  r.set_max_mod_revision(maxModRev);
  r.set_min_create_revision(minCreateRev);
  r.set_max_create_revision(maxCreateRev);
  if (sort) {
    r.set_sort_order(sort->order);
    r.set_sort_target(sort->target);
  }
  return r;
}

// For a put this empties the operation: key and val are moved from and must not be read
// afterwards. Other kinds go to the copying overload, which is chosen because *this is an lvalue
// here.
pb::RequestOp Op::ToRequestOp() && {
  if (t != OpType::kPut) return std::as_const(*this).ToRequestOp();
  pb::RequestOp r;
  auto* p = r.mutable_request_put();
  p->set_key(std::move(key));
  p->set_value(std::move(val));
  p->set_lease(leaseID);
  p->set_prev_kv(prevKV);
  return r;
}

pb::RequestOp Op::ToRequestOp() const& {
  pb::RequestOp r;
  switch (t) {
    case OpType::kRange:
      *r.mutable_request_range() = ToRangeRequest();
      break;
    case OpType::kPut: {
      auto* p = r.mutable_request_put();
      p->set_key(key);
      p->set_value(val);
      p->set_lease(leaseID);
      p->set_prev_kv(prevKV);
      break;
    }
    case OpType::kDeleteRange: {
      auto* d = r.mutable_request_delete_range();
      d->set_key(key);
      if (end) d->set_range_end(*end);
      d->set_prev_kv(prevKV);
      break;
    }
    // An Op that no builder filled still has kind kNone and ends here.
    default:
      base::LogFatal("Unknown Op");
  }
  return r;
}

Cmp Compare(Cmp cmp, const std::string& op, const CompareValue& v) {
  pb::Compare::CompareResult result;
  if (op == "=") {
    result = pb::Compare::EQUAL;
  } else if (op == ">") {
    result = pb::Compare::GREATER;
  } else if (op == "<") {
    result = pb::Compare::LESS;
  } else if (op == "!=") {
    result = pb::Compare::NOT_EQUAL;
  } else {
    base::LogFatal("Unknown result op");
  }
  cmp.pb.set_result(result);
  // The variant keeps int and int64_t apart so that a plain literal such as 0 is accepted; both
  // come out as int64_t, and a string is fatal.
  auto as_int = [&]() -> int64_t {
    if (auto* i = std::get_if<int64_t>(&v)) return *i;
    if (auto* i = std::get_if<int>(&v)) return *i;
    base::LogFatal("bad value");
  };
  // The target decides which value field is set and which type is required. Nothing is converted:
  // the string "1" is refused for a version.
  switch (cmp.target) {
    case pb::Compare::VERSION:
      cmp.pb.set_version(as_int());
      break;
    case pb::Compare::CREATE:
      cmp.pb.set_create_revision(as_int());
      break;
    case pb::Compare::MOD:
      cmp.pb.set_mod_revision(as_int());
      break;
    case pb::Compare::VALUE: {
      auto* s = std::get_if<std::string>(&v);
      if (!s) base::LogFatal("bad compare value");
      cmp.pb.set_value(*s);
      break;
    }
    default:
      base::LogFatal("Unknown compare type");
  }
  return cmp;
}

// Compare leaves the key and the target outside cmp.pb, so that message is complete only after
// this step.
pb::Compare ToPb(const Cmp& cmp) {
  pb::Compare c = cmp.pb;
  c.set_key(cmp.key);
  c.set_target(cmp.target);
  return c;
}

pb::LeaseTimeToLiveRequest ToLeaseTimeToLiveRequest(int64_t id, bool keys) {
  pb::LeaseTimeToLiveRequest req;
  req.set_id(id);
  req.set_keys(keys);
  return req;
}

}  // namespace unicorv::hoard::clientv3
