// Batched updates: concurrent callers with small updates share one write
// transaction and one commit. A call whose function fails is taken out and
// run again alone, so that it does not fail the others.
#include <exception>

#include "base/mutex.h"
#include "hoard/cistern/db.h"

namespace unicorv::hoard::cistern {

namespace {

constexpr base::ErrorKind kRetrySolo{base::Code::kAborted, "batch function returned an error and should be re-run solo"};
const base::Status& RetrySoloError() { return base::Sentinel<kRetrySolo>(); }

// A caught exception thrown by a batch function.
base::Status Panicked(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return base::Status(base::Code::kInternal, ex.what());
  } catch (...) {
    return base::Status(base::Code::kInternal, "panic: unknown exception");
  }
}

base::Status SafelyCall(const TxFn& fn, Tx& tx) {
  try {
    return fn(tx);
  } catch (...) {
    return Panicked(std::current_exception());
  }
}

}  // namespace

struct Batch {
  struct Call {
    TxFn fn;
    // The caller waits on `done`; one result each.
    base::Status err;
    bool done = false;
  };

  DB* db;
  base::Mutex mu;
  base::CondVar cv;
  bool started = false;
  std::vector<std::shared_ptr<Call>> calls;

  void Trigger(const std::shared_ptr<Batch>& self) {
    {
      base::MutexLock l(mu);
      if (started) return;
      started = true;
    }
    cv.NotifyAll();
    Run(self);
  }

  void Deliver(const std::shared_ptr<Call>& c, base::Status s) {
    {
      base::MutexLock l(mu);
      c->err = std::move(s);
      c->done = true;
    }
    cv.NotifyAll();
  }

  void Run(const std::shared_ptr<Batch>& self) {
    std::vector<std::shared_ptr<Call>> list;
    {
      base::MutexLock l(db->batch_mu_);
      if (db->batch_ == self) db->batch_.reset();
      list = calls;  // no call joins once the batch is detached
    }
    while (!list.empty()) {
      int failed = -1;
      base::Status s = db->Update([&](Tx& tx) {
        for (size_t i = 0; i < list.size(); ++i) {
          base::Status e = SafelyCall(list[i]->fn, tx);
          if (!e.ok()) {
            failed = static_cast<int>(i);
            return e;
          }
        }
        return base::OkStatus();
      });
      if (failed >= 0) {
        std::shared_ptr<Call> c = list[static_cast<size_t>(failed)];
        list[static_cast<size_t>(failed)] = list.back();
        list.pop_back();
        Deliver(c, RetrySoloError());
        continue;
      }
      for (auto& c : list) Deliver(c, s);
      return;
    }
  }
};

base::Status DB::Batch(const TxFn& fn) {
  auto call = std::make_shared<cistern::Batch::Call>();
  call->fn = fn;
  std::shared_ptr<cistern::Batch> b;
  bool leader = false;
  bool full = false;
  {
    base::MutexLock l(batch_mu_);
    if (!batch_ || static_cast<int>(batch_->calls.size()) >= MaxBatchSize) {
      batch_ = std::make_shared<cistern::Batch>();
      batch_->db = this;
      leader = true;
    }
    b = batch_;
    b->calls.push_back(call);
    batch_calls_++;
    full = static_cast<int>(b->calls.size()) >= MaxBatchSize;
  }
  // The batch runs on a caller's thread: that of the call that filled it,
  // or that of the call that opened it once the delay has passed.
  if (full) {
    b->Trigger(b);
  } else if (leader) {
    bool started;
    {
      base::MutexLock l(b->mu);
      started = b->cv.WaitFor(l, MaxBatchDelay, [&] { return b->started; });
    }
    if (!started) b->Trigger(b);
  }

  base::Status result;
  {
    base::MutexLock l(b->mu);
    b->cv.Wait(l, [&] { return call->done; });
    result = call->err;
  }
  if (base::Is(result, kRetrySolo)) return Update(fn);
  return result;
}

}  // namespace unicorv::hoard::cistern
