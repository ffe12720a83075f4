#include "pkg/client/retry/retry.h"

#include <gtest/gtest.h>

#include <thread>

#include "machinery/api/errors/errors.h"

namespace unicorv::pkg::client::retry {
namespace {

namespace apierrors = ::unicorv::machinery::api::errors;
using namespace std::chrono_literals;

Error Conflict(int n = 0) {
  return Error(apierrors::NewConflict({"extensions", "replicasets"}, "web",
                                      Error(base::Internal("changed before try " + std::to_string(n)))));
}

// Runs RetryOnConflict on a fake clock, stepping it whenever the retry
// sleeps, and answers how many calls were made and how long it waited.
struct Outcome {
  Error err;
  int calls = 0;
  base::clock::Duration waited{};
};
Outcome Drive(const machinery::util::wait::Backoff& b, std::function<Error(int)> fn) {
  base::clock::FakeClock clock;
  auto start = clock.Now();
  Outcome o;
  std::atomic<bool> done{false};
  std::thread t([&] {
    o.err = RetryOnConflict(b, [&] { return fn(++o.calls); }, clock);
    done = true;
  });
  while (!done) {
    if (clock.Waiters() > 0) {
      clock.Step(1ms);
    } else {
      std::this_thread::yield();
    }
  }
  t.join();
  o.waited = clock.Now() - start;
  return o;
}

TEST(RetryOnConflict, RetriesOnlyConflicts) {
  auto succeeds_third = Drive(kDefaultRetry, [](int n) { return n < 3 ? Conflict(n) : Error(); });
  EXPECT_FALSE(succeeds_third.err);
  EXPECT_EQ(succeeds_third.calls, 3);

  auto not_found = Drive(kDefaultRetry, [](int) { return Error(apierrors::NewNotFound({"", "pods"}, "p")); });
  EXPECT_TRUE(apierrors::IsNotFound(not_found.err));
  EXPECT_EQ(not_found.calls, 1);

  // Always conflicting: four tries, waits of 10, 50 and 250 ms (up to 10 %
  // longer), and the conflict itself comes back, not a time-out.
  auto always = Drive(kDefaultBackoff, [](int n) { return Conflict(n); });
  EXPECT_TRUE(apierrors::IsConflict(always.err)) << always.err.Text();
  EXPECT_NE(always.err.Text().find("try 4"), std::string::npos) << "the last conflict, not an earlier one: "
                                                                   << always.err.Text();
  EXPECT_EQ(always.calls, 4);
  EXPECT_GE(always.waited, base::clock::Duration(310ms));
  EXPECT_LE(always.waited, base::clock::Duration(345ms));
}

}  // namespace
}  // namespace unicorv::pkg::client::retry
