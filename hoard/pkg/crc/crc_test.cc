/*
 * Checks the checksum against known values, across splits of the input and between the table and
 * hardware routes. On a machine without the instruction both routes are the table code, so the
 * comparison then proves nothing about the other one.
 */
#include "hoard/pkg/crc/crc.h"

#include <gtest/gtest.h>

#include <random>

namespace unicorv::hoard::pkg::crc {
namespace {

TEST(CrcTest, KnownValues) {
  struct Case {
    std::string in;
    uint32_t want;
  } cases[] = {
      {"", 0},
      {"a", 0xc1d04330},
      {"123456789", 0xe3069283},
      {std::string(32, '\0'), 0x8a9136aa},
      {std::string(32, '\xff'), 0x62a8ab43},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value(c.in), c.want) << c.in.size();
    EXPECT_EQ(UpdateTableForTest(0, c.in.data(), c.in.size()), c.want);
  }
}

TEST(CrcTest, ContinuesAcrossSplitsAndMatchesTheTable) {
  // A fixed seed keeps the data the same from run to run.
  std::mt19937 rng(7);
  std::string data(1000, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  uint32_t whole = Value(data);
  for (size_t cut : {0, 1, 7, 8, 9, 500, 999, 1000}) {
    EXPECT_EQ(Update(Update(0, data.substr(0, cut)), data.substr(cut)), whole) << cut;
  }
  // Unaligned starts and odd lengths take every path of the fast form.
  for (size_t off = 0; off < 9; ++off) {
    for (size_t n : {0, 3, 8, 17, 64, 100}) {
      EXPECT_EQ(Update(0x1234, data.data() + off, n), UpdateTableForTest(0x1234, data.data() + off, n));
    }
  }
}

TEST(CrcTest, Digest) {
  // Starts from the checksum of "1234", so adding "56789" must give the known value of
  // "123456789".
  Digest d(Value("1234"));
  d.Write("56789");
  EXPECT_EQ(d.Sum32(), 0xe3069283u);
  // The "x" already there must survive, since Sum appends.
  std::string out = "x";
  d.Sum(&out);
  EXPECT_EQ(out, std::string("x\xe3\x06\x92\x83", 5));
  d.Reset();
  EXPECT_EQ(d.Sum32(), 0u);
}

}  // namespace
}  // namespace unicorv::hoard::pkg::crc
