#include "base/lookup.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <optional>
#include <string_view>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"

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


// A name server that never answers the names of "silent." until the test
// lets it, and answers any other at once.
struct Silent {
  base::Mutex mu;
  base::CondVar cv;
  bool released GUARDED_BY(mu) = false;
  int waiting GUARDED_BY(mu) = 0;
};
Silent* silent = nullptr;

int SilentLookup(const char* host, const char* port, const addrinfo* hints, addrinfo** res) {
  if (std::string_view(host).ends_with(".silent")) {
    base::MutexLock l(silent->mu);
    ++silent->waiting;
    silent->cv.NotifyAll();
    silent->cv.Wait(l, []() REQUIRES(silent->mu) { return silent->released; });
  }
  return ::getaddrinfo("127.0.0.1", port, hints, res);
}

// Owners' lookups started without waiting for them, as a dial from the
// loops does; each result counted by owner.
class Started {
 public:
  void Start(const std::string& host, const addrinfo& hints, const ShareOwner* owner) {
    std::optional<LookupOwnerScope> scope;
    if (owner) scope.emplace(*owner);
    const std::string who = owner ? owner->name : "(process)";
    LookupThen(host, "80", hints, [this, who](LookupResult r) {
      base::MutexLock l(mu_);
      (r.rc == EAI_AGAIN ? refused_ : answered_)[who]++;
      cv_.NotifyAll();
    });
  }
  int refused(const std::string& who) {
    base::MutexLock l(mu_);
    return refused_[who];
  }
  // Waits (a minute at most, for a failure's sake) until `who` has `n`
  // answers.
  bool AwaitAnswered(const std::string& who, int n) {
    base::MutexLock l(mu_);
    return cv_.WaitFor(l, std::chrono::minutes(1), [&]() REQUIRES(mu_) { return answered_[who] >= n; });
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::map<std::string, int> refused_ GUARDED_BY(mu_), answered_ GUARDED_BY(mu_);
};

TEST(LookupSharesTest, OwnersWhoseNamesNeverAnswerLeaveOthersTheirLookups) {
  Silent server;
  silent = &server;
  SetLookupFuncForTest(&SilentLookup);
  const addrinfo hints{.ai_socktype = SOCK_STREAM};
  const ShareBounds b = LookupShareBounds();
  const size_t share = b.per_owner;
  ASSERT_GT(share, 1u);
  Started started;

  // Ten owners each ask for more names on the silent server than their
  // share; what is let through waits there.
  std::vector<ShareOwner> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({.name = "ns-" + std::to_string(i)});
  int let_through = 0;
  for (const auto& o : ten) {
    for (size_t i = 0; i < 2 * share; ++i) started.Start(o.name + "-" + std::to_string(i) + ".silent", hints, &o);
    const int refused = started.refused(o.name);
    EXPECT_GE(refused, static_cast<int>(share)) << o.name << " had more than its share under way";
    let_through += static_cast<int>(2 * share) - refused;
  }
  EXPECT_LE(static_cast<size_t>(let_through), b.total - b.reserve);
  {
    base::MutexLock l(server.mu);
    server.cv.WaitFor(l, std::chrono::minutes(1), [&]() REQUIRES(server.mu) { return server.waiting == let_through; });
    EXPECT_EQ(server.waiting, let_through) << "not every lookup let through got a thread";
  }

  // An eleventh owner's name, one of a reserved owner (a system pod) and
  // the process's own (as many as the reserve) are looked up meanwhile.
  const ShareOwner eleventh{.name = "eleventh"}, system{.name = "system", .reserved = true};
  started.Start("one.example", hints, &eleventh);
  started.Start("one.example", hints, &system);
  for (size_t i = 0; i < b.reserve; ++i) started.Start("component.example", hints, nullptr);
  EXPECT_TRUE(started.AwaitAnswered("eleventh", 1));
  EXPECT_TRUE(started.AwaitAnswered("system", 1));
  EXPECT_TRUE(started.AwaitAnswered("(process)", static_cast<int>(b.reserve)));
  EXPECT_EQ(started.refused("eleventh") + started.refused("system") + started.refused("(process)"), 0);

  // Once the silent names are answered their places are free again.
  {
    base::MutexLock l(server.mu);
    server.released = true;
    server.cv.NotifyAll();
  }
  for (const auto& o : ten) {
    EXPECT_TRUE(started.AwaitAnswered(o.name, static_cast<int>(2 * share) - started.refused(o.name)));
  }
  started.Start("again.example", hints, &ten[0]);
  EXPECT_TRUE(started.AwaitAnswered(ten[0].name, static_cast<int>(2 * share) - started.refused(ten[0].name) + 1));
  SetLookupFuncForTest(nullptr);
}

}  // namespace
}  // namespace unicorv::base
