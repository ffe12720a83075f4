/*
 * Tests panic reporting, error handling, the backoff and stack text. Tests on the RuntimeTest
 * fixture swap the process-wide handlers for recorders and read what was recorded; the plain tests
 * use the default handlers or need none. Handlers and the crash switch are global, so a test that
 * changes them has to put them back.
 */
#include "machinery/util/runtime/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "base/clock/clock.h"
#include "base/testing/log_capture.h"

namespace unicorv::machinery::util::runtime {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Replaces the process-wide panic handlers for one test.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_panic_ = PanicHandlers();
    saved_error_ = ErrorHandlers();
    // The handlers capture this, so they must be gone from the global lists before the fixture is
    // destroyed; TearDown sees to that.
    PanicHandlers() = {[this](const Panic& p) { seen_.push_back("hook:" + p.Text()); }};
    ErrorHandlers() = {[this](const base::Status& s, const SourceLocation& where) {
      seen_.push_back("error:" + s.message());
      lines_.push_back(where.line);
    }};
  }
  void TearDown() override {
    PanicHandlers() = saved_panic_;
    ErrorHandlers() = saved_error_;
    // Restores the start-up setting even when a test stopped early at a failed assertion.
    SetCrashOnPanic(true);
  }

  std::vector<std::string> seen_;
  std::vector<unsigned> lines_;

 private:
  std::vector<PanicHandler> saved_panic_;
  std::vector<ErrorHandler> saved_error_;
};

TEST_F(RuntimeTest, NoPanicRunsNoHandler) {
  bool ran = false;
  HandleCrash([&] { ran = true; }, {[this](const Panic&) { seen_.push_back("extra"); }});
  EXPECT_TRUE(ran);
  EXPECT_TRUE(seen_.empty());
}

TEST_F(RuntimeTest, PanicRunsHooksThenExtrasAndGoesOnWhileCrashSwitchIsOn) {
  auto extra = [this](const Panic& p) { seen_.push_back("extra:" + p.Describe()); };
  try {
    HandleCrash([] { throw std::string("boom"); }, {extra});
    // Reached if HandleCrash swallows the exception. The catch below takes std::string alone, so a
    // rethrow as another type would fail the test too.
    FAIL() << "the panic must go on";
  } catch (const std::string& s) {
    EXPECT_EQ(s, "boom") << "rethrown with the same value";
  }
  // The global handler comes first, then the extra one. Text() gives the bare string and
  // Describe() the quoted one.
  EXPECT_THAT(seen_, ElementsAre("hook:boom", "extra:\"boom\""));
}

TEST_F(RuntimeTest, PanicIsSwallowedWhileCrashSwitchIsOff) {
  SetCrashOnPanic(false);
  bool after = false;
  HandleCrash([&] {
    throw std::runtime_error("bad");
    after = true;
  });
  EXPECT_FALSE(after);
  EXPECT_THAT(seen_, ElementsAre("hook:bad"));
}

TEST(PanicTest, DescribesTheValueWithItsType) {
  // Throws a copy of the argument with its exact type, which is what picks the catch clause in
  // Decode.
  auto describe = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      Panic p(std::current_exception());
      return p.Describe() + " | " + p.Text();
    }
  };
  // Describe escapes the quote and the newline, while Text leaves both as they are.
  EXPECT_EQ(describe(std::string("bo\"om\n")), "\"bo\\\"om\\n\" | bo\"om\n");
  EXPECT_EQ(describe(std::runtime_error("x")), "std::runtime_error{\"x\"} | x");
  EXPECT_EQ(describe(42), "int(42) | 42");
  struct Odd {};
  EXPECT_EQ(describe(Odd{}), "unknown panic | unknown panic");
}

TEST(RecoverFromPanicTest, TurnsThePanicIntoAnError) {
  base::Status err;
  RecoverFromPanic(&err, [] { throw std::string("boom"); });
  EXPECT_THAT(err.message(), StartsWith("recovered from panic \"boom\". (err=<nil>) Call stack:\n"));

  // An error set before the panic is kept inside the new message.
  base::Status set = base::InvalidArgument("earlier");
  RecoverFromPanic(&set, [] { throw std::runtime_error("late"); });
  EXPECT_THAT(set.message(), HasSubstr("(err=earlier)"));

  base::Status untouched = base::NotFound("kept");
  RecoverFromPanic(&untouched, [] {});
  EXPECT_EQ(untouched, base::NotFound("kept"));
}

TEST_F(RuntimeTest, HandleErrorIgnoresOkAndNamesTheCallersLine) {
  HandleError(base::OkStatus());
  EXPECT_TRUE(seen_.empty());
  // HandleError takes its line number at the call site, so the call must stay directly below this
  // line.
  unsigned line = __LINE__ + 1;
  HandleError(base::Internal("lost"));
  EXPECT_THAT(seen_, ElementsAre("error:lost"));
  EXPECT_THAT(lines_, ElementsAre(line));
}

// The clock and the sleep are fakes, so the waits are exact and take no real time. The constructor
// records 1 h as the last error; 400 us later the first call waits 1000 - 400 = 600 us, and the
// next one finds no time gone and waits the full 1 ms.
TEST(RudimentaryErrorBackoffTest, HoldsCallersBackToOnePerPeriod) {
  using namespace std::chrono;
  system_clock::time_point now{hours(1)};
  std::vector<nanoseconds> slept;
  RudimentaryErrorBackoff b(
      milliseconds(1), [&] { return now; },
      [&](nanoseconds d) {
        slept.push_back(d);
        // Sleeping has to move the fake clock, because OnError reads it again afterwards to record
        // when the caller passed.
        now += d;
      });
  now += microseconds(400);
  b.OnError();  // the first error right after start-up waits out the millisecond
  b.OnError();  // back to back: a whole millisecond
  now += milliseconds(5);
  b.OnError();  // long after the last one: no wait
  EXPECT_THAT(slept, ElementsAre(microseconds(600), milliseconds(1)));
}

// Not on the fixture, so LogError and the process-wide backoff are in place as they are by
// default.
TEST(DefaultHandlersTest, LogTheTextAtTheCallerAndRateLimit) {
  base::testing::LogCapture log;
  const auto start = base::clock::RealClock::Get().Now();
  // The two calls below must stay on adjacent lines: the checks expect the first at line and the
  // second at line + 1.
  unsigned line = __LINE__ + 1;
  HandleError(base::Internal("logged"));
  HandleError(base::Unavailable("logged again"));
  // The second error passes a whole period after the first one did.
  EXPECT_GE(base::clock::RealClock::Get().Now() - start, std::chrono::milliseconds(1));
  const std::string at = std::string(__FILE__) + ":" + std::to_string(line) + "] ";
  EXPECT_TRUE(log.Has(at + "logged")) << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(log.Has(std::string(__FILE__) + ":" + std::to_string(line + 1) + "] logged again"))
      << ::testing::PrintToString(log.Lines());

  // With the switch on, the thrown status would leave HandleCrash and fail the test, so it is off
  // for this one call.
  SetCrashOnPanic(false);
  HandleCrash([] { throw base::Internal("boom"); });
  SetCrashOnPanic(true);
  auto lines = log.Lines();
  auto panic = std::find_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("Observed a panic: "); });
  ASSERT_NE(panic, lines.end()) << ::testing::PrintToString(lines);
  EXPECT_THAT(*panic, StartsWith("Observed a panic: base::Status{\"boom\"} (boom)\n"));
}

// GetCaller names the second frame above itself: NamedByGetCaller is the first and OuterCaller the
// second. Both stay out of line so that each has a frame of its own.
__attribute__((noinline)) std::string NamedByGetCaller() { return GetCaller(); }
__attribute__((noinline)) std::string OuterCaller() {
  std::string s = NamedByGetCaller();
  asm volatile("");  // keeps this frame from becoming a tail call
  return s;
}

TEST(GetCallerTest, NamesTheCallersCaller) {
  EXPECT_THAT(OuterCaller(), HasSubstr("OuterCaller"));
}

TEST(CallStackTest, GivesFileAndLinePerFrame) {
  std::string stack = CallStack();
  EXPECT_THAT(stack, HasSubstr("runtime_test.cc:"));
}

// A separate frame for the stack to be taken under; it has returned by the time the words are
// made.
__attribute__((noinline)) SavedStack TakenHere() { return SavedStack::Take(); }

// Words are put to a saved stack later, on another thread; it still names
// where it was taken and the frames it was taken under.
TEST(CallStackTest, ASavedStackNamesWhereItWasTaken) {
  SavedStack saved = TakenHere();
  std::string words;
  // The join makes words complete before it is read below.
  std::thread([&] { words = saved.String(); }).join();
  EXPECT_THAT(words, HasSubstr("runtime_test.cc:"));
  // A default-built SavedStack holds no addresses and gives empty text.
  EXPECT_EQ(SavedStack().String(), "");
}

}  // namespace
}  // namespace unicorv::machinery::util::runtime
