/*
 * Admits a write only while the backend's current size plus the write's estimated cost stays below
 * a limit fixed at creation. The size is asked for anew on each check and nothing is reserved, so
 * an admitted request affects later answers only once the reported size grows. A negative setting
 * selects a quota that skips the sum.
 */
#include "hoard/hoardserver/quota.h"

#include "base/log.h"

namespace unicorv::hoard::hoardserver {
namespace {

class PassthroughQuota : public Quota {
 public:
  bool Available(const ::hoardserverpb::PutRequest&) override { return true; }
  bool Available(const ::hoardserverpb::TxnRequest&) override { return true; }
  bool Available(const ::hoardserverpb::LeaseGrantRequest&) override { return true; }
  int64_t Remaining() override { return 1; }
};

class BackendQuota : public Quota {
 public:
  BackendQuota(int64_t max, std::function<int64_t()> size) : max_(max), size_(std::move(size)) {}
  bool Available(const ::hoardserverpb::PutRequest& r) override { return Fits(Cost(r)); }
  bool Available(const ::hoardserverpb::TxnRequest& r) override { return Fits(Cost(r)); }
  bool Available(const ::hoardserverpb::LeaseGrantRequest& r) override { return Fits(Cost(r)); }
  // Negative once the backend has outgrown the limit.
  int64_t Remaining() override { return max_ - size_(); }

 private:
  // Strictly below: with a limit of 1000 and a size of 700, a cost of 299 fits and 300 does not.
  bool Fits(int64_t cost) { return size_() + cost < max_; }
  const int64_t max_;
  std::function<int64_t()> size_;
};

// Counts the direct puts; every other kind of operation adds 0.
int64_t BranchCost(const google::protobuf::RepeatedPtrField<::hoardserverpb::RequestOp>& ops) {
  int64_t c = 0;
  for (const auto& op : ops) {
    if (op.has_request_put()) c += Cost(op.request_put());
  }
  return c;
}

}  // namespace

int64_t Cost(const ::hoardserverpb::PutRequest& r) {
  return static_cast<int64_t>(r.key().size() + r.value().size()) + kKVOverheadBytes;
}

int64_t Cost(const ::hoardserverpb::TxnRequest& r) {
  // Only one branch will run: puts costing 300 and 500 against one of 600 give 800.
  return std::max(BranchCost(r.success()), BranchCost(r.failure()));
}

int64_t Cost(const ::hoardserverpb::LeaseGrantRequest&) { return kLeaseGrantCostBytes; }

std::unique_ptr<Quota> NewBackendQuota(int64_t configured, std::function<int64_t()> backend_size) {
  if (configured < 0) {
    base::LogWarning("disabling backend quota");
    return std::make_unique<PassthroughQuota>();
  }
  int64_t max = configured == 0 ? kDefaultQuotaBytes : configured;
  if (max > kMaxQuotaBytes) {
    base::LogWarning("backend quota {} exceeds maximum quota {}; using maximum", configured, kMaxQuotaBytes);
    max = kMaxQuotaBytes;
  }
  return std::make_unique<BackendQuota>(max, std::move(backend_size));
}

}  // namespace unicorv::hoard::hoardserver
