/*
 * Drives the managers through their pollers with a scripted lister, so that a test decides the
 * outcome of each read. Three poller tests call Sync by hand on a stepping clock and need no
 * second thread, while the background test uses a fake clock and waits until the loop sleeps. The
 * merge test calls its function directly, with no poller.
 */
#include "server/admission/configuration/managers.h"

#include <gtest/gtest.h>

#include <deque>

#include "machinery/api/errors/errors.h"
#include "server/admission/testing/stepping_clock.h"

namespace unicorv::server::admission::configuration {
namespace {

namespace apierrors = machinery::api::errors;
using namespace std::chrono_literals;
using HookList = admissionregistration::ExternalAdmissionHookConfigurationList;

using ::unicorv::server::admission::testing::SteppingClock;

// Answers scripted reads: a list of hook names, or an error.
struct ScriptedLister : ExternalAdmissionHookConfigurationLister {
  // Once the script runs out, reads succeed with an empty list rather than fail. Tests use this
  // for a recovery without scripting it.
  Configured<HookList> List(const machinery::apis::meta::v1::ListOptions&) override {
    if (script.empty()) return {std::make_shared<HookList>(), {}};
    auto next = script.front();
    script.pop_front();
    return next;
  }
  std::deque<Configured<HookList>> script;
};

// Each inner list becomes one configuration object: {{"a", "b"}, {"a"}} gives two objects with
// three hooks in all.
Configured<HookList> Hooks(std::vector<std::vector<std::string>> objects) {
  auto list = std::make_shared<HookList>();
  for (const auto& names : objects) {
    auto& c = list->Items.emplace_back();
    for (const auto& n : names) c.ExternalAdmissionHooks.emplace_back().Name = n;
  }
  return {list, {}};
}
Configured<HookList> Fails(Error e) { return {nullptr, std::move(e)}; }

// Dereferences the configuration, so it suits only a read that succeeded.
std::vector<std::string> Names(const Configured<admissionregistration::ExternalAdmissionHookConfiguration>& c) {
  std::vector<std::string> out;
  for (const auto& h : c.config->ExternalAdmissionHooks) out.push_back(h.Name);
  return out;
}

TEST(PollerTest, StartUpWaitsThenAnswersAtOnce) {
  SteppingClock clock;
  auto lister = std::make_shared<ScriptedLister>();
  ExternalAdmissionHookConfigurationManager m(lister, {.clock = &clock});
  auto start = clock.SteadyNow();
  auto got = m.ExternalAdmissionHooks();
  EXPECT_TRUE(base::Is(*got.err.status(), kErrNotReady));
  // Five tries have four gaps, so 4s means one second per interval. The test does not step the
  // clock here: the waits themselves move it.
  EXPECT_EQ(clock.SteadyNow() - start, 4s);  // five tries one interval apart
  clock.Step(2s);                           // the grace period is over
  start = clock.SteadyNow();
  got = m.ExternalAdmissionHooks();
  EXPECT_TRUE(base::Is(*got.err.status(), kErrNotReady));
  EXPECT_EQ(clock.SteadyNow(), start);  // no more waiting

  m.poller().Sync();  // an empty list is a good read
  got = m.ExternalAdmissionHooks();
  ASSERT_FALSE(got.err);
  EXPECT_TRUE(got.config->ExternalAdmissionHooks.empty());
}

TEST(PollerTest, OutagesAreHiddenUntilFiveFailures) {
  SteppingClock clock;
  auto lister = std::make_shared<ScriptedLister>();
  ExternalAdmissionHookConfigurationManager m(lister, {.clock = &clock});
  // The first Sync takes the good list and the next five take "read 1" to "read 5". The seventh
  // finds the script empty and so succeeds.
  lister->script = {Hooks({{"a", "b"}, {"a"}})};
  for (int i = 1; i <= 5; ++i) lister->script.push_back(Fails(Error(base::Unavailable("read " + std::to_string(i)))));
  m.poller().Sync();
  EXPECT_EQ(Names(m.ExternalAdmissionHooks()), (std::vector<std::string>{"a", "b", "a"}));  // duplicates kept
  // Four failures in a row still leave the last good list in place; the fifth, below, replaces it
  // with an error.
  for (int i = 0; i < 4; ++i) m.poller().Sync();
  EXPECT_EQ(Names(m.ExternalAdmissionHooks()), (std::vector<std::string>{"a", "b", "a"}));
  m.poller().Sync();
  auto got = m.ExternalAdmissionHooks();
  EXPECT_FALSE(got.config);
  // The error shown is that of the latest read, not of the first failure.
  EXPECT_EQ(got.err.Text(), "read 5");
  m.poller().Sync();  // back to good
  EXPECT_FALSE(m.ExternalAdmissionHooks().err);
}

TEST(PollerTest, NotServedMeansDisabled) {
  SteppingClock clock;
  auto lister = std::make_shared<ScriptedLister>();
  ExternalAdmissionHookConfigurationManager m(lister, {.clock = &clock});
  // Five failures are scripted because fewer would still be covered up. The lister reports not
  // found, and the manager turns that into kErrDisabled.
  for (int i = 0; i < 5; ++i) {
    lister->script.push_back(Fails(apierrors::ToError(apierrors::NewNotFound({"admissionregistration.cvz.internal",
                                                                             "externaladmissionhookconfigurations"},
                                                                            ""))));
  }
  for (int i = 0; i < 5; ++i) m.poller().Sync();
  clock.Step(10s);
  auto got = m.ExternalAdmissionHooks();
  clock.Step(10s);  // past the grace timer armed by that call
  // Only this second answer is checked; the first call is there to arm the timer.
  got = m.ExternalAdmissionHooks();
  ASSERT_TRUE(got.err.status());
  EXPECT_TRUE(base::Is(*got.err.status(), kErrDisabled));
}

TEST(PollerTest, RunPollsInTheBackground) {
  base::clock::FakeClock clock;
  auto lister = std::make_shared<ScriptedLister>();
  lister->script = {Hooks({{"x"}})};
  ExternalAdmissionHookConfigurationManager m(lister, {.clock = &clock});
  std::stop_source stop;
  m.Run(stop.get_token());
  // Without this wait the call below could race with the first read. The clock is not moved
  // afterwards, so no second read replaces "x" with the empty list of a used-up script.
  clock.BlockUntilWaiters(1);  // the first read is done; the loop waits an interval
  auto got = m.ExternalAdmissionHooks();
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(Names(got), std::vector<std::string>{"x"});
  stop.request_stop();
}

TEST(MergeTest, InitializersByNameThenListOrder) {
  admissionregistration::InitializerConfigurationList list;
  // Each object gets one initializer whose name tells where it came from, so the merged order
  // shows how the objects were sorted.
  auto add = [&](std::string name, std::string init) {
    auto& c = list.Items.emplace_back();
    c.ObjectMeta.Name = std::move(name);
    c.Initializers.emplace_back().Name = std::move(init);
  };
  add("b", "from-b");
  add("a", "from-first-a");
  add("a", "from-second-a");
  // The first byte is 0xc3, or 195, against 98 for "b". Compared as signed characters it would be
  // negative and sort first.
  add("\xc3\xa9", "from-e-acute");  // bytes above 0x7f sort after ASCII
  add("B", "from-upper-b");          // upper case before lower case
  auto merged = MergeInitializerConfigurations(list);
  std::vector<std::string> names;
  for (const auto& i : merged.Initializers) names.push_back(i.Name);
  // The two objects named "a" keep their list order, which a sort that is not stable would not
  // guarantee.
  EXPECT_EQ(names, (std::vector<std::string>{"from-upper-b", "from-first-a", "from-second-a", "from-b",
                                             "from-e-acute"}));
  EXPECT_TRUE(merged.ObjectMeta.Name.empty());
}

}  // namespace
}  // namespace unicorv::server::admission::configuration
