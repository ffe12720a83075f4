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

// Resident kB of the mapping that holds `at`.
long MappingResidentKB(const void* at) {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool mine = false;
  const auto addr = reinterpret_cast<uintptr_t>(at);
  while (std::getline(in, line)) {
    unsigned long lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(' ') > line.find('-')) {
      mine = lo <= addr && addr < hi;
    } else if (mine && line.starts_with("Rss:")) {
      return std::atol(line.c_str() + 4);
    }
  }
  return -1;
}

// Pages of [at, at + n) mapped into this process now (the pagemap's
// present bit), whatever else their mapping holds.
long PresentPages(const void* at, size_t n) {
  const long page = sysconf(_SC_PAGESIZE);
  const auto first = reinterpret_cast<uintptr_t>(at) / page;
  const auto count = (n + page - 1) / page;
  int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<uint64_t> entries(count);
  const auto bytes = static_cast<ssize_t>(count * sizeof(uint64_t));
  const bool read_all = pread(fd, entries.data(), bytes, static_cast<off_t>(first * sizeof(uint64_t))) == bytes;
  close(fd);
  if (!read_all) return -1;
  long present = 0;
  for (uint64_t e : entries) present += (e >> 63) & 1;
  return present;
}

// Read-only data of this program, in its own mapping's pages.
constexpr size_t kTableSize = 256 * 4096;
alignas(4096) const unsigned char kTable[kTableSize] = {1, 2, 3};

// Clean pages of the program's read-only segments go and come back with
// their bytes. A file the process mapped itself is left whole, and what it
// wrote into a private mapping stays, made read-only afterwards (as
// relocated data is) or still writable.
TEST(FreedMemoryTest, CleanPagesOfLoadedSegmentsGoAllElseStays) {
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
  char* own = map(PROT_READ);
  char* sealed = map(PROT_READ | PROT_WRITE);
  char* writable = map(PROT_READ | PROT_WRITE);
  close(fd);
  ASSERT_NE(own, MAP_FAILED);
  ASSERT_NE(sealed, MAP_FAILED);
  ASSERT_NE(writable, MAP_FAILED);
  long sum = 0;
  for (size_t i = 0; i < kSize; i += 4096) sum += own[i];
  const volatile unsigned char* table = kTable;  // read, not folded away
  for (size_t i = 0; i < kTableSize; i += 4096) sum += table[i];
  std::memset(sealed, 'S', kSize);
  ASSERT_EQ(mprotect(sealed, kSize, PROT_READ), 0);
  std::memset(writable, 'W', kSize);
  ASSERT_EQ(MappingResidentKB(own), static_cast<long>(kSize / 1024)) << sum;
  ASSERT_EQ(PresentPages(kTable, kTableSize), static_cast<long>(kTableSize / 4096));

  EXPECT_GE(ReleaseCleanFilePages(), kTableSize);
  // Gone but for its ends, which a touch of the data beside them maps
  // again with the pages around it (the kernel maps 64 KB a fault).
  EXPECT_LT(PresentPages(kTable, kTableSize), static_cast<long>(kTableSize / 4096 / 4));
  EXPECT_EQ(MappingResidentKB(own), static_cast<long>(kSize / 1024));
  EXPECT_EQ(table[0] + table[1] + table[2] + table[kTableSize - 1], 6);
  EXPECT_EQ(std::string(own, kSize), bytes);
  EXPECT_EQ(std::string(sealed, kSize), std::string(kSize, 'S'));
  EXPECT_EQ(std::string(writable, kSize), std::string(kSize, 'W'));
  for (char* m : {own, sealed, writable}) munmap(m, kSize);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace unicorv::base
