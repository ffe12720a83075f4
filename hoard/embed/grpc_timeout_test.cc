#include "hoard/embed/grpc_timeout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>

namespace unicorv::hoard::embed {
namespace {

using std::chrono::nanoseconds;

// Both ways of serving a call read the header through these two: a call
// served in the process and a relayed one get the same deadline, or none.
TEST(GRPCTimeoutTest, LegalValuesNeverWrapAndFarOnesAreNoDeadline) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string value;
    std::optional<int64_t> ns;  // nullopt: malformed
    bool deadline;
  };
  const Case cases[] = {
      {"1n", 1, true},
      {"5S", int64_t{5'000'000'000}, true},
      {"99999999n", 99'999'999, true},
      {"8760H", int64_t{8760} * 3600 * 1'000'000'000, true},  // a year: still one
      {"8761H", int64_t{8761} * 3600 * 1'000'000'000, false},
      {"2562047H", int64_t{2562047} * 3600 * 1'000'000'000, false},  // the last that fits
      {"2562048H", kMax, false},
      {"99999999H", kMax, false},
      {"99999999M", int64_t{99'999'999} * 60 * 1'000'000'000, false},  // fits
      {"99999999S", int64_t{99'999'999} * 1'000'000'000, false},
      {"99999999m", int64_t{99'999'999} * 1'000'000, true},
      {"00000001H", int64_t{3600} * 1'000'000'000, true},
      {"0S", 0, true},
      {"123456789S", std::nullopt, false},  // nine digits
      {"S", std::nullopt, false},
      {"-1S", std::nullopt, false},
      {"10x", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    std::optional<nanoseconds> t = ParseGRPCTimeout(c.value);
    ASSERT_EQ(t.has_value(), c.ns.has_value()) << c.value;
    if (!t) continue;
    EXPECT_EQ(t->count(), *c.ns) << c.value;
    EXPECT_GE(t->count(), 0) << c.value;
    EXPECT_EQ(TimeoutBounds(*t), c.deadline) << c.value;
  }
}

}  // namespace
}  // namespace unicorv::hoard::embed
