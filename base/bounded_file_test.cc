/*
 * Fills a temporary directory with one entry per kind of file, then reads them back with a limit
 * of 64 bytes and compares contents or error kinds.
 */
#include "base/bounded_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"
#include "base/unique_fd.h"

namespace unicorv::base {
namespace {

namespace fs = std::filesystem;

// Every name that does not lead to a small regular file is refused at once:
// none of these reads may block or allocate the file's size.
TEST(ReadRegularFile, OnlySmallRegularFilesAreRead) {
  testing::TempDir tmp;
  const std::string dir = tmp.path();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read.
  std::ofstream(dir + "/small") << "hello";
  fs::create_symlink(dir + "/small", dir + "/link");
  ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir + "/zero");
  fs::create_directory(dir + "/sub");
  {
    UniqueFd f(::open((dir + "/sparse").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    // Sets a length of 3000 MiB without writing data. The off_t keeps the shift out of int, where
    // 3000 << 20 would overflow.
    ASSERT_EQ(::ftruncate(f.get(), off_t{3000} << 20), 0);
  }
  // Exactly at the limit: 64 bytes pass with a limit of 64 and are refused with 63.
  std::ofstream(dir + "/edge") << std::string(64, 'x');

  // The "?" fallback turns a failed read into a plain mismatch.
  EXPECT_EQ(ReadRegularFile(dir + "/small", 64).value_or("?"), "hello");
  EXPECT_EQ(ReadRegularFile(dir + "/link", 64).value_or("?"), "hello");
  EXPECT_EQ(ReadRegularFile(dir + "/edge", 64).value_or("?").size(), 64u);
  struct Case {
    const char* name;
    const ErrorKind* kind;
  } cases[] = {
      {"pipe", &kErrNotRegularFile}, {"zero", &kErrNotRegularFile}, {"sub", &kErrNotRegularFile},
      {"sparse", &kErrFileTooLarge},
  };
  for (const auto& c : cases) {
    auto r = ReadRegularFile(dir + "/" + c.name, 64);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(Is(r.status(), *c.kind)) << c.name << ": " << r.status().message();
  }
  EXPECT_TRUE(Is(ReadRegularFile(dir + "/edge", 63).status(), kErrFileTooLarge));
  EXPECT_EQ(ReadRegularFile(dir + "/absent", 64).status().code(), Code::kNotFound);
}

}  // namespace
}  // namespace unicorv::base
