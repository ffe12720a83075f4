#include "base/freed_memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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

// Resident kB of the mapping that starts at `at`.
long MappingResidentKB(const void* at) {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool mine = false;
  while (std::getline(in, line)) {
    unsigned long lo = 0;
    if (std::sscanf(line.c_str(), "%lx-", &lo) == 1 && line.find(' ') > line.find('-')) {
      mine = lo == reinterpret_cast<uintptr_t>(at);
    } else if (mine && line.starts_with("Rss:")) {
      return std::atol(line.c_str() + 4);
    }
  }
  return -1;
}

// Clean pages of a read-only file mapping go and come back with the file's
// bytes; what the process wrote into a private mapping stays, made
// read-only afterwards (as relocated data is) or still writable.
TEST(FreedMemoryTest, CleanFilePagesGoWrittenOnesStay) {
  char dir_template[] = "/tmp/freed-memory-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  const size_t kSize = 64 * 4096;
  std::string bytes(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  {
    std::ofstream(dir / "file", std::ios::binary) << bytes;
  }
  int fd = open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto map = [&](int prot) { return static_cast<char*>(mmap(nullptr, kSize, prot, MAP_PRIVATE, fd, 0)); };
  char* clean = map(PROT_READ);
  char* sealed = map(PROT_READ | PROT_WRITE);
  char* writable = map(PROT_READ | PROT_WRITE);
  close(fd);
  ASSERT_NE(clean, MAP_FAILED);
  ASSERT_NE(sealed, MAP_FAILED);
  ASSERT_NE(writable, MAP_FAILED);
  long sum = 0;
  for (size_t i = 0; i < kSize; i += 4096) sum += clean[i];
  std::memset(sealed, 'S', kSize);
  ASSERT_EQ(mprotect(sealed, kSize, PROT_READ), 0);
  std::memset(writable, 'W', kSize);
  ASSERT_EQ(MappingResidentKB(clean), static_cast<long>(kSize / 1024)) << sum;

  EXPECT_GE(ReleaseCleanFilePages(), kSize);
  EXPECT_EQ(MappingResidentKB(clean), 0);
  EXPECT_EQ(std::string(clean, kSize), bytes);
  EXPECT_EQ(std::string(sealed, kSize), std::string(kSize, 'S'));
  EXPECT_EQ(std::string(writable, kSize), std::string(kSize, 'W'));
  for (char* m : {clean, sealed, writable}) munmap(m, kSize);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace unicorv::base
