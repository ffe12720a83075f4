#include "hoard/lease/lessor.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "hoard/lease/leasepb/lease.pb.h"
#include "hoard/pkg/wait/periodic.h"

namespace unicorv::hoard::lease {

namespace {

std::string LeaseKey(LeaseID id) {
  std::string k(8, '\0');
  uint64_t v = static_cast<uint64_t>(id);
  for (int i = 7; i >= 0; --i) {
    k[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return k;
}

}  // namespace

std::vector<std::string> Lease::Keys() const {
  base::ReaderLock lock(mu_);
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& it : items_) out.push_back(it.key);
  return out;
}

int64_t Lease::Remaining() const {
  int64_t e = expiry_.load();
  if (e == kForever) return kForever;
  return e - static_cast<int64_t>(clock_());
}

void Lease::Refresh(std::chrono::nanoseconds extend) {
  // A time-to-live past the clock's range (a client may ask for any number
  // of seconds) expires at the range's far end instead of wrapping around
  // into the past; the far end stays short of "never".
  __int128 e = static_cast<__int128>(clock_()) + extend.count() + static_cast<__int128>(ttl_) * 1'000'000'000;
  expiry_.store(static_cast<int64_t>(std::clamp<__int128>(e, 0, kForever - 1)));
}

class LessorImpl : public Lessor {
 public:
  LessorImpl(mvcc::backend::Backend* b, LessorOptions opts) : b_(b), opts_(std::move(opts)) {
    InitAndRecover(b, nullptr);
  }
  ~LessorImpl() override { StopAndJoin(); }

  base::Result<LeasePtr> Grant(LeaseID id, int64_t ttl) override {
    if (id == kNoLease) return ErrLeaseNotFound();
    // IDs outside (0, max) would be stored but never loaded again.
    if (id < 0 || id == std::numeric_limits<int64_t>::max()) {
      return base::InvalidArgument("lease: lease ID out of range");
    }
    // The batch lock comes before the lessor lock, as on every write path
    // of the key space (which calls back into GetLease, Attach, Detach).
    mvcc::backend::Backend* b;
    {
      base::MutexLock lock(mu_);
      b = b_;
    }
    auto& tx = b->batch_tx();
    tx.Lock();
    LeasePtr l;
    {
      base::MutexLock lock(mu_);
      if (leases_.count(id)) {
        tx.Unlock();
        return ErrLeaseExists();
      }
      ttl = std::max(ttl, opts_.min_ttl);
      l = std::make_shared<Lease>(id, ttl, opts_.clock);
      if (primary_) {
        l->Refresh(std::chrono::nanoseconds(0));
      } else {
        l->Forever();
      }
      leases_[id] = l;
      PersistTo(*l, tx);
    }
    tx.Unlock();
    return l;
  }

  base::Status Revoke(LeaseID id) override {
    LeasePtr l;
    RangeDeleter* rd;
    {
      base::MutexLock lock(mu_);
      auto it = leases_.find(id);
      if (it == leases_.end()) return ErrLeaseNotFound();
      l = it->second;
      rd = rd_;
    }
    // Revoking without a deleter would report success while the keys and
    // the record stay. Refused, the lease is not revoked either: a renewal
    // waiting on it keeps waiting.
    if (rd == nullptr) return base::FailedPrecondition("lease: no range deleter to revoke lease");
    struct CloseRevoke {
      LessorImpl* self;
      LeasePtr l;
      ~CloseRevoke() {
        base::MutexLock lock(self->mu_);
        l->revoked_ = true;
        self->cv_.NotifyAll();
      }
    } closer{this, l};
    int64_t txn = rd->TxnBegin();
    std::vector<std::string> keys = l->Keys();
    std::sort(keys.begin(), keys.end());
    for (const std::string& k : keys) {
      auto r = rd->TxnDeleteRange(txn, k, std::nullopt);
      if (!r.ok()) base::LogFatal("{}", r.status().message());
    }
    base::MutexLock lock(mu_);
    leases_.erase(id);
    // The batch lock is held by the transaction begun above, so the record
    // and the keys go in one backend transaction.
    b_->batch_tx().UnsafeDelete(kLeaseBucket, LeaseKey(id));
    base::Status s = rd->TxnEnd(txn);
    if (!s.ok()) base::LogFatal("{}", s.message());
    return base::OkStatus();
  }

  base::Result<int64_t> Renew(LeaseID id) override {
    base::MutexLock lock(mu_);
    if (!primary_) return ErrNotPrimary();
    uint64_t epoch = demote_epoch_;
    auto it = leases_.find(id);
    if (it == leases_.end()) return ErrLeaseNotFound();
    LeasePtr l = it->second;
    if (l->Expired()) {
      // On its way to revocation: wait for the outcome instead of reviving it.
      cv_.Wait(lock, [&]() REQUIRES(mu_) { return l->revoked_ || demote_epoch_ != epoch || stopped_; });
      if (l->revoked_) return ErrLeaseNotFound();
      return ErrNotPrimary();
    }
    l->Refresh(std::chrono::nanoseconds(0));
    return l->TTL();
  }

  LeasePtr Lookup(LeaseID id) override {
    base::MutexLock lock(mu_);
    auto it = leases_.find(id);
    return it == leases_.end() ? nullptr : it->second;
  }

  void Promote(std::chrono::nanoseconds extend) override {
    base::MutexLock lock(mu_);
    primary_ = true;
    ++demote_epoch_;
    cv_.NotifyAll();
    for (auto& [id, l] : leases_) l->Refresh(extend);
  }

  void Demote() override {
    base::MutexLock lock(mu_);
    for (auto& [id, l] : leases_) l->Forever();
    if (primary_) {
      primary_ = false;
      ++demote_epoch_;
      cv_.NotifyAll();
    }
  }

  base::Status Attach(LeaseID id, const std::vector<LeaseItem>& items) override {
    base::MutexLock lock(mu_);
    auto it = leases_.find(id);
    if (it == leases_.end()) return ErrLeaseNotFound();
    base::WriterLock ll(it->second->mu_);
    for (const auto& item : items) {
      it->second->items_.insert(item);
      items_[item] = id;
    }
    return base::OkStatus();
  }

  base::Status Detach(LeaseID id, const std::vector<LeaseItem>& items) override {
    base::MutexLock lock(mu_);
    auto it = leases_.find(id);
    if (it == leases_.end()) return ErrLeaseNotFound();
    base::WriterLock ll(it->second->mu_);
    for (const auto& item : items) {
      it->second->items_.erase(item);
      items_.erase(item);
    }
    return base::OkStatus();
  }

  LeaseID GetLease(const LeaseItem& item) override {
    base::MutexLock lock(mu_);
    auto it = items_.find(item);
    return it == items_.end() ? kNoLease : it->second;
  }

  void Recover(mvcc::backend::Backend* b, RangeDeleter* rd) override { InitAndRecover(b, rd); }

  void SetRangeDeleter(RangeDeleter* rd) override {
    base::MutexLock lock(mu_);
    rd_ = rd;
  }

  pkg::adt::Chan<std::vector<LeasePtr>>& ExpiredLeasesC() override { return expired_; }


 protected:
  base::Status OnStart() override {
    // The expiry scan every scan_interval, on the store's shared loop
    // threads: none held between scans.
    loop_ = std::make_unique<pkg::wait::Periodic>(
        [this, st = StopToken()](std::stop_token) {
          Scan(st);
          return !st.stop_requested();
        },
        pkg::wait::Periodic::Options{.period = opts_.scan_interval});
    return base::OkStatus();
  }
  // Wakes the Renew calls that wait for an outcome.
  void OnStopRequested() override {
    base::MutexLock lock(mu_);
    stopped_ = true;
    cv_.NotifyAll();
  }
  base::Status OnStop() override {
    loop_.reset();
    return base::OkStatus();
  }

 private:
  // Takes the backend's batch lock, then the lessor lock; replaces the
  // leases with the ones stored in `b`.
  void InitAndRecover(mvcc::backend::Backend* b, RangeDeleter* rd) {
    auto& tx = b->batch_tx();
    tx.Lock();
    {
      base::MutexLock lock(mu_);
      b_ = b;
      rd_ = rd;
      leases_.clear();
      items_.clear();
      tx.UnsafeCreateBucket(kLeaseBucket);
      auto r = tx.UnsafeRange(kLeaseBucket, LeaseKey(0),
                              LeaseKey(std::numeric_limits<int64_t>::max()), 0);
      for (const std::string& v : r.values) {
        leasepb::Lease rec;
        if (!rec.ParseFromString(v)) {
          tx.Unlock();
          base::LogFatal("failed to unmarshal lease proto item");
        }
        int64_t ttl = std::max<int64_t>(rec.ttl(), opts_.min_ttl);
        leases_[rec.id()] = std::make_shared<Lease>(rec.id(), ttl, opts_.clock);
      }
    }
    tx.Unlock();
    b->ForceCommit();
  }

  // The stored record of `l`; REQUIRES the batch lock (held through `tx`).
  static void PersistTo(const Lease& l, mvcc::backend::BatchTx& tx) {
    leasepb::Lease rec;
    rec.set_id(l.ID());
    rec.set_ttl(l.TTL());
    std::string val;
    if (!rec.SerializeToString(&val)) base::LogFatal("failed to marshal lease proto item");
    tx.UnsafePut(kLeaseBucket, LeaseKey(l.ID()), val);
  }

  // Every lease whose time has run out, in no fixed order.
  std::vector<LeasePtr> FindExpiredLeases() REQUIRES(mu_) {
    std::vector<LeasePtr> expired;
    expired.reserve(16);
    for (auto& [id, l] : leases_) {
      if (l->Expired()) expired.push_back(l);
    }
    return expired;
  }

  void Scan(std::stop_token st) {
    if (st.stop_requested()) return;
    std::vector<LeasePtr> expired;
    {
      base::MutexLock lock(mu_);
      if (primary_) expired = FindExpiredLeases();
    }
    if (!expired.empty()) {
      if (st.stop_requested()) return;
      // A full channel drops this report; the next scan finds them again.
      (void)expired_.TrySend(std::move(expired));
    }
  }

  mvcc::backend::Backend* b_;
  const LessorOptions opts_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool primary_ GUARDED_BY(mu_) = false;
  uint64_t demote_epoch_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::map<LeaseID, LeasePtr> leases_ GUARDED_BY(mu_);
  std::map<LeaseItem, LeaseID> items_ GUARDED_BY(mu_);
  RangeDeleter* rd_ = nullptr;
  pkg::adt::Chan<std::vector<LeasePtr>> expired_{16};
  std::unique_ptr<pkg::wait::Periodic> loop_;
};

std::unique_ptr<Lessor> NewLessor(mvcc::backend::Backend* b, LessorOptions opts) {
  auto l = std::make_unique<LessorImpl>(b, std::move(opts));
  if (base::Status st = l->Start(); !st.ok()) base::LogFatal("lessor: start: {}", st.message());
  return l;
}

}  // namespace unicorv::hoard::lease
