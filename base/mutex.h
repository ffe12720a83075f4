// Locks the thread-safety analysis can check. Every mutex member of the tree
// is one of these, so that clang (-Wthread-safety, run by `make test`) proves
// each GUARDED_BY member is touched only under its lock.
//
// A predicate handed to a CondVar runs under the lock, but the analysis looks
// at a lambda on its own: declare it `[&]() REQUIRES(mu_) { ... }`, or wait
// in a loop (`while (!ready_) cv_.Wait(lock);`), which the analysis follows.
//
// A lock taken without waiting costs one try; only a wait goes out of line,
// where the contention profile (base/contention.h) may record it.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <stop_token>

#include "base/thread_annotations.h"

namespace unicorv::base {

namespace mutex_internal {
// The contention profile's recorder while it is on (base/contention.h), else
// null; called after a wait with how long it took.
inline std::atomic<void (*)(int64_t waited_ns)> g_record_wait{nullptr};
inline int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}
// Takes a lock that must be waited for, timing the wait while the profile
// records. Inlined into the slow paths, so a recorded stack is the recorder,
// the slow path, then the caller of Lock.
template <typename Take>
[[gnu::always_inline]] inline void TimedWait(Take take) {
  auto* record = g_record_wait.load(std::memory_order_relaxed);
  if (!record) return take();
  int64_t start = MonotonicNs();
  take();
  record(MonotonicNs() - start);
}
// Set while this thread holds work it put off until its task ends (a
// SerialTurns turn woken from another turn): run before the thread waits,
// it hands that work to its pool, so no wait is for what the waiting thread
// itself put off. Clears itself.
inline thread_local void (*t_before_wait)() = nullptr;
}  // namespace mutex_internal

// Called before every wait for a lock or a condition here, and before a
// thread waits on a peer some other way (a synchronous request, a socket):
// what the thread put off for later is handed on first.
[[gnu::always_inline]] inline void BeforeWait() {
  if (auto* f = mutex_internal::t_before_wait) f();
}

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() {
    if (!mu_.try_lock()) LockSlow();
  }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the lock is held where it cannot see it (a predicate
  // run by CondVar); checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  // The standard names, for std::scoped_lock over several mutexes.
  void lock() ACQUIRE() { Lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  friend class MutexLockPair;
  [[gnu::noinline]] void LockSlow() NO_THREAD_SAFETY_ANALYSIS {
    BeforeWait();
    mutex_internal::TimedWait([this] { mu_.lock(); });
  }
  std::mutex mu_;
};

// A reader/writer mutex: WriterLock takes it alone, ReaderLock shared.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() {
    if (!mu_.try_lock()) LockSlow();
  }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void ReaderLock() ACQUIRE_SHARED() {
    if (!mu_.try_lock_shared()) ReaderLockSlow();
  }
  void ReaderUnlock() RELEASE_SHARED() { mu_.unlock_shared(); }
  bool ReaderTryLock() TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

  void lock() ACQUIRE() { Lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() ACQUIRE_SHARED() { ReaderLock(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  friend class CondVar;
  [[gnu::noinline]] void LockSlow() NO_THREAD_SAFETY_ANALYSIS {
    BeforeWait();
    mutex_internal::TimedWait([this] { mu_.lock(); });
  }
  [[gnu::noinline]] void ReaderLockSlow() NO_THREAD_SAFETY_ANALYSIS {
    BeforeWait();
    mutex_internal::TimedWait([this] { mu_.lock_shared(); });
  }
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope. Unlock() and Lock() let go of it and take it
// again inside the scope (a call that must run unlocked).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(&mu) { mu.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_->Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_->Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_->Lock();
    held_ = true;
  }

 private:
  friend class CondVar;
  Mutex* mu_;
  bool held_ = true;
};

// Holds two Mutexes for its scope, taken together so that two holders that
// name them in different orders cannot deadlock.
class SCOPED_CAPABILITY MutexLockPair {
 public:
  MutexLockPair(Mutex& a, Mutex& b) ACQUIRE(a, b) : a_(&a), b_(&b) {
    BeforeWait();
    std::lock(a.mu_, b.mu_);
  }
  ~MutexLockPair() RELEASE() {
    b_->mu_.unlock();
    a_->mu_.unlock();
  }
  MutexLockPair(const MutexLockPair&) = delete;
  MutexLockPair& operator=(const MutexLockPair&) = delete;

 private:
  Mutex* a_;
  Mutex* b_;
};

// Holds a SharedMutex alone for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(&mu) { mu.Lock(); }
  ~WriterLock() RELEASE() {
    if (held_) mu_->Unlock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  void Unlock() RELEASE() {
    mu_->Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_->Lock();
    held_ = true;
  }

 private:
  friend class CondVar;
  SharedMutex* mu_;
  bool held_ = true;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(&mu) { mu.ReaderLock(); }
  ~ReaderLock() RELEASE() {
    if (held_) mu_->ReaderUnlock();
  }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

  // Lets go early, before a slow step that needs no lock.
  void Unlock() RELEASE() {
    mu_->ReaderUnlock();
    held_ = false;
  }

 private:
  SharedMutex* mu_;
  bool held_ = true;
};

// A condition variable waited on through a MutexLock or a WriterLock, which
// it releases while it sleeps and holds again when it returns. The waits
// with a std::stop_token also return once a stop is requested.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  template <typename Lock>
  void Wait(Lock& lock) {
    BeforeWait();
    cv_.wait(Native(lock));
  }
  template <typename Lock, typename Pred>
  void Wait(Lock& lock, Pred pred) {
    BeforeWait();
    cv_.wait(Native(lock), std::move(pred));
  }
  // Returns pred(): false only when the stop came first.
  template <typename Lock, typename Pred>
  bool Wait(Lock& lock, std::stop_token stop, Pred pred) {
    BeforeWait();
    return cv_.wait(Native(lock), std::move(stop), std::move(pred));
  }

  template <typename Lock, typename Rep, typename Period>
  std::cv_status WaitFor(Lock& lock, std::chrono::duration<Rep, Period> d) {
    BeforeWait();
    return cv_.wait_for(Native(lock), d);
  }
  // Returns pred(): false when the time ran out first.
  template <typename Lock, typename Rep, typename Period, typename Pred>
  bool WaitFor(Lock& lock, std::chrono::duration<Rep, Period> d, Pred pred) {
    BeforeWait();
    return cv_.wait_for(Native(lock), d, std::move(pred));
  }
  template <typename Lock, typename Rep, typename Period, typename Pred>
  bool WaitFor(Lock& lock, std::stop_token stop, std::chrono::duration<Rep, Period> d, Pred pred) {
    BeforeWait();
    return cv_.wait_for(Native(lock), std::move(stop), d, std::move(pred));
  }

  template <typename Lock, typename C, typename D>
  std::cv_status WaitUntil(Lock& lock, std::chrono::time_point<C, D> t) {
    BeforeWait();
    return cv_.wait_until(Native(lock), t);
  }
  template <typename Lock, typename C, typename D, typename Pred>
  bool WaitUntil(Lock& lock, std::chrono::time_point<C, D> t, Pred pred) {
    BeforeWait();
    return cv_.wait_until(Native(lock), t, std::move(pred));
  }
  template <typename Lock, typename C, typename D, typename Pred>
  bool WaitUntil(Lock& lock, std::stop_token stop, std::chrono::time_point<C, D> t, Pred pred) {
    BeforeWait();
    return cv_.wait_until(Native(lock), std::move(stop), t, std::move(pred));
  }

 private:
  static std::mutex& Native(MutexLock& lock) { return lock.mu_->mu_; }
  static std::shared_mutex& Native(WriterLock& lock) { return lock.mu_->mu_; }

  // The _any form: it waits on either mutex and watches a stop token.
  std::condition_variable_any cv_;
};

}  // namespace unicorv::base
