#include "hoard/hoardserver/token_waits.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace unicorv::hoard::hoardserver {
namespace {

// One wait's answer, once it came.
struct Answer {
  base::Mutex mu;
  base::CondVar cv;
  std::optional<bool> got GUARDED_BY(mu);
  std::function<void(bool)> Done() {
    return [this](bool ok) {
      base::MutexLock l(mu);
      got = ok;
      cv.NotifyAll();
    };
  }
  std::optional<bool> Wait() {
    base::MutexLock l(mu);
    cv.WaitFor(l, std::chrono::seconds(30), [&]() REQUIRES(mu) { return got.has_value(); });
    return got;
  }
};

// Each way a wait ends answers once, with whether the index came, and
// gives its place back; the wait holds no thread meanwhile (none of these
// ends runs on the test's own).
TEST(TokenWaitsTest, EachEndAnswersOnceAndGivesThePlaceBack) {
  const struct {
    const char* name;
    std::function<void(pkg::wait::TimeList&, base::clock::FakeClock&, std::stop_source&)> end;
    bool applied;
  } cases[] = {
      {"the index applied", [](auto& applied, auto&, auto&) { applied.Trigger(7); }, true},
      {"a later index applied", [](auto& applied, auto&, auto&) { applied.Trigger(9); }, true},
      {"the deadline", [](auto&, auto& clock, auto&) { clock.Step(std::chrono::seconds(5)); }, false},
      {"the request cancelled", [](auto&, auto&, auto& cancel) { cancel.request_stop(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pkg::wait::TimeList applied;
    base::clock::FakeClock clock;
    TokenWaits waits(applied, clock);
    std::stop_source cancel, stop;
    Answer a;
    waits.WaitAsync(7, {"user"}, clock.SteadyNow() + std::chrono::seconds(5), {cancel.get_token(), stop.get_token()},
                    a.Done());
    EXPECT_EQ(waits.places()->held_by("user"), 1u);
    applied.Trigger(6);  // not yet
    c.end(applied, clock, cancel);
    EXPECT_EQ(a.Wait(), c.applied);
    // The other ends that come later change nothing.
    applied.Trigger(10);
    stop.request_stop();
    EXPECT_EQ(waits.places()->held(), 0u);  // given back before the answer
    base::MutexLock l(a.mu);
    EXPECT_EQ(a.got, c.applied);
  }
}

// The places are shared out: a caller past its share is refused at once,
// a fifth caller and a reserved one still wait; the blocking form takes
// places of the same pool.
TEST(TokenWaitsTest, FourCallersAtTheirShareLeaveRoomForAFifthAndTheReserve) {
  pkg::wait::TimeList applied;
  base::clock::FakeClock clock;
  TokenWaits waits(applied, clock);
  const size_t share = waits.places()->bounds().per_owner;
  const auto until = clock.SteadyNow() + std::chrono::seconds(5);
  std::vector<std::unique_ptr<Answer>> answers;
  auto ask = [&](const base::ShareOwner& owner) {
    answers.push_back(std::make_unique<Answer>());
    waits.WaitAsync(3, owner, until, {}, answers.back()->Done());
  };
  for (int u = 0; u < 4; ++u) {
    for (size_t i = 0; i < share; ++i) ask({"user-" + std::to_string(u)});
  }
  ask({"user-0"});
  EXPECT_EQ(answers.back()->Wait(), false) << "a wait past its caller's share was not refused";
  EXPECT_FALSE(waits.Wait(3, {"user-1"}, until, {})) << "the blocking form took a place past the share";
  ask({"a-fifth-user"});
  ask({"the-api-server", true});
  EXPECT_EQ(waits.places()->held_by("a-fifth-user"), 1u);
  EXPECT_EQ(waits.places()->held_by("the-api-server"), 1u);
  EXPECT_EQ(waits.places()->held(), 4 * share + 2);
  applied.Trigger(3);
  for (size_t i = 0; i < answers.size(); ++i) {
    if (i == 4 * share) continue;  // the refused one
    EXPECT_EQ(answers[i]->Wait(), true) << i;
  }
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver
