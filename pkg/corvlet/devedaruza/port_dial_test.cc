#include "pkg/corvlet/devedaruza/port_dial.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace unicorv::pkg::corvlet::devedaruza {
namespace {

using Dialled = base::Result<std::unique_ptr<base::http::HijackedConn>>;

// A loopback listener on a port the kernel picked.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  explicit Listener(int backlog) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    port = ntohs(sa.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// A non-blocking connect to `port`; its errno in `err` (0: connected).
int Connect(uint16_t port, int* err) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  *err = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
  return fd;
}

// What the wait handed on, and whether that came after AwaitPortDial had
// returned.
struct Waited {
  std::optional<Dialled> dialled;
  bool after_the_call = false;
};

Waited Await(int fd, std::chrono::milliseconds limit) {
  auto returned = std::make_shared<std::atomic<bool>>(false);
  auto got = std::make_shared<std::promise<std::pair<Dialled, bool>>>();
  auto future = got->get_future();
  AwaitPortDial(fd, "the pod", "connect to the pod", limit,
                [returned, got](Dialled d) { got->set_value({std::move(d), returned->load()}); });
  returned->store(true);
  Waited w;
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return w;
  auto [d, after] = future.get();
  w.dialled.emplace(std::move(d));
  w.after_the_call = after;
  return w;
}

TEST(AwaitPortDial, AConnectThatEndsHandsOnTheConnection) {
  Listener l(8);
  int err = 0;
  int fd = Connect(l.port, &err);
  ASSERT_TRUE(err == 0 || err == EINPROGRESS) << err;
  Waited w = Await(fd, std::chrono::seconds(30));
  ASSERT_TRUE(w.dialled) << "the wait never ended";
  EXPECT_TRUE(w.after_the_call);
  ASSERT_TRUE(w.dialled->ok()) << w.dialled->status().ToString();
  int peer = ::accept(l.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE((**w.dialled)->Write("ping").ok());
  char buf[8];
  std::string seen;
  while (seen.size() < 4) {
    ssize_t n = ::read(peer, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(seen, "ping");
  ::close(peer);
}

// The kernel drops the SYNs of a listener whose backlog is full, so the
// connect stays under way until the limit.
TEST(AwaitPortDial, AConnectStillUnderWayAtTheLimitTimesOut) {
  Listener l(0);
  int err = 0;
  int queued = Connect(l.port, &err);  // takes the backlog's one place
  ASSERT_TRUE(err == 0 || err == EINPROGRESS) << err;
  int fd = -1;
  for (int tries = 0; tries < 16; ++tries) {
    fd = Connect(l.port, &err);
    if (err == EINPROGRESS) break;
    ::close(fd);  // queued after all: the backlog is not full yet
    fd = -1;
  }
  ASSERT_GE(fd, 0) << "no connect stayed under way";
  Waited w = Await(fd, std::chrono::milliseconds(200));
  ASSERT_TRUE(w.dialled) << "the wait never ended";
  EXPECT_TRUE(w.after_the_call);
  ASSERT_FALSE(w.dialled->ok());
  EXPECT_EQ(w.dialled->status().message(), "connect to the pod: Connection timed out");
  ::close(queued);
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::devedaruza
