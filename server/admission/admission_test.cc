/*
 * Exercises admission chains, the readiness wait of a handler, the wording of forbidden errors and
 * the order of plugin initializers. The fakes build on each other: one counts calls and answers a
 * fixed error, the next also counts what it holds between admission and revert, and the last puts
 * its decision off until the test runs it. The chain tests compare these counts with the error the
 * chain returns, so they show both which plugins were asked and which were given back. Time comes
 * from a stepped fake clock where a test measures a wait, and posted work runs only when the test
 * drains its queue.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <vector>
#include <thread>

#include "base/clock/clock.h"
#include "machinery/api/errors/errors.h"
#include "pkg/api/types.h"
#include "server/admission/attributes.h"
#include "server/admission/chain.h"
#include "server/admission/errors.h"
#include "server/admission/handler.h"

namespace unicorv::server::admission {
namespace {

namespace apierrors = machinery::api::errors;
namespace runtime = machinery::runtime;

// A plugin that records its calls and answers a fixed error.
class FakePlugin : public Interface {
 public:
  FakePlugin(std::initializer_list<Operation> ops, std::string reject) : handler_(ops), reject_(std::move(reject)) {}
  // An empty reject text admits, as a default Error tests false; other text becomes the error's
  // text. The call is counted either way, so a count of zero proves that the plugin was not asked.
  Error Admit(const request::Context&, const Attributes&) override {
    ++calls;
    return reject_.empty() ? Error() : Error(base::InvalidArgument(reject_));
  }
  bool Handles(Operation op) const override { return handler_.Handles(op); }
  int calls = 0;

 private:
  Handler handler_;
  std::string reject_;
};

// Attributes of an operation on the pod "web" in "team". Without `obj` the object is null, which
// is enough for the chain tests because the fakes never look at it.
AttributesRecord Attrs(Operation op, runtime::ObjectPtr obj = nullptr) {
  return AttributesRecord({"", "v1", "Pod"}, "team", "web", {"", "v1", "pods"}, "", op, std::move(obj), nullptr,
                          nullptr);
}

// Keeps a count of what it holds: +1 per admission, -1 per revert.
class Holder : public FakePlugin, public Reverter {
 public:
  using FakePlugin::FakePlugin;
  // There is no floor at zero: a revert without a matching admission leaves -1, so the checks for
  // 0 catch a needless revert as well as a missing one.
  void Revert(const request::Context&, const Attributes&) override { --held; }
  Error Admit(const request::Context& ctx, const Attributes& a) override {
    Error err = FakePlugin::Admit(ctx, a);
    if (!err) ++held;
    return err;
  }
  int held = 0;
};

TEST(ChainTest, ARefusalGivesBackWhatEarlierPluginsTook) {
  auto first = std::make_shared<Holder>(std::initializer_list<Operation>{Operation::kCreate}, "");
  auto skipped = std::make_shared<Holder>(std::initializer_list<Operation>{Operation::kUpdate}, "");
  auto refuses = std::make_shared<Holder>(std::initializer_list<Operation>{Operation::kCreate}, "no");
  auto after = std::make_shared<Holder>(std::initializer_list<Operation>{Operation::kCreate}, "");
  // `first` goes from 0 to 1 and back to 0 once `refuses` answers "no". `skipped` does not handle
  // CREATE and `after` comes behind the refusal, so reverting either would show as -1.
  ChainHandler refused({first, skipped, refuses, after});
  EXPECT_EQ(refused.Admit(request::Context(), Attrs(Operation::kCreate)).Text(), "no");
  EXPECT_EQ(first->held, 0);
  EXPECT_EQ(skipped->held, 0);
  EXPECT_EQ(refuses->held, 0) << "the refusing plugin took nothing and gives nothing back";
  EXPECT_EQ(after->held, 0);

  // Admitted, then the write fails: the handler reverts the whole chain.
  ChainHandler admitted({first, skipped, after});
  // The holders are reused, so the counts of 1 below rely on the refused request having left them
  // at 0.
  ASSERT_FALSE(admitted.Admit(request::Context(), Attrs(Operation::kCreate)));
  EXPECT_EQ(first->held, 1);
  EXPECT_EQ(after->held, 1);
  RevertAdmission(&admitted, request::Context(), Attrs(Operation::kCreate));
  EXPECT_EQ(first->held, 0);
  EXPECT_EQ(after->held, 0);
  EXPECT_EQ(skipped->held, 0);
}

TEST(ChainTest, FirstRejectionWinsAndSkipsDecliners) {
  // Its text would be the chain's answer if the chain asked plugins without checking Handles
  // first.
  auto declines = std::make_shared<FakePlugin>(std::initializer_list<Operation>{Operation::kUpdate}, "never asked");
  auto a = std::make_shared<FakePlugin>(std::initializer_list<Operation>{Operation::kCreate}, "from A");
  auto b = std::make_shared<FakePlugin>(std::initializer_list<Operation>{Operation::kCreate}, "from B");
  ChainHandler chain({declines, a, b});
  Error err = chain.Admit(request::Context(), Attrs(Operation::kCreate));
  EXPECT_EQ(err.Text(), "from A");
  EXPECT_EQ(declines->calls, 0);
  EXPECT_EQ(a->calls, 1);
  EXPECT_EQ(b->calls, 0);
  EXPECT_TRUE(chain.Handles(Operation::kCreate));
  EXPECT_FALSE(chain.Handles(Operation::kDelete));
  // Nobody handles DELETE: the chain accepts.
  EXPECT_FALSE(chain.Admit(request::Context(), Attrs(Operation::kDelete)));

  // Handling nothing and refusing nothing go together: an empty chain reports false for the
  // operation, yet admits it.
  ChainHandler empty({});
  EXPECT_FALSE(empty.Handles(Operation::kCreate));
  EXPECT_FALSE(empty.Admit(request::Context(), Attrs(Operation::kCreate)));
}

// A plugin that decides later: its answer waits until the test hands it.
class LaterHolder final : public Holder, public LaterAdmitter {
 public:
  using Holder::Holder;
  // Stores the decision instead of making it. The context, attributes and executor are captured by
  // value because `pending` runs after this call has returned; `this` is a bare pointer, so the
  // plugin must still be alive then. `calls` and `held` change only when `pending` runs Admit, and
  // the answer is posted to `then`, not passed to `done` directly.
  void AdmitLater(const request::Context& ctx, std::shared_ptr<const Attributes> a,
                  std::shared_ptr<base::Executor> then, std::function<void(Error)> done) override {
    ++later_calls;
    pending = [this, ctx, a, then, done = std::move(done)] {
      Error err = Admit(ctx, *a);
      then->Post([done, err] { done(err); });
    };
  }
  // Looks only at `only_later`, not at Handles: a plugin made for CREATE alone also says true for
  // UPDATE here. A chain therefore has to combine both answers.
  bool DecidesLater(Operation op) const override { return only_later.empty() || only_later.contains(op); }
  int later_calls = 0;
  std::function<void()> pending;
  std::set<Operation> only_later;  // empty: every operation
};

// Runs what is posted when the test says.
class QueuedExecutor final : public base::Executor {
 public:
  void Post(std::function<void()> f) override { queue.push_back(std::move(f)); }
  // Each function is moved out and erased before it runs, so it may post more work without
  // disturbing the one being run; the loop goes on until that work is done too.
  void RunAll() {
    while (!queue.empty()) {
      auto f = std::move(queue.front());
      queue.erase(queue.begin());
      f();
    }
  }
  std::vector<std::function<void()>> queue;
};

// One refusal text per plugin drives each case. In the last one `before` and `later` both reach 1,
// then `after` refuses with "last" and both must return to 0.
TEST(ChainTest, LaterAdmissionWaitsOnlyWhereAPluginDecidesLater) {
  using Ops = std::initializer_list<Operation>;
  struct Case {
    std::string name;
    std::string before, later, after;  // each plugin's refusal ("" admits)
    std::string want;                  // the chain's error text ("" admits)
    int later_asked, after_asked;
  };
  const Case cases[] = {
      {"all admit", "", "", "", "", 1, 1},
      {"a plugin before refuses: the later one is never asked", "no", "", "", "no", 0, 0},
      {"the later plugin refuses: what came before is given back", "", "hook says no", "", "hook says no", 1, 0},
      {"a plugin after refuses: the later one's share is given back too", "", "", "last", "last", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = std::make_shared<Holder>(Ops{Operation::kCreate}, c.before);
    auto later = std::make_shared<LaterHolder>(Ops{Operation::kCreate}, c.later);
    auto after = std::make_shared<Holder>(Ops{Operation::kCreate}, c.after);
    auto chain = std::make_shared<ChainHandler>(std::vector<InterfacePtr>{before, later, after});
    auto then = std::make_shared<QueuedExecutor>();
    std::optional<Error> got;
    chain->AdmitLater(request::Context(), std::make_shared<AttributesRecord>(Attrs(Operation::kCreate)), then,
                      [&](Error err) { got = std::move(err); });
    EXPECT_EQ(later->later_calls, c.later_asked);
    EXPECT_EQ(later->calls, 0) << "the later plugin is never asked to decide on this thread";
    // When `before` refuses, nothing is pending and the executor is never run, so `got` must
    // already have been filled during AdmitLater itself.
    if (later->pending) {
      EXPECT_FALSE(got.has_value()) << "the chain waits for the later plugin";
      EXPECT_EQ(after->calls, 0);
      // Taken out: the call holds the chain's continuation, which holds
      // the plugin.
      auto pending = std::move(later->pending);
      // A moved-from std::function has an unspecified value; the reset makes sure that the member
      // no longer holds the call.
      later->pending = nullptr;
      pending();
      // `pending` only queued the answer. Draining the queue hands it to the chain, which then
      // goes on to `after` or gives back what was taken.
      then->RunAll();
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Text(), c.want);
    EXPECT_EQ(after->calls, c.after_asked);
    // All or nothing: an admitted request leaves one share with each of the three plugins, a
    // refused one leaves none.
    const int kept = c.want.empty() ? 1 : 0;
    EXPECT_EQ(before->held, kept);
    EXPECT_EQ(later->held, kept);
    EXPECT_EQ(after->held, kept);
  }
}

// A chain decides an operation later only where a plugin that handles it
// does (itself, or in a chain within).
TEST(ChainTest, DecidesLaterWhereAHandlingPluginDoes) {
  using Ops = std::initializer_list<Operation>;
  auto now = std::make_shared<Holder>(Ops{Operation::kCreate, Operation::kUpdate}, "");
  auto later_creates = std::make_shared<LaterHolder>(Ops{Operation::kCreate}, "");
  auto later_updates = std::make_shared<LaterHolder>(Ops{Operation::kUpdate}, "");
  auto both_creates_later = std::make_shared<LaterHolder>(Ops{Operation::kCreate, Operation::kUpdate}, "");
  // Handles both operations but puts off only creates, which separates "handles it" from "decides
  // it later".
  both_creates_later->only_later = {Operation::kCreate};
  struct Case {
    std::string name;
    std::vector<InterfacePtr> plugins;
    bool create, update;
  };
  const Case cases[] = {
      {"none", {}, false, false},
      {"plugins that decide at once", {now}, false, false},
      {"a later plugin of creates", {now, later_creates}, true, false},
      {"within a chain", {now, std::make_shared<ChainHandler>(std::vector<InterfacePtr>{later_updates})}, false, true},
      {"a plugin of both that decides only creates later", {now, both_creates_later}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChainHandler chain(c.plugins);
    EXPECT_EQ(chain.DecidesLater(Operation::kCreate), c.create);
    EXPECT_EQ(chain.DecidesLater(Operation::kUpdate), c.update);
  }
  // Asked later of an operation it decides at once, the plugin decides it
  // on the calling thread.
  auto chain = std::make_shared<ChainHandler>(std::vector<InterfacePtr>{both_creates_later});
  // The executor passed below is never run, so a filled `got` shows that the answer did not go
  // through it.
  std::optional<Error> got;
  chain->AdmitLater(request::Context(), std::make_shared<AttributesRecord>(Attrs(Operation::kUpdate)),
                    std::make_shared<QueuedExecutor>(), [&](Error err) { got = std::move(err); });
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  EXPECT_EQ(both_creates_later->later_calls, 0);
  EXPECT_EQ(both_creates_later->calls, 1);
}

TEST(HandlerTest, WaitForReady) {
  // Declared before the handler, which gets a pointer to it, so the clock is destroyed after the
  // handler.
  base::clock::FakeClock clock;
  Handler h({Operation::kCreate}, &clock);
  EXPECT_TRUE(h.WaitForReady(request::Context()));  // no function: no wait, no clock

  // Turns true after 250 ms: seen at the 300 ms poll.
  std::atomic<bool> ready{false};
  h.SetReadyFunc([&] { return ready.load(); });
  auto start = clock.SteadyNow();
  // Each step waits until a poll is sleeping on the clock; a step taken earlier would pass before
  // the sleep began and not count towards it. Three steps of 100 ms give the 300 ms checked below.
  std::jthread mover([&] {
    for (int i = 0; i < 3; ++i) {
      clock.BlockUntilWaiters(1);
      if (i == 2) ready = true;  // lands between the 200 and 300 ms polls
      clock.Step(kReadyPollInterval);
    }
  });
  EXPECT_TRUE(h.WaitForReady(request::Context()));
  mover.join();
  EXPECT_EQ(clock.SteadyNow() - start, std::chrono::milliseconds(300));

  // Never ready: false after 10 s.
  ready = false;
  start = clock.SteadyNow();
  std::atomic<bool> done{false};
  // Steps for as long as the wait lasts. `done` is read again after blocking, because the waiter
  // that ends the block may be the one added only to wake this thread.
  std::jthread stepper([&] {
    while (!done) {
      clock.BlockUntilWaiters(1);
      if (!done) clock.Step(kReadyPollInterval);
    }
  });
  EXPECT_FALSE(h.WaitForReady(request::Context()));
  EXPECT_EQ(clock.SteadyNow() - start, kReadyTimeout);
  // Set before the timer is added: a stepper woken with `done` still false would move the clock
  // once more.
  done = true;
  auto release = clock.AfterFunc(std::chrono::hours(1), [] {});  // wakes the stepper to see `done`
  stepper.join();
}

// The function never turns true and the context is cancelled before the wait starts, so the wait
// must answer false.
TEST(HandlerTest, WaitForReadyEndsWithTheRequest) {
  Handler h({Operation::kCreate});
  h.SetReadyFunc([] { return false; });
  auto [ctx, cancel] = request::WithCancel(request::Context());
  cancel();
  EXPECT_FALSE(h.WaitForReady(ctx));
}

TEST(NewForbiddenTest, NamesAndPassThrough) {
  Error reason(base::InvalidArgument("no way"));
  struct Case {
    const char* what;
    runtime::ObjectPtr obj;
    std::string want;
  };
  // `named` carries both names to show that Name wins over GenerateName. `bare` has neither and is
  // reported as "Unknown", although the attributes say "web": their name counts only when there is
  // no object.
  pkg::api::Pod named, generated, bare;
  named.ObjectMeta.Name = "web";
  named.ObjectMeta.GenerateName = "web-";
  generated.ObjectMeta.GenerateName = "web-";
  std::vector<Case> cases = {
      {"delete without object", nullptr, R"(pods "web" is forbidden: no way)"},
      {"object with a name", runtime::MakeObject(named), R"(pods "web" is forbidden: no way)"},
      {"generate-name only", runtime::MakeObject(generated), R"(pods "web-" is forbidden: no way)"},
      {"neither", runtime::MakeObject(bare), R"(pods "Unknown" is forbidden: no way)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Error err = NewForbidden(Attrs(Operation::kCreate, c.obj), reason);
    ASSERT_TRUE(apierrors::IsForbidden(err));
    EXPECT_EQ(apierrors::AsStatusError(err)->ErrStatus.Code, 403);
    EXPECT_EQ(err.Text(), c.want);
  }

  // The group follows the resource after a dot, "deployments.apps", while the empty group of the
  // pods above adds nothing. With a null object, the name comes from the attributes, and an empty
  // one becomes "Unknown".
  AttributesRecord grouped({"apps", "v1", "Deployment"}, "team", "web", {"apps", "v1", "deployments"}, "",
                           Operation::kDelete, nullptr, nullptr, nullptr);
  EXPECT_EQ(NewForbidden(grouped, reason).Text(), R"(deployments.apps "web" is forbidden: no way)");
  AttributesRecord unnamed({"apps", "v1", "Deployment"}, "team", "", {"apps", "v1", "deployments"}, "",
                           Operation::kDelete, nullptr, nullptr, nullptr);
  EXPECT_EQ(NewForbidden(unnamed, reason).Text(), R"(deployments.apps "Unknown" is forbidden: no way)");

  // An error that is already forbidden comes back as the same error, so passing it through twice
  // does not nest the message.
  Error already = NewForbidden(Attrs(Operation::kDelete), reason);
  EXPECT_TRUE(NewForbidden(Attrs(Operation::kDelete), already).SameAs(already));

  // An object without metadata: an internal error naming both failures.
  machinery::apis::meta::v1::Status not_an_object;
  Error internal = NewForbidden(Attrs(Operation::kCreate, runtime::MakeObject(not_an_object)), reason);
  EXPECT_TRUE(apierrors::IsInternalError(internal));
  EXPECT_NE(internal.Text().find("no way"), std::string::npos);
}

TEST(PluginInitializersTest, RunsEachInOrder) {
  struct Recorder : PluginInitializer {
    Recorder(std::vector<int>* log, int id) : log(log), id(id) {}
    void Initialize(Interface&) const override { log->push_back(id); }
    std::vector<int>* log;
    int id;
  };
  std::vector<int> log;
  // Both recorders write to one log, so running them in reverse would give {2, 1} and skipping one
  // would leave a single entry.
  PluginInitializers all({std::make_shared<Recorder>(&log, 1), std::make_shared<Recorder>(&log, 2)});
  FakePlugin p({Operation::kCreate}, "");
  all.Initialize(p);
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace unicorv::server::admission
