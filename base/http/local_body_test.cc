#include "base/http/local_body.h"

#include <gtest/gtest.h>

#include <string>

#include "base/http/detach_testing.h"

namespace unicorv::base::http {
namespace {

// Everything the reader can take now, and whether (and how) the body ended.
struct Drained {
  std::string bytes;
  bool ended = false;
  base::Status status;
};
Drained Drain(LocalBody& b, size_t chunk = 3) {
  Drained d;
  std::string buf(chunk, '\0');
  for (;;) {
    auto got = b.TryRead(buf);
    if (got.n > 0) {
      d.bytes.append(buf.data(), got.n);
      continue;
    }
    d.ended = got.ended;
    d.status = got.status;
    return d;
  }
}

TEST(LocalBody, BytesInOrderThenTheEndTheReaderToldOfEachTime) {
  LocalBody b;
  ASSERT_TRUE(b.Write("first"));
  int ready = 0;
  b.SetOnReady([&] { ++ready; });
  EXPECT_EQ(ready, 1);  // bytes were there already
  ASSERT_TRUE(b.Write("-second"));
  EXPECT_EQ(ready, 2);
  Drained d = Drain(b);
  EXPECT_EQ(d.bytes, "first-second");
  EXPECT_FALSE(d.ended);  // nothing yet, not the end
  ASSERT_TRUE(b.Write("-third"));
  b.Finish();
  EXPECT_EQ(ready, 4);
  EXPECT_FALSE(b.Write("late"));
  d = Drain(b);
  EXPECT_EQ(d.bytes, "-third");  // the end only after every byte before it
  EXPECT_TRUE(d.ended);
  EXPECT_TRUE(d.status.ok());
  b.SetOnReady(nullptr);
  b.Finish();
  EXPECT_EQ(ready, 4);
}

TEST(LocalBody, AFailureComesAfterTheBytesBeforeIt) {
  LocalBody b;
  ASSERT_TRUE(b.Write("kept"));
  b.Fail(base::Unavailable("cut"));
  b.Finish();  // the first end counts
  Drained d = Drain(b);
  EXPECT_EQ(d.bytes, "kept");
  EXPECT_TRUE(d.ended);
  EXPECT_EQ(d.status.message(), "cut");
}

TEST(LocalBody, OverTheLimitTheWriterWaitsForRoomOnceTheReaderTookEnough) {
  LocalBody b;
  int room = 0;
  b.OnRoom([&] { ++room; });
  const std::string half(LocalBody::kLimit / 2, 'x');
  ASSERT_TRUE(b.Write(half));
  ASSERT_TRUE(b.Write(half));
  EXPECT_FALSE(b.Write("y"));  // kept all the same
  EXPECT_FALSE(b.Write({}));
  EXPECT_EQ(room, 0);
  std::string buf(2, '\0');
  ASSERT_EQ(b.TryRead(buf).n, 2u);  // down to the limit
  EXPECT_EQ(room, 1);
  EXPECT_TRUE(b.Write({}));
  ASSERT_EQ(b.TryRead(buf).n, 2u);
  EXPECT_EQ(room, 1);  // once per answer false
  Drained d = Drain(b, 64 << 10);
  EXPECT_EQ(d.bytes.size(), LocalBody::kLimit + 1 - 4);
  EXPECT_EQ(d.bytes.back(), 'y');
}

TEST(LocalBody, TheReaderLeavingRefusesWritesAndTellsTheWriter) {
  LocalBody b;
  int room = 0, ready = 0;
  b.OnRoom([&] { ++room; });
  b.SetOnReady([&] { ++ready; });
  ASSERT_TRUE(b.Write("unread"));
  b.Close();
  EXPECT_EQ(room, 1);
  EXPECT_FALSE(b.Write("more"));
  EXPECT_FALSE(b.Write({}));
  EXPECT_EQ(ready, 1);  // no call after the reader left
  b.Close();
  EXPECT_EQ(room, 1);
}

TEST(LocalBodies, AClaimNeedsTheTokenAndTheTargetItWasOpenedFor) {
  auto opened = LocalBodies::Open("/api/v1/pods?watch=true");
  ASSERT_NE(opened.body, nullptr);
  EXPECT_EQ(opened.token.size(), 32u);
  EXPECT_NE(opened.token, opened.reply);
  std::string reply;
  constexpr std::string_view kHere = "127.0.0.1:40000";
  EXPECT_EQ(LocalBodies::Claim(opened.token, "/api/v1/secrets?watch=true", kHere, &reply), nullptr);
  EXPECT_EQ(LocalBodies::Claim(opened.reply, "/api/v1/pods?watch=true", kHere, &reply), nullptr);
  EXPECT_EQ(LocalBodies::Claim(opened.token, "/api/v1/pods?watch=true", "10.0.0.7:40000", &reply), nullptr);
  EXPECT_EQ(LocalBodies::Claim(opened.token, "/api/v1/pods?watch=true", kHere, &reply), opened.body);
  EXPECT_EQ(reply, opened.reply);
  // Once.
  EXPECT_EQ(LocalBodies::Claim(opened.token, "/api/v1/pods?watch=true", kHere, &reply), nullptr);
  auto v6 = LocalBodies::Open("/y");
  EXPECT_EQ(LocalBodies::Claim(v6.token, "/y", "[::1]:40000", &reply), v6.body);

  // A body its opener let go is no longer there to claim.
  auto dropped = LocalBodies::Open("/x");
  std::string token = dropped.token;
  dropped.body.reset();
  EXPECT_EQ(LocalBodies::Claim(token, "/x", kHere, &reply), nullptr);
  // Two opens never share a token.
  EXPECT_NE(LocalBodies::Open("/x").token, LocalBodies::Open("/x").token);
}

TEST(LocalBodies, ServedHereOnlyForLoopbackAtAPortServedByThisProcess) {
  constexpr int kPort = 3;  // no server of the test listens there
  LocalBodies::ServeAt(kPort);
  struct Case {
    std::string url;
    bool here;
  };
  const Case cases[] = {
      {"https://127.0.0.1:3/api/v1/pods?watch=true", true},
      {"https://localhost:3", true},
      {"http://[::1]:3/x", true},
      {"https://127.0.0.1:4/api", false},
      {"https://127.0.0.1:30/api", false},
      {"https://10.0.0.1:3/api", false},
      {"https://example.com:3/api", false},
      {"https://user@127.0.0.1:3/api", false},
      {"https://127.0.0.1/api", false},
      {"127.0.0.1:3/api", false},
      {"https://127.0.0.1:3x/api", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalBodies::ServedHere(c.url), c.here) << c.url;
  // Counted: a second server at the port keeps it served when one stops.
  LocalBodies::ServeAt(kPort);
  LocalBodies::StopServingAt(kPort);
  EXPECT_TRUE(LocalBodies::ServedHere("https://127.0.0.1:3/"));
  LocalBodies::StopServingAt(kPort);
  EXPECT_FALSE(LocalBodies::ServedHere("https://127.0.0.1:3/"));
}

TEST(LocalBodies, TheDetachedStreamWritesTheBodyAndEndsItBeforeTheAnswer) {
  auto body = std::make_shared<LocalBody>();
  auto out = std::make_shared<testing::FakeStream>();
  auto s = AsDetached(body, out);
  int room = 0;
  s->OnRoom([&] { ++room; });
  ASSERT_TRUE(s->Write("event"));
  EXPECT_EQ(out->body(), "");  // nothing over the connection
  bool body_ended_first = false;
  out->OnEnd([&] {
    std::string buf(16, '\0');
    (void)body->TryRead(buf);
    body_ended_first = body->TryRead(buf).ended;
  });
  s->Finish();
  EXPECT_TRUE(out->finished());
  EXPECT_TRUE(body_ended_first);
  // The peer's leaving, told by the answer, reaches the writer too.
  out->GiveRoom();
  EXPECT_EQ(room, 1);

  // Dropped without Finish, the body still ends.
  auto other = std::make_shared<LocalBody>();
  AsDetached(other, std::make_shared<testing::FakeStream>()).reset();
  EXPECT_TRUE(Drain(*other).ended);
}

TEST(LocalBodies, PostedWorkRunsInOrderOffTheCallerAndMayDropTheLastHold) {
  auto out = std::make_shared<testing::FakeStream>();
  auto s = AsDetached(std::make_shared<LocalBody>(), out);
  base::Mutex mu;
  base::CondVar cv;
  std::vector<int> ran;
  bool seen_posted = true, dropped = false;
  for (int i = 0; i < 40; ++i) {
    s->Post([&, i, raw = s.get()] {
      base::MutexLock l(mu);
      seen_posted = seen_posted && raw->InPostedWork();
      ran.push_back(i);
      cv.NotifyAll();
    });
  }
  EXPECT_FALSE(s->InPostedWork());
  // The stream's last holder is the work posted last: it goes inside it.
  s->Post([&, last = std::move(s)]() mutable {
    last.reset();
    base::MutexLock l(mu);
    dropped = true;
    cv.NotifyAll();
  });
  base::MutexLock l(mu);
  ASSERT_TRUE(cv.WaitFor(l, std::chrono::seconds(30), [&]() REQUIRES(mu) { return dropped; }));
  std::vector<int> want(40);
  for (int i = 0; i < 40; ++i) want[i] = i;
  EXPECT_EQ(ran, want);
  EXPECT_TRUE(seen_posted);
}

}  // namespace
}  // namespace unicorv::base::http
