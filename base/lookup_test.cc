#include "base/lookup.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>

#include "base/stop.h"

namespace unicorv::base {
namespace {

using std::chrono::steady_clock;

// A name server that answers only once the test lets it: every name is
// 127.0.0.1.
base::Notification* release = nullptr;
base::Notification* answered = nullptr;
std::atomic<int> calls{0};

int HeldLookup(const char*, const char* port, const addrinfo* hints, addrinfo** res) {
  calls++;
  release->Wait();
  int rc = ::getaddrinfo("127.0.0.1", port, hints, res);
  answered->Notify();
  return rc;
}

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    release = &release_;
    answered = &answered_;
    calls = 0;
    SetLookupFuncForTest(&HeldLookup);
  }
  void TearDown() override {
    release_.Notify();
    answered_.Wait();  // each test sends one name to the pool: it has ended before the fixture goes
    SetLookupFuncForTest(nullptr);
  }
  addrinfo hints_{.ai_socktype = SOCK_STREAM};
  base::Notification release_, answered_;
};

TEST_F(LookupTest, ANameServerThatNeverAnswersEndsAtTheDeadline) {
  auto start = steady_clock::now();
  LookupResult r = Lookup("slow.example", "80", hints_, start + std::chrono::milliseconds(50));
  EXPECT_TRUE(r.timed_out());
  EXPECT_STREQ(r.error(), "i/o timeout");
  EXPECT_EQ(r.list, nullptr);
  EXPECT_GE(steady_clock::now() - start, std::chrono::milliseconds(50));
  // The lookup given up on still ends, and frees what it found (the
  // sanitizers' leak check sees it otherwise).
}

TEST_F(LookupTest, AStopEndsTheWait) {
  std::stop_source stop;
  stop.request_stop();
  LookupResult r = Lookup("slow.example", "80", hints_, steady_clock::time_point::max(), stop.get_token());
  EXPECT_EQ(r.rc, EAI_CANCELED);
}

TEST_F(LookupTest, AnAnswerInTimeIsTheCallersAndNumericAddressesNeedNoServer) {
  release_.Notify();
  LookupResult named = Lookup("fast.example", "8080", hints_, steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(named.ok()) << named.error();
  ASSERT_NE(named.list, nullptr);
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(named.list->ai_addr)->sin_port), 8080);
  EXPECT_EQ(calls, 1);

  for (const char* numeric : {"10.1.2.3", "::1"}) {
    LookupResult r = Lookup(numeric, "443", hints_, steady_clock::now());
    EXPECT_TRUE(r.ok()) << numeric << ": " << r.error();
  }
  EXPECT_EQ(calls, 1) << "a numeric address went to the name server";
}

TEST_F(LookupTest, LookupThenLeavesTheCallerWhileTheNameServerWaits) {
  base::Notification done;
  LookupResult got;
  LookupThen("slow.example", "8080", hints_, [&](LookupResult r) {
    got = std::move(r);
    done.Notify();
  });
  // Back before the name server answered: it answers only now.
  EXPECT_FALSE(done.HasBeenNotified());
  release_.Notify();
  done.Wait();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(got.list->ai_addr)->sin_port), 8080);

  bool at_once = false;
  LookupThen("10.1.2.3", "443", hints_, [&](LookupResult r) { at_once = r.ok(); });
  EXPECT_TRUE(at_once) << "a numeric address waited for the name server";
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace unicorv::base
