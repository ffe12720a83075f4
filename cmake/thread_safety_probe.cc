// Compiled only by cmake/thread_safety_check.cmake, never into the tree: with
// the lock taken it must compile, without it the lock analysis must refuse it.
#include "base/mutex.h"

class Counter {
 public:
  void Add() {
#ifdef PROBE_TAKES_LOCK
    unicorv::base::MutexLock l(mu_);
#endif
    ++n_;
  }

 private:
  unicorv::base::Mutex mu_;
  int n_ GUARDED_BY(mu_) = 0;
};

int main() {
  Counter c;
  c.Add();
}
