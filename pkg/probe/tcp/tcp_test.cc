#include "pkg/probe/tcp/tcp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "base/lookup.h"
#include "base/stop.h"

namespace unicorv::pkg::probe::tcp {
namespace {

// A loopback port: listening while `listen`, else bound and closed again.
int LoopbackPort(int* fd_out, bool listen) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (listen) {
    ::listen(fd, 4);
    *fd_out = fd;
  } else {
    ::close(fd);
  }
  return ntohs(a.sin_port);
}

TEST(TCPProbeTest, OpenAndClosedPorts) {
  int listening = -1;
  int open = LoopbackPort(&listening, true);
  int closed = LoopbackPort(nullptr, false);
  Outcome up = New()->Probe("127.0.0.1", open, std::chrono::seconds(5));
  EXPECT_EQ(up.result, kSuccess) << up.output;
  Outcome down = New()->Probe("127.0.0.1", closed, std::chrono::seconds(5));
  EXPECT_EQ(down.result, kFailure);
  EXPECT_EQ(down.output, "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: Connection refused");
  ::close(listening);
}

// Outlives the test: the lookup given up on still ends after it.
base::Notification answer;
int SilentNameServer(const char*, const char*, const addrinfo*, addrinfo**) {
  answer.Wait();
  return EAI_AGAIN;
}

// A name server that never answers fails the probe at its time-out, not
// when the resolver gives up.
TEST(TCPProbeTest, ANameThatNeverResolvesFailsAtTheTimeOut) {
  base::SetLookupFuncForTest(&SilentNameServer);
  auto start = std::chrono::steady_clock::now();
  Outcome out = New()->Probe("db.example", 5432, std::chrono::milliseconds(100));
  auto took = std::chrono::steady_clock::now() - start;
  answer.Notify();
  base::SetLookupFuncForTest(nullptr);
  EXPECT_EQ(out.result, kFailure);
  EXPECT_EQ(out.output, "dial tcp db.example:5432: lookup db.example: i/o timeout");
  EXPECT_GE(took, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace unicorv::pkg::probe::tcp
