#include "base/freed_memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

// gcc names the sanitizers by macro, clang by feature test.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UNICORV_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define UNICORV_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace unicorv::base {
namespace {

// Resident bytes of this process.
long Resident() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Memory freed below a block still in use stays resident until released.
TEST(FreedMemoryTest, ReleaseReturnsFreedBlocksBelowALiveOne) {
#ifdef UNICORV_SANITIZER_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#endif
  constexpr size_t kBlock = 4096, kBlocks = 8192;  // 32 MiB, inside one heap of the arena
  long before = 0, after_free = 0;
  bool released = false;
  // On a thread of its own, so the blocks come from one arena and nothing
  // else of the test lands between them.
  std::thread([&] {
    std::vector<char*> blocks;
    for (size_t i = 0; i < kBlocks; ++i) {
      blocks.push_back(static_cast<char*>(::operator new(kBlock)));
      for (size_t j = 0; j < kBlock; j += 512) blocks.back()[j] = 1;  // touched: resident
    }
    char* pin = static_cast<char*>(::operator new(kBlock));
    before = Resident();
    for (char* b : blocks) ::operator delete(b);
    after_free = Resident();
    released = ReleaseFreedMemory();
    ::operator delete(pin);
  }).join();
  ASSERT_TRUE(released);
  long after_release = Resident();
  EXPECT_GT(after_free, before - (8l << 20)) << "freeing alone gave most of it back; nothing to test";
  EXPECT_LT(after_release, after_free - (16l << 20));
}

}  // namespace
}  // namespace unicorv::base
