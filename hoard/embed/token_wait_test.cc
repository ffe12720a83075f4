// A request whose token names a log index this member has not applied yet
// waits for it without a thread, in a place of whom it comes from.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/stop.h"
#include "base/testing/process_threads.h"
#include "base/testing/temp_dir.h"
#include "hoard/auth/errors.h"
#include "hoard/embed/hoard.h"
#include "hoard/embed/single_member.h"

namespace unicorv::hoard::embed {
namespace {

namespace pb = ::hoardserverpb;
using hoardserver::Context;

// Four callers that fill their share of the waits leave room for a fifth
// and for the store's own clients; a wait past its caller's share is
// refused at once, as a token the member does not know. None holds a
// thread while it waits, and each ends once the index is applied (here
// with the refusal of a token no login issued).
TEST(TokenWaitTest, WaitsForATokensIndexAreSharedOutAndHoldNoThread) {
  base::testing::TempDir tmp("token-wait");
  auto started = StartHoard(SingleMemberConfig(tmp.path() + "/data"), Services{});
  ASSERT_TRUE(started.ok()) << started.status().ToString();
  std::unique_ptr<Hoard> h = std::move(*started);
  hoardserver::HoardServer& s = h->Server();
  ASSERT_TRUE(s.ReadyNotify().WaitFor(std::chrono::seconds(60)));

  constexpr uint64_t kAhead = 20;
  const std::string token = "abcdefghijklmnop." + std::to_string(s.AppliedIndex() + kAhead);
  struct Answers {
    base::Mutex mu;
    base::CondVar cv;
    std::map<std::string, std::vector<base::Status>> by GUARDED_BY(mu);
    int n GUARDED_BY(mu) = 0;
  };
  auto answers = std::make_shared<Answers>();
  auto ask = [&](const base::ShareOwner& owner) {
    Context ctx = Context::WithTimeout(std::chrono::seconds(120), token);
    ctx.owner = owner;
    pb::RangeRequest r;
    r.set_key("k");
    s.RangeAsync(ctx, r, [answers, name = owner.name](base::Result<pb::RangeResponse> got) {
      base::MutexLock l(answers->mu);
      answers->by[name].push_back(got.status());
      ++answers->n;
      answers->cv.NotifyAll();
    });
  };
  auto answered = [&] {
    base::MutexLock l(answers->mu);
    return answers->n;
  };

  const size_t share = s.TokenWaitsForTest().places()->bounds().per_owner;
  const int threads = base::testing::ProcessThreads();
  int waiting = 0;
  for (int u = 0; u < 4; ++u) {
    for (size_t i = 0; i < share; ++i, ++waiting) ask({"user-" + std::to_string(u)});
  }
  ask({"a-fifth-user"});
  ask({"the-api-server", true});
  waiting += 2;
  EXPECT_EQ(answered(), 0) << "a wait ended before its index came";
  EXPECT_EQ(s.TokenWaitsForTest().places()->held(), static_cast<size_t>(waiting))
      << "a fifth caller's or the store's own client's wait was refused";
  EXPECT_LT(base::testing::ProcessThreads(), threads + waiting / 2) << "the waits hold a thread each";

  // Past its share a caller's wait is refused at once.
  ask({"user-0"});
  {
    base::MutexLock l(answers->mu);
    ASSERT_TRUE(answers->cv.WaitFor(l, std::chrono::seconds(30), [&]() REQUIRES(answers->mu) { return answers->n == 1; }));
    ASSERT_EQ(answers->by["user-0"].size(), 1u);
    EXPECT_TRUE(base::Is(answers->by["user-0"][0], auth::kErrAuthBadToken)) << answers->by["user-0"][0].ToString();
  }

  // The index comes: every wait ends, and its request is served.
  for (uint64_t i = 0; i < kAhead; ++i) {
    pb::PutRequest put;
    put.set_key("k");
    put.set_value(std::to_string(i));
    ASSERT_TRUE(s.Put(Context::WithTimeout(std::chrono::seconds(30)), put).ok());
  }
  {
    base::MutexLock l(answers->mu);
    ASSERT_TRUE(answers->cv.WaitFor(l, std::chrono::seconds(60),
                                    [&]() REQUIRES(answers->mu) { return answers->n == waiting + 1; }))
        << answers->n << " of " << waiting + 1 << " answered";
    for (const auto& [name, got] : answers->by) {
      for (const auto& st : got) EXPECT_TRUE(base::Is(st, auth::kErrAuthBadToken)) << name << ": " << st.ToString();
    }
  }
  EXPECT_EQ(s.TokenWaitsForTest().places()->held(), 0u);
  EXPECT_TRUE(h->Stop().ok());
}

// A wait ends at its request's deadline, as the blocking wait did, with
// the token refused; its place is given back.
TEST(TokenWaitTest, AWaitEndsAtItsDeadline) {
  base::testing::TempDir tmp("token-wait-deadline");
  auto started = StartHoard(SingleMemberConfig(tmp.path() + "/data"), Services{});
  ASSERT_TRUE(started.ok()) << started.status().ToString();
  std::unique_ptr<Hoard> h = std::move(*started);
  hoardserver::HoardServer& s = h->Server();
  ASSERT_TRUE(s.ReadyNotify().WaitFor(std::chrono::seconds(60)));
  const std::string token = "abcdefghijklmnop." + std::to_string(s.AppliedIndex() + 100);
  base::Notification done;
  base::Status got;
  Context ctx = Context::WithTimeout(std::chrono::milliseconds(200), token);
  ctx.owner = {"user"};
  pb::TxnRequest r;
  r.add_success()->mutable_request_range()->set_key("k");
  s.TxnAsync(ctx, r, [&](base::Result<pb::TxnResponse> a) {
    got = a.status();
    done.Notify();
  });
  ASSERT_TRUE(done.WaitFor(std::chrono::seconds(60)));
  EXPECT_TRUE(base::Is(got, auth::kErrAuthBadToken)) << got.ToString();
  EXPECT_EQ(s.TokenWaitsForTest().places()->held(), 0u);
  EXPECT_TRUE(h->Stop().ok());
}

}  // namespace
}  // namespace unicorv::hoard::embed
