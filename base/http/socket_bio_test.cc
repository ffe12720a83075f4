// A write through our socket BIO to a peer that has gone fails with EPIPE;
// the process is not ended by SIGPIPE, whose default action is left in place.
#include "base/http/socket_bio.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace unicorv::base::http {
namespace {

TEST(NoSignalSocketTest, WriteToAGonePeerFailsWithoutSignal) {
  struct sigaction old {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);

  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  BIO* bio = BIO_new(NoSignalSocketMethod());
  ASSERT_NE(bio, nullptr);
  BIO_set_fd(bio, fds[0], BIO_NOCLOSE);
  ::close(fds[1]);

  int n = BIO_write(bio, "x", 1);
  int saved = errno;
  EXPECT_LE(n, 0);
  EXPECT_EQ(saved, EPIPE);
  EXPECT_FALSE(BIO_should_retry(bio));

  BIO_free(bio);
  ::close(fds[0]);
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace unicorv::base::http
