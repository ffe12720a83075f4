/*
 * Tests the choice of back-off strategy from the environment and the delays each strategy gives.
 * The cases feed outcomes to a manager through After and compare the delay it then asks for. A
 * fake clock stands behind the managers, so the test of Sleep moves time by hand instead of
 * waiting.
 */
#include "client/rest/backoff_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/testing/log_capture.h"

namespace unicorv::client::rest {
namespace {

using namespace std::chrono_literals;

Url At(std::string host, std::string path = "/api/v1/pods") {
  Url u;
  u.scheme = "https";
  u.host = std::move(host);
  u.path = std::move(path);
  return u;
}

// Sends the same outcome n times and returns the delay asked for after them.
Duration After(BackoffManager& m, const Url& u, int n, bool failed, int code) {
  // A failed send carries an error and, in the cases below, code 0; an answered one carries OK and
  // its HTTP code.
  const base::Status err = failed ? base::Unavailable("connection refused") : base::OkStatus();
  for (int i = 0; i < n; i++) m.UpdateBackoff(u, err, code);
  return m.CalculateBackoff(u);
}

// Sets both variables for the length of one case and unsets them at scope end, so a case does not
// see the values of the one before. A null pointer means unset, which is tested apart from an
// empty string.
class EnvVars {
 public:
  EnvVars(const char* base, const char* dur) {
    Set("CORV_CLIENT_BACKOFF_BASE", base);
    Set("CORV_CLIENT_BACKOFF_DURATION", dur);
  }
  ~EnvVars() {
    ::unsetenv("CORV_CLIENT_BACKOFF_BASE");
    ::unsetenv("CORV_CLIENT_BACKOFF_DURATION");
  }

 private:
  static void Set(const char* name, const char* v) {
    if (v) {
      ::setenv(name, v, 1);
    } else {
      ::unsetenv(name);
    }
  }
};

TEST(BackoffChoice, BothVariablesAsWholeSecondsOrNoBackoff) {
  struct Case {
    const char* base;
    const char* dur;
    std::vector<Duration> delays;  // after 1, 2, ... answers of 500
  };
  // With base 2 and cap 60 the delay doubles from 2s; the sixth would be 64s and is held at 60s. A
  // leading '+' still counts as an integer, while a unit suffix, a lone sign or a missing variable
  // selects NoBackoff, whose delays stay zero.
  const std::vector<Case> cases = {
      {"2", "60", {2s, 4s, 8s, 16s, 32s, 60s, 60s}},
      {"+2", "+60", {2s, 4s}},
      {"+-2", "60", {0s, 0s}},
      {"2", "+", {0s, 0s}},
      {"2s", "60", {0s, 0s}},
      {"2", "1m", {0s, 0s}},
      {nullptr, "60", {0s, 0s}},
      {"2", nullptr, {0s, 0s}},
      {"", "", {0s, 0s}},
  };
  for (const auto& c : cases) {
    EnvVars env(c.base, c.dur);
    base::clock::FakeClock clock;
    auto m = ReadExpBackoffConfig(&clock);
    const Url u = At("server:8443");
    // A host with no recorded failure has no delay, whichever manager was chosen.
    EXPECT_EQ(m->CalculateBackoff(u), 0s);
    // The manager is kept across rounds, so entry i is the delay after i + 1 answers of 500.
    for (size_t i = 0; i < c.delays.size(); i++) {
      EXPECT_EQ(After(*m, u, 1, false, 500), c.delays[i])
          << (c.base ? c.base : "unset") << " " << (c.dur ? c.dur : "unset") << " #" << i;
    }
  }
}

TEST(BackoffChoice, SecondsPastTheDurationRangeDoNotWrap) {
  struct Case {
    const char* base;
    const char* dur;
    bool positive;  // the delays after 1, 2 and 3 answers of 500
  };
  // 10000000000 seconds are 1e19 nanoseconds, more than the 9.2e18 a signed 64-bit count can hold,
  // so an unguarded conversion would wrap. The third row starts small and puts only the cap out of
  // range.
  const std::vector<Case> cases = {
      {"10000000000", "10000000000", true},
      {"9223372036854775807", "9223372036854775807", true},
      {"1", "9223372036854775807", true},
      {"-10000000000", "60", false},
  };
  for (const auto& c : cases) {
    EnvVars env(c.base, c.dur);
    base::clock::FakeClock clock;
    auto m = ReadExpBackoffConfig(&clock);
    const Url u = At("server:8443");
    Duration before = Duration::zero();
    for (int i = 0; i < 3; i++) {
      const Duration d = After(*m, u, 1, false, 500);
      if (c.positive) {
        EXPECT_GT(d, Duration::zero()) << c.base << " " << c.dur << " #" << i;
        // A doubling that wrapped would show up as a delay smaller than the one before.
        EXPECT_GE(d, before) << c.base << " " << c.dur << " #" << i;
      } else {
        EXPECT_LE(d, Duration::zero()) << c.base << " " << c.dur << " #" << i;
      }
      before = d;
    }
  }
}

TEST(URLBackoff, ServerTroubleGrowsTheHostsDelayAnythingElseClearsIt) {
  base::clock::FakeClock clock;
  URLBackoff m(std::make_unique<util::flowcontrol::Backoff>(1s, 10s, &clock));
  const Url u = At("server:8443");
  // From a base of 1s the delay doubles with each failure to 2s and 4s, and 429 counts the same as
  // a code of 500 or more.
  EXPECT_EQ(After(m, u, 1, false, 500), 1s);
  EXPECT_EQ(After(m, u, 1, false, 503), 2s);
  EXPECT_EQ(After(m, u, 1, false, 429), 4s);
  // Same host and port, another path: one key.
  EXPECT_EQ(m.CalculateBackoff(At("server:8443", "/apis/apps/v1beta1")), 4s);
  // Another port of the same host is another key.
  EXPECT_EQ(m.CalculateBackoff(At("server:6443")), 0s);

  struct Clear {
    bool failed;
    int code;
  };
  // 499 is the highest code that clears and 500 the lowest that grows. Two failures come first in
  // each round, so that there is a delay to clear.
  for (Clear c : {Clear{false, 404}, Clear{false, 200}, Clear{true, 0}, Clear{false, 499}}) {
    (void)After(m, u, 2, false, 500);
    EXPECT_GT(m.CalculateBackoff(u), 0s);
    EXPECT_EQ(After(m, u, 1, c.failed, c.code), 0s) << c.code << " failed " << c.failed;
  }
}

// An answer that clears the delay is logged with its code and error; server
// trouble is not.
TEST(URLBackoff, ErrorsThatClearTheDelayAreLogged) {
  const int before = base::Verbosity();
  // The message is logged at level 4, so the level is raised for the test and put back afterwards
  // because it is shared by the whole process.
  base::SetVerbosity(4);
  base::testing::LogCapture log;
  base::clock::FakeClock clock;
  URLBackoff m(std::make_unique<util::flowcontrol::Backoff>(1s, 10s, &clock));
  const Url u = At("server:8443");
  (void)After(m, u, 1, false, 404);
  (void)After(m, u, 1, true, 0);
  (void)After(m, u, 1, false, 503);
  (void)After(m, u, 1, false, 200);
  base::SetVerbosity(before);
  std::vector<std::string> lines;
  // Lines from other code at this level may be in the capture too, so only those with the
  // message's prefix are compared.
  for (const auto& l : log.Lines()) {
    if (l.starts_with("Client is returning errors")) lines.push_back(l);
  }
  // The 503 returns before the logging step and the 200 is no error, which leaves two lines from
  // four outcomes.
  EXPECT_EQ(lines, (std::vector<std::string>{"Client is returning errors: code 404, error <nil>",
                                             "Client is returning errors: code 0, error connection refused"}));
}

TEST(URLBackoff, DisabledGivesNoDelayWhateverTheAnswers) {
  base::clock::FakeClock clock;
  URLBackoff m(std::make_unique<util::flowcontrol::Backoff>(1s, 10s, &clock));
  const Url u = At("server:8443");
  // Three failures from a base of 1s give 1s, 2s and then 4s.
  EXPECT_EQ(After(m, u, 3, false, 500), 4s);
  m.Disable();
  // The delay gathered before Disable is gone at once; the next check shows that new failures do
  // not bring one back.
  EXPECT_EQ(m.CalculateBackoff(u), 0s);
  EXPECT_EQ(After(m, u, 5, false, 503), 0s);
}

// Without a strategy the waits a server asks for still happen.
TEST(NoBackoff, NoDelayButSleepsWhatItIsGiven) {
  base::clock::FakeClock clock;
  NoBackoff m(&clock);
  const Url u = At("server:8443");
  EXPECT_EQ(After(m, u, 4, false, 500), 0s);
  const auto t0 = clock.Now();
  // Sleep blocks until the fake clock moves, so it runs on its own thread. Waiting for one waiter
  // before the step matters: if time moved first, the sleep would start from the later time and
  // the join would hang.
  std::thread sleeper([&] { m.Sleep(3s); });
  clock.BlockUntilWaiters(1);
  clock.Step(3s);
  sleeper.join();
  EXPECT_EQ(clock.Now() - t0, 3s);
  m.Sleep(0s);  // returns at once: no waiter armed
  EXPECT_EQ(clock.Waiters(), 0u);
}

}  // namespace
}  // namespace unicorv::client::rest
