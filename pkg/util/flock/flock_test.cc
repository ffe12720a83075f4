#include "pkg/util/flock/flock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/testing/temp_dir.h"

namespace unicorv::pkg::util::flock {
namespace {

TEST(FlockTest, HeldUntilTheProcessEnds) {
  base::testing::TempDir dir("flock-test");
  std::string path = dir / "lock";
  ASSERT_TRUE(Acquire(path).ok());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Another process cannot take it meanwhile.
  pid_t child = fork();
  if (child == 0) {
    int fd = ::open(path.c_str(), O_RDWR);
    _exit(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // A second taking in this process, as a restarted component's, returns
  // at once instead of waiting on the lock it holds.
  std::string again = path + "-again";
  child = fork();
  if (child == 0) {
    ::alarm(10);
    _exit(Acquire(again).ok() && Acquire(again).ok() ? 0 : 1);
  }
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "the second taking waited on the first";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(Acquire("/nonexistent-dir/x/lock").ok());
}

}  // namespace
}  // namespace unicorv::pkg::util::flock
