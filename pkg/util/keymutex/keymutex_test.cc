/*
 * Checks with real threads that a held key blocks only its own callers and may be released by
 * another thread, and that a wrong unlock fails without harming the key.
 */
#include "pkg/util/keymutex/keymutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/stop.h"

namespace unicorv::pkg::util::keymutex {
namespace {

TEST(KeyMutexTest, SameKeyWaitsOtherKeysDoNot) {
  auto km = NewKeyMutex();
  km->LockKey("disk-a");
  base::Notification other_done, same_locked;
  std::thread other([&] {
    km->LockKey("disk-b");  // must not wait for disk-a
    ASSERT_TRUE(km->UnlockKey("disk-b").ok());
    other_done.Notify();
  });
  // If the two keys shared a lock, this would wait forever.
  other_done.Wait();
  std::thread same([&] {
    km->LockKey("disk-a");
    same_locked.Notify();
  });
  // Holds under any scheduling: disk-a is still locked until the releaser starts.
  EXPECT_FALSE(same_locked.HasBeenNotified());
  // Another thread than the locker may release the key.
  std::thread releaser([&] { ASSERT_TRUE(km->UnlockKey("disk-a").ok()); });
  releaser.join();
  same_locked.Wait();
  same.join();
  other.join();
  // The thread that took the key last has ended without unlocking it.
  EXPECT_TRUE(km->UnlockKey("disk-a").ok());
}

TEST(KeyMutexTest, UnlockingUnknownOrFreeKeysFails) {
  auto km = NewKeyMutex();
  EXPECT_EQ(km->UnlockKey("never").message(), "id \"never\" not found");
  km->LockKey("k");
  ASSERT_TRUE(km->UnlockKey("k").ok());
  EXPECT_FALSE(km->UnlockKey("k").ok()) << "a second unlock changes nothing";
  km->LockKey("k");  // still usable
  EXPECT_TRUE(km->UnlockKey("k").ok());
}

}  // namespace
}  // namespace unicorv::pkg::util::keymutex
