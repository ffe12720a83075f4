/*
 * Checks the scoped locks and CondVar with real threads: waits end on a notify, a timeout or a
 * stop, and hold the lock again afterwards. A lock that failed to let go would show as a hang
 * rather than a failed expectation.
 */
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <thread>

namespace unicorv::base {
namespace {

using namespace std::chrono_literals;

struct Box {
  Mutex mu;
  CondVar cv;
  int value GUARDED_BY(mu) = 0;
};

TEST(CondVarTest, WaiterSeesTheValueSetUnderTheLock) {
  Box box;
  std::thread setter([&] {
    MutexLock lock(box.mu);
    box.value = 7;
    box.cv.NotifyAll();
  });
  {
    // If the setter ran first, value is already 7 and the loop never sleeps, so a notify sent
    // before the wait is not missed.
    MutexLock lock(box.mu);
    while (box.value == 0) box.cv.Wait(lock);
    EXPECT_EQ(box.value, 7);
  }
  setter.join();
}

TEST(CondVarTest, TimedAndStoppableWaitsReportWhyTheyReturned) {
  Box box;
  MutexLock lock(box.mu);
  EXPECT_FALSE(box.cv.WaitFor(lock, 1ms, [&]() REQUIRES(box.mu) { return box.value != 0; }));

  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  // Nothing sets value, so only the stop can end this wait, even if it was requested before the
  // wait began. The stopper never takes box.mu, so joining it under the lock cannot deadlock.
  EXPECT_FALSE(box.cv.Wait(lock, stop.get_token(), [&]() REQUIRES(box.mu) { return box.value != 0; }));
  stopper.join();
  // The lock is held again after every wait.
  box.value = 1;
}

TEST(MutexLockTest, UnlockLetsAnotherThreadInAndLockTakesItBack) {
  Box box;
  MutexLock lock(box.mu);
  lock.Unlock();
  std::thread other([&] {
    MutexLock inner(box.mu);
    box.value = 3;
  });
  // Joining here finishes only because the lock was let go: the other thread needs it to write
  // value.
  other.join();
  lock.Lock();
  EXPECT_EQ(box.value, 3);
}

struct SharedBox {
  SharedMutex mu;
  CondVar cv;
  bool ready GUARDED_BY(mu) = false;
};

TEST(SharedMutexTest, ReadersShareAndAWriterWaitsOnTheCondVar) {
  SharedBox box;
  {
    ReaderLock held(box.mu);
    // Would never finish if readers excluded each other.
    std::thread reader([&] {
      ReaderLock lock(box.mu);
      EXPECT_FALSE(box.ready);
    });
    reader.join();
  }
  std::thread setter([&] {
    WriterLock lock(box.mu);
    box.ready = true;
    box.cv.NotifyAll();
  });
  {
    // The wait needs the exclusive lock, as CondVar accepts a MutexLock or a WriterLock but no
    // ReaderLock.
    WriterLock lock(box.mu);
    while (!box.ready) box.cv.Wait(lock);
  }
  setter.join();
}

}  // namespace
}  // namespace unicorv::base
