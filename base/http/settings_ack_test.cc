/*
 * Builds client byte streams from hand-made HTTP/2 frames and runs them through the filter.
 * Through() cuts a stream into reads of one size, hands them in order to a single OwedSettingsAck
 * and joins what its feed gets, so a test compares the bytes and not how they were split into
 * calls. The first two tests repeat each stream at several read sizes; the last makes the feed
 * fail.
 */
#include "base/http/settings_ack.h"

#include <gtest/gtest.h>

#include <string>

namespace unicorv::base::http::internal {
namespace {

// Nine header bytes, then the payload: a 24-bit big-endian length, type, flags and four zero bytes
// for the stream id, which the filter doesn't look at.
std::string Frame(uint8_t type, uint8_t flags, const std::string& payload = "") {
  std::string f;
  f += static_cast<char>(payload.size() >> 16);
  f += static_cast<char>(payload.size() >> 8);
  f += static_cast<char>(payload.size());
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  f += std::string(4, '\0');
  return f + payload;
}

// 24 bytes, the count the filter lets by before it looks for a first frame header.
const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
const std::string kAck = Frame(0x4, 0x1);

// The client's bytes in reads of `step` bytes each; what reaches the session.
std::string Through(const std::string& in, size_t step, bool* settled = nullptr, uint32_t drop = 1) {
  OwedSettingsAck f(drop);
  std::string out;
  for (size_t i = 0; i < in.size(); i += step) {
    auto* d = reinterpret_cast<const uint8_t*>(in.data() + i);
    EXPECT_TRUE(f.Filter(d, std::min(step, in.size() - i), [&](const uint8_t* p, size_t n) {
      out.append(reinterpret_cast<const char*>(p), n);
      return true;
    }));
  }
  if (settled) *settled = f.Settled();
  return out;
}

TEST(OwedSettingsAckTest, OnlyTheFirstAckIsDroppedHoweverTheBytesAreCut) {
  const std::string settings = Frame(0x4, 0x0, std::string(6, '\x01'));
  const std::string headers = Frame(0x1, 0x5, "abcde");
  // A DATA payload that holds the bytes of an ACK is not one.
  const std::string data = Frame(0x0, 0x0, kAck + "xyz");
  struct Case {
    const char* name;
    std::string in, want;
    bool settled;
  } cases[] = {
      {"ack before the first request", kPreface + settings + kAck + headers + kAck,
       kPreface + settings + headers + kAck, true},
      {"request first, then the ack", kPreface + settings + headers + data + kAck + kAck,
       kPreface + settings + headers + data + kAck, true},
      {"an ack with a payload is not ours", kPreface + Frame(0x4, 0x1, "123456") + kAck,
       kPreface + Frame(0x4, 0x1, "123456"), true},
      {"no ack yet", kPreface + settings + headers, kPreface + settings + headers, false},
  };
  for (const auto& c : cases) {
    // Small steps cut the 9-byte headers at different places; 24 ends the first read right after
    // the preface, and 25 leaves one byte of the next header in it.
    for (size_t step : {size_t{1}, size_t{2}, size_t{5}, size_t{9}, size_t{10}, size_t{24}, size_t{25}, c.in.size()}) {
      bool settled = false;
      EXPECT_EQ(Through(c.in, step, &settled), c.want) << c.name << ", reads of " << step;
      EXPECT_EQ(settled, c.settled) << c.name << ", reads of " << step;
    }
  }
}

TEST(OwedSettingsAckTest, TheAcksNamedAreDroppedAndTheOthersGoOn) {
  const std::string settings = Frame(0x4, 0x0, std::string(6, '\x01'));
  const std::string headers = Frame(0x1, 0x5, "abcde");
  const std::string in = kPreface + settings + kAck + headers + kAck + kAck + headers + kAck;
  // With 0b10 the first ACK finds bit 0 clear and goes on, the second finds bit 1 set and is
  // dropped, and no bits remain, so the filter is settled. 0b10000 waits for a fifth ACK where
  // four come; 0 is settled from the start.
  struct Case {
    uint32_t drop;
    std::string want;
    bool settled;
  } cases[] = {
      {0b10, kPreface + settings + kAck + headers + kAck + headers + kAck, true},
      {0b101, kPreface + settings + headers + kAck + headers + kAck, true},
      {0b10000, kPreface + settings + kAck + headers + kAck + kAck + headers + kAck, false},
      {0, in, true},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{1}, size_t{4}, size_t{9}, size_t{13}, in.size()}) {
      bool settled = false;
      EXPECT_EQ(Through(in, step, &settled, c.drop), c.want) << c.drop << ", reads of " << step;
      EXPECT_EQ(settled, c.settled) << c.drop << ", reads of " << step;
    }
  }
}

TEST(OwedSettingsAckTest, AFeedThatFailsStopsIt) {
  OwedSettingsAck f;
  const std::string in = kPreface + Frame(0x1, 0x5, "abcde");
  int calls = 0;
  // The input is one run of 24 + 9 + 5 = 38 bytes, so the feed is first called by the flush at the
  // end.
  EXPECT_FALSE(f.Filter(reinterpret_cast<const uint8_t*>(in.data()), in.size(), [&](const uint8_t*, size_t) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace unicorv::base::http::internal
