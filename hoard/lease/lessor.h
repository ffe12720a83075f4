// Leases: a lease has an ID and a time-to-live; keys attached to it are
// deleted when it expires or is revoked. Lease records live in bucket
// "lease"; attachments are rebuilt from the keys' own lease field when the
// key-value store loads. Only a primary lessor lets leases run out.
//
// Thread safety: every operation may be called from any thread. Grant,
// Revoke, Promote and Recover come from the apply thread only; Revoke calls
// the range deleter, which calls back into GetLease and Detach.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/service.h"
#include "base/status.h"
#include "hoard/mvcc/backend/backend.h"
#include "hoard/pkg/adt/chan.h"
#include "hoard/pkg/monotime/monotime.h"

namespace unicorv::hoard::lease {

using LeaseID = int64_t;
inline constexpr LeaseID kNoLease = 0;

inline constexpr base::ErrorKind kErrLeaseNotFound{base::Code::kNotFound, "lease not found"};
inline const base::Status& ErrLeaseNotFound() { return base::Sentinel<kErrLeaseNotFound>(); }
inline constexpr base::ErrorKind kErrLeaseExists{base::Code::kAlreadyExists, "lease already exists"};
inline const base::Status& ErrLeaseExists() { return base::Sentinel<kErrLeaseExists>(); }
inline constexpr base::ErrorKind kErrNotPrimary{base::Code::kFailedPrecondition, "not a primary lessor"};
inline const base::Status& ErrNotPrimary() { return base::Sentinel<kErrNotPrimary>(); }

struct LeaseItem {
  std::string key;
  friend auto operator<=>(const LeaseItem&, const LeaseItem&) = default;
};

// Deletes keys of a revoked lease inside one transaction of the key space.
class RangeDeleter {
 public:
  virtual ~RangeDeleter() = default;
  virtual int64_t TxnBegin() = 0;
  struct DeleteResult {
    int64_t deleted = 0;
    int64_t rev = 0;
  };
  // end absent: the key alone.
  virtual base::Result<DeleteResult> TxnDeleteRange(int64_t txn_id, std::string_view key,
                                                    std::optional<std::string_view> end) = 0;
  virtual base::Status TxnEnd(int64_t txn_id) = 0;
};

class Lease {
 public:
  Lease(LeaseID id, int64_t ttl, std::function<pkg::monotime::Time()> clock)
      : id_(id), ttl_(ttl), clock_(std::move(clock)) {}

  LeaseID ID() const { return id_; }
  int64_t TTL() const { return ttl_; }
  std::vector<std::string> Keys() const;
  // Time left in nanoseconds; never-expiring leases report the maximum.
  int64_t Remaining() const;

 private:
  friend class LessorImpl;
  static constexpr int64_t kForever = std::numeric_limits<int64_t>::max();
  bool Expired() const { return Remaining() <= 0; }
  void Refresh(std::chrono::nanoseconds extend);
  void Forever() { expiry_.store(kForever); }

  const LeaseID id_;
  int64_t ttl_;
  std::function<pkg::monotime::Time()> clock_;
  std::atomic<int64_t> expiry_{kForever};
  mutable base::SharedMutex mu_;
  std::set<LeaseItem> items_ GUARDED_BY(mu_);
  bool revoked_ = false;  // guarded by the lessor's lock
};

using LeasePtr = std::shared_ptr<Lease>;

// A lessor is a base::Service and comes started; stopping ends its expiry
// loop and wakes every Renew that waits, which then answers ErrNotPrimary.
class Lessor : public base::Service {
 public:
  virtual base::Status Attach(LeaseID id, const std::vector<LeaseItem>& items) = 0;
  virtual void Demote() = 0;
  virtual base::Status Detach(LeaseID id, const std::vector<LeaseItem>& items) = 0;
  // Lists of expired leases, offered every scan while primary.
  virtual pkg::adt::Chan<std::vector<LeasePtr>>& ExpiredLeasesC() = 0;
  virtual LeaseID GetLease(const LeaseItem& item) = 0;
  virtual base::Result<LeasePtr> Grant(LeaseID id, int64_t ttl) = 0;
  virtual LeasePtr Lookup(LeaseID id) = 0;
  virtual void Promote(std::chrono::nanoseconds extend) = 0;
  virtual void Recover(mvcc::backend::Backend* b, RangeDeleter* rd) = 0;
  // Blocks on an expired lease until it is revoked or the lessor stops
  // being primary.
  virtual base::Result<int64_t> Renew(LeaseID id) = 0;
  virtual base::Status Revoke(LeaseID id) = 0;
  virtual void SetRangeDeleter(RangeDeleter* rd) = 0;
};

struct LessorOptions {
  int64_t min_ttl = 0;  // seconds
  std::function<pkg::monotime::Time()> clock = pkg::monotime::Now;
  std::chrono::milliseconds scan_interval{500};
};

// Loads the stored leases from `b` and starts the expiry loop. The lessor
// starts as not primary. `b` must outlive the lessor.
std::unique_ptr<Lessor> NewLessor(mvcc::backend::Backend* b, LessorOptions opts);

inline constexpr std::string_view kLeaseBucket = "lease";

}  // namespace unicorv::hoard::lease
