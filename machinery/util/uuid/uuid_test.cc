/*
 * Checks that generated identifiers have the canonical version 1 form and stay distinct, both in
 * sequence and across threads.
 */
#include "machinery/util/uuid/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace unicorv::machinery::util::uuid {
namespace {

TEST(UUIDTest, CanonicalTimeBasedForm) {
  static const std::regex kForm("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string a = NewUUID(), b = NewUUID();
  EXPECT_NE(a, b);
  for (const std::string& u : {a, b}) {
    EXPECT_TRUE(std::regex_match(u, kForm)) << u;
    EXPECT_EQ(u.size(), 36u);
  }
}

TEST(UUIDTest, ConcurrentCallersNeverShareAValue) {
  std::vector<std::vector<std::string>> got(4);
  {
    // Each thread fills its own vector, so the results need no lock. The inner scope matters:
    // jthread joins on destruction, so all vectors are complete before they are read.
    std::vector<std::jthread> threads;
    for (auto& out : got) {
      threads.emplace_back([&out] {
        for (int i = 0; i < 2000; ++i) out.push_back(NewUUID());
      });
    }
  }
  std::set<std::string> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 8000u);
}

}  // namespace
}  // namespace unicorv::machinery::util::uuid
