/*
 * Sets a size on a real pseudo-terminal and reads it back with TIOCGWINSZ, then tries a descriptor
 * that is no terminal.
 */
#include "pkg/util/term/term.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace unicorv::pkg::util::term {
namespace {

TEST(TermTest, SetsTheSizeOfAPseudoTerminal) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // The braces fill Width first, then Height, so this is 120 columns by 40 rows.
  ASSERT_TRUE(SetSize(master, {120, 40}).ok());
  struct winsize ws{};
  ASSERT_EQ(ioctl(master, TIOCGWINSZ, &ws), 0);
  EXPECT_EQ(ws.ws_col, 120);
  EXPECT_EQ(ws.ws_row, 40);
  close(master);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  EXPECT_FALSE(SetSize(pipefd[0], {1, 1}).ok()) << "not a terminal";
  close(pipefd[0]);
  close(pipefd[1]);
}

}  // namespace
}  // namespace unicorv::pkg::util::term
