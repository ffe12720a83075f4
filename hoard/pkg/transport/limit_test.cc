#include "base/mutex.h"
#include "hoard/pkg/transport/limit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <vector>

namespace unicorv::hoard::pkg::transport {
namespace {

using namespace std::chrono_literals;

// Each accept yields one end of a fresh socket pair; the other ends stay
// here until the fixture goes.
class LimitTest : public ::testing::Test {
 protected:
  ~LimitTest() override {
    for (int fd : peers_) ::close(fd);
  }
  LimitListener::AcceptFunc Pairs() {
    return [this](std::stop_token) -> base::Result<int> {
      base::MutexLock l(mu_);
      accepts_++;
      if (fail_next_) {
        fail_next_ = false;
        return base::Unavailable("accept failed");
      }
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return base::ErrnoStatus(errno, "socketpair");
      peers_.push_back(sv[1]);
      return sv[0];
    };
  }
  int accepts() {
    base::MutexLock l(mu_);
    return accepts_;
  }
  // Accept on another thread; the future is ready once it returned.
  static std::future<base::Result<LimitListener::Conn>> AcceptAsync(LimitListener& l, std::stop_token st = {}) {
    return std::async(std::launch::async, [&l, st] { return l.Accept(st); });
  }

  base::Mutex mu_;
  std::vector<int> peers_;
  int accepts_ = 0;
  bool fail_next_ = false;
};

TEST_F(LimitTest, FullListenerWaitsForACloseAndACloseFreesOneSlotOnly) {
  LimitListener l(1, Pairs());
  auto first = l.Accept();
  ASSERT_TRUE(first.ok());
  auto second = AcceptAsync(l);
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(accepts(), 1) << "a full listener must not accept";

  EXPECT_TRUE(first->Close().ok());
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  auto conn = second.get();
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(l.InUse(), 1u);

  // The second close of the same connection (and a copy's) frees nothing.
  EXPECT_TRUE(first->Close().ok());
  LimitListener::Conn copy = *first;
  copy.Release();
  EXPECT_EQ(l.InUse(), 1u);
  auto third = AcceptAsync(l);
  EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
  conn->Release();  // a new owner closed it
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(third.get().ok());
}

TEST_F(LimitTest, FailedAcceptGivesItsSlotBack) {
  LimitListener l(1, Pairs());
  fail_next_ = true;
  EXPECT_FALSE(l.Accept().ok());
  EXPECT_EQ(l.InUse(), 0u);
  EXPECT_TRUE(l.Accept().ok());
}

TEST_F(LimitTest, HandedOverDescriptorFreesItsSlotOnceClosedEvenWhenItsNumberIsReused) {
  LimitListener l(1, Pairs());
  auto first = l.Accept();
  ASSERT_TRUE(first.ok());
  int fd = first->fd();
  // Handed over while an accept already waits on the full listener.
  auto second = AcceptAsync(l);
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  first->ReleaseWhenClosed();
  EXPECT_EQ(second.wait_for(3 * LimitListener::kSweep), std::future_status::timeout) << "still open";

  // The owner closes it and the number names another socket at once: dup2
  // does both in one step, so no look can find the number closed.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_EQ(::dup2(sv[0], fd), fd);
  ::close(sv[0]);
  {
    base::MutexLock lock(mu_);  // the waiting accept may add its own meanwhile
    peers_.push_back(sv[1]);
    peers_.push_back(fd);
  }
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(second.get().ok());
}

TEST_F(LimitTest, ListenerThatIsNeverFullStillForgetsClosedHandedOverDescriptors) {
  LimitListener l(100000, Pairs());
  for (int i = 0; i < 1000; i++) {
    auto c = l.Accept();
    ASSERT_TRUE(c.ok());
    c->ReleaseWhenClosed();
    ::close(c->fd());
  }
  EXPECT_LT(l.InUse(), 200u) << "closed descriptors are kept";
}

TEST_F(LimitTest, StopEndsAWaitingAccept) {
  LimitListener l(1, Pairs());
  auto first = l.Accept();
  ASSERT_TRUE(first.ok());
  std::stop_source stop;
  auto waiting = AcceptAsync(l, stop.get_token());
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto got = waiting.get();
  EXPECT_EQ(got.status().code(), base::Code::kCancelled);
  EXPECT_EQ(l.InUse(), 1u);
}

}  // namespace
}  // namespace unicorv::hoard::pkg::transport
