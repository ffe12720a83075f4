/*
 * Checks how a round tripper that injects failures treats requests. Chaoses are asked in order,
 * the first to intercept supplies the answer, and a request that none intercepts goes on to the
 * wrapped transport. Fakes stand at both ends: a transport that counts the calls reaching it, and
 * a notifier that keeps the text of the chaos that struck. Fixed seeds make the random draws
 * repeatable, so outcomes and draw counts can be compared exactly.
 */
#include "pkg/client/chaosclient/chaosclient.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"

namespace unicorv::pkg::client::chaosclient {
namespace {

// Succeeds with status 200 on every call, so an error seen by a test must come from a chaos; calls
// tells how many requests got past them.
class Counting final : public HTTPClient {
 public:
  base::Result<HTTPResponse> Do(const HTTPRequest&) override {
    ++calls;
    HTTPResponse r;
    r.status = 200;
    return r;
  }
  int calls = 0;
};

class Recording final : public ChaosNotifier {
 public:
  void OnChaos(const HTTPRequest&, const Chaos& c) override { seen.push_back(c.String()); }
  std::vector<std::string> seen;
};

TEST(ChaosRoundTripper, ProbabilitiesAndOrder) {
  auto inner = std::make_shared<Counting>();
  auto notes = std::make_shared<Recording>();
  HTTPRequest req{"GET", "http://127.0.0.1:1/api"};

  // The same transport and notifier serve both wrappers, so the counts carry over: 20 calls after
  // this loop, and still 20 after the one that always fails.
  auto never = NewChaosRoundTripper(inner, notes, {std::make_shared<Seed>(1)->P(0.0, SimulatedConnectionReset())});
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(never->Do(req).ok());
  EXPECT_EQ(inner->calls, 20);

  auto always = NewChaosRoundTripper(inner, notes, {std::make_shared<Seed>(1)->P(1.0, SimulatedConnectionReset())});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(always->Do(req).status().message(), "connection reset by peer");
  EXPECT_EQ(inner->calls, 20);
  // All five notes stem from the second wrapper, since a probability of 0 intercepted nothing and
  // so notified nothing.
  EXPECT_EQ(notes->seen.size(), 5u);
  EXPECT_EQ(notes->seen[0], "P{1.000000 connection reset by peer}");

  // Equal seeds fail the same requests.
  auto pattern = [&](int64_t seed) {
    // A new Seed on each call restarts the number sequence, which makes two runs comparable. The
    // notifier is null here although requests are intercepted.
    auto rt = NewChaosRoundTripper(inner, nullptr, {std::make_shared<Seed>(seed)->P(0.5, SimulatedConnectionReset())});
    std::string out;
    for (int i = 0; i < 32; ++i) out += rt->Do(req).ok() ? '.' : 'x';
    return out;
  };
  EXPECT_EQ(pattern(7), pattern(7));
  // Without a failure among the 32 requests, two runs of dots would be equal whatever the seed.
  EXPECT_NE(pattern(7).find('x'), std::string::npos);
  EXPECT_EQ(never->WrappedRoundTripper(), inner);
  // Reached through as any other wrapper in a transport chain.
  std::shared_ptr<HTTPClient> chain = never;
  // The cast starts from a plain HTTPClient pointer, so it works only if the object itself also
  // derives from RoundTripperWrapper. The assertion stops the test before a null w is used.
  auto* w = dynamic_cast<::unicorv::client::rest::RoundTripperWrapper*>(chain.get());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->WrappedRoundTripper(), inner);
}

// A chaos that answers as told and counts how often it was asked.
class Scripted final : public Chaos {
 public:
  explicit Scripted(bool intercept) : intercept_(intercept) {}
  std::optional<base::Result<HTTPResponse>> Intercept(const HTTPRequest&) override {
    ++asked;
    // An empty optional means declined, and the next chaos is asked; a filled one is the answer
    // itself, here an error.
    if (!intercept_) return std::nullopt;
    return base::Result<HTTPResponse>(base::Unavailable("scripted"));
  }
  std::string String() const override { return intercept_ ? "scripted" : "quiet"; }
  int asked = 0;

 private:
  bool intercept_;
};

TEST(ChaosRoundTripper, FirstInterceptorAnswersAlone) {
  HTTPRequest req{"GET", "http://127.0.0.1:1/api"};
  struct Case {
    const char* name;
    bool first_intercepts;
    int later_draws;  // draws the second chaos's seed makes over the requests
    int wrapped_calls;
    std::vector<std::string> notes;
  };
  const int kRequests = 4;
  const std::vector<Case> cases = {
      {"first intercepts: the second draws nothing, the transport is not called", true, 0, 0,
       {"scripted", "scripted", "scripted", "scripted"}},
      {"first declines: the second draws once per request and passes", false, kRequests, kRequests, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<Counting>();
    auto notes = std::make_shared<Recording>();
    auto first = std::make_shared<Scripted>(c.first_intercepts);
    auto seed = std::make_shared<Seed>(3);
    // The list order is the order of asking. A probability of 0 never fails a request but still
    // draws a number whenever it is asked, and the seed comparison below counts on that.
    auto rt = NewChaosRoundTripper(inner, notes, {first, seed->P(0.0, SimulatedConnectionReset())});
    for (int i = 0; i < kRequests; ++i) {
      auto got = rt->Do(req);
      EXPECT_EQ(got.ok(), !c.first_intercepts);
      if (!got.ok()) {
        EXPECT_EQ(got.status().message(), "scripted");
      }
    }
    EXPECT_EQ(first->asked, kRequests);
    EXPECT_EQ(inner->calls, c.wrapped_calls);
    EXPECT_EQ(notes->seen, c.notes);
    // The second seed's next number is the one a fresh seed gives after
    // exactly the draws the requests that reached it made.
    Seed fresh(3);
    // When the first chaos intercepts, nothing is skipped and both seeds give their first number;
    // when it declines, four draws are skipped and both give their fifth.
    for (int i = 0; i < c.later_draws; ++i) fresh.Draw();
    EXPECT_EQ(seed->Draw(), fresh.Draw());
  }
}

// The default notifier writes one line per failed request, naming the
// request and the chaos that failed it.
TEST(ChaosRoundTripper, DefaultNotifierLogsEachInterception) {
  base::testing::LogCapture log;
  auto inner = std::make_shared<Counting>();
  // The second chaos, at probability 1, catches whatever the first lets through, so no request
  // reaches the transport and each is logged once.
  auto rt = NewChaosRoundTripper(inner, DefaultChaosNotifier(),
                                 {std::make_shared<Seed>(1)->P(0.25, SimulatedConnectionReset()),
                                  std::make_shared<Seed>(1)->P(1.0, SimulatedConnectionReset())});
  HTTPRequest req{"PUT", "http://127.0.0.1:1/api/v1/nodes/n1?timeout=5s"};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rt->Do(req).status().message(), "connection reset by peer");
  EXPECT_EQ(inner->calls, 0);
  int lines = 0;
  for (const auto& l : log.Lines()) {
    if (l.rfind("Triggered chaotic behavior", 0) != 0) continue;
    ++lines;
    // Which of the two chaoses struck depends on the draw, so either text is accepted.
    EXPECT_TRUE(l == "Triggered chaotic behavior for PUT http://127.0.0.1:1/api/v1/nodes/n1?timeout=5s: "
                     "P{0.250000 connection reset by peer}" ||
                l == "Triggered chaotic behavior for PUT http://127.0.0.1:1/api/v1/nodes/n1?timeout=5s: "
                     "P{1.000000 connection reset by peer}")
        << l;
  }
  EXPECT_EQ(lines, 3);
  EXPECT_EQ(std::make_shared<Seed>(1)->P(0.25, SimulatedConnectionReset())->String(),
            "P{0.250000 connection reset by peer}");
}

}  // namespace
}  // namespace unicorv::pkg::client::chaosclient
