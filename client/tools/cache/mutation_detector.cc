/*
 * Finds changes to shared cached objects by keeping a copy beside each reference and comparing the
 * two on a background thread. Adding objects and comparing them share one entry list under a
 * mutex. A difference is printed with the entry's index, then passed to the failure function or
 * made fatal. An environment switch decides whether an informer gets this detector or one that
 * does nothing.
 */
#include "client/tools/cache/mutation_detector.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "machinery/util/diff/diff.h"

namespace unicorv::client::tools::cache {

namespace {

// Lets an informer call both methods without asking whether detection is on.
class DummyDetector final : public CacheMutationDetector {
 public:
  void AddObject(const Item&) override {}
  void Run(std::stop_token) override {}
};

// Entries are added and never removed, so a printed index stays fixed, and an object remains
// referenced and compared after the cache lets go of it.
class DefaultDetector final : public CacheMutationDetector {
 public:
  DefaultDetector(std::string name, std::function<void(const std::string&)> failure, std::chrono::milliseconds period)
      : name_(std::move(name)), failure_(std::move(failure)), period_(period) {}
  // The thread uses the other members, so it must end before they are destroyed. It is not
  // joinable if Run was never called.
  ~DefaultDetector() override {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

  void AddObject(const Item& obj) override {
    const ObjectRef* ref = obj.object_ref();
    if (ref == nullptr || !*ref) return;  // tombstones and keys
    // The copy is the baseline: a change made before this point is not detected. It is taken
    // outside the lock, which then covers just the push.
    Entry e{*ref, runtime::Object(**ref)};
    base::MutexLock l(mu_);
    entries_.push_back(std::move(e));
  }

  void Run(std::stop_token stop) override {
    thread_ = std::jthread([this, stop](std::stop_token own) {
      // The sleep accepts one token, so the caller's stop and the thread's own are merged here. A
      // callback registered after its stop was requested runs at once, so neither stop can be
      // missed.
      std::stop_source both;
      std::stop_callback a(stop, [&] { both.request_stop(); });
      std::stop_callback b(own, [&] { both.request_stop(); });
      // Only for the sleep between checks, which a stop cuts short.
      base::Mutex sleep_mu;
      base::CondVar sleep;
      for (;;) {
        // Comparing comes before the first sleep, so even a Run whose token is already stopped
        // makes one pass.
        Compare();
        // The predicate is constantly false, so only the period running out or a stop ends the
        // sleep.
        base::MutexLock l(sleep_mu);
        (void)sleep.WaitFor(l, both.get_token(), period_, [] { return false; });
        if (both.stop_requested()) return;
      }
    });
  }

 private:
  struct Entry {
    ObjectRef cached;
    runtime::Object copied;
  };

  void Compare() {
    bool altered = false;
    {
      base::MutexLock l(mu_);
      for (size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        if (*e.cached == e.copied) continue;
        // The loop goes on after a difference, so one pass prints every altered entry before
        // failing.
        altered = true;
        std::string diff = machinery::util::diff::ObjectDiff(e.copied.type(), e.cached->record(), e.copied.record());
        std::printf("CACHE %s[%zu] ALTERED!\n%s\n", name_.c_str(), i, diff.c_str());
      }
    }
    // `mu_` is released by now, so the failure function may call AddObject without deadlock.
    if (!altered) return;
    // The fatal stop below ends the process without flushing stdio: a
    // redirected stdout would lose every line printed above.
    std::fflush(stdout);
    std::string msg = "cache " + name_ + " modified";
    if (failure_) {
      // The thread keeps running after this, and an entry that still differs is reported again on
      // the next pass; a failure function must accept repeated calls.
      failure_(msg);
    } else {
      base::LogFatal("{}", msg);
    }
  }

  const std::string name_;
  const std::function<void(const std::string&)> failure_;
  const std::chrono::milliseconds period_;
  base::Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  std::jthread thread_;
};

}  // namespace

bool MutationDetectionSwitch(const char* value) {
  if (value == nullptr) return false;
  std::string_view s(value);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

bool MutationDetectionEnabled() {
  static const bool on = MutationDetectionSwitch(std::getenv("CORV_CACHE_MUTATION_DETECTOR"));
  return on;
}

std::unique_ptr<CacheMutationDetector> NewCacheMutationDetector(std::string name,
                                                                std::function<void(const std::string&)> failure,
                                                                std::chrono::milliseconds period) {
  return std::make_unique<DefaultDetector>(std::move(name), std::move(failure), period);
}

std::unique_ptr<CacheMutationDetector> DetectorForInformer(std::string name) {
  if (!MutationDetectionEnabled()) return std::make_unique<DummyDetector>();
  // No failure function is given, so for an informer a detected change is fatal.
  return NewCacheMutationDetector(std::move(name));
}

}  // namespace unicorv::client::tools::cache
