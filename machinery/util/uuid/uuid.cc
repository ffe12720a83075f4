/*
 * Produces time-based UUIDs from one process-wide generator that holds the last timestamp, a
 * random sequence number and a random node. NewUUID takes the generator's lock, draws sixteen
 * bytes and formats them after releasing it. Uniqueness within the process rests on the timestamp
 * moving forward on every draw, since sequence and node are fixed once the generator is
 * constructed.
 */
#include "machinery/util/uuid/uuid.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>

#include "base/clock/clock.h"
#include "base/mutex.h"

namespace unicorv::machinery::util::uuid {
namespace {

// 100-ns intervals between 1582-10-15 and 1970-01-01.
constexpr uint64_t kGregorianOffset = 0x01B21DD213814000ULL;

using Bytes = std::array<uint8_t, 16>;

struct Generator {
  base::Mutex mu;
  std::optional<Bytes> last GUARDED_BY(mu);
  uint64_t last_time GUARDED_BY(mu) = 0;
  uint16_t clock_seq;
  std::array<uint8_t, 6> node;

  Generator() {
    std::random_device rd;
    // Fourteen random bits are kept, which leaves the top two clear for the variant bits that
    // Generate sets.
    clock_seq = static_cast<uint16_t>(rd()) & 0x3fff;
    for (auto& b : node) b = static_cast<uint8_t>(rd());
    node[0] |= 0x01;  // multicast bit: a random node, not a hardware address
  }

  Bytes Generate() REQUIRES(mu) {
    uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             base::clock::RealClock::Get().Now().time_since_epoch())
                                             .count() /
                                         100) +
                   kGregorianOffset;
    // Never repeat a timestamp, even when the clock is coarse or goes back.
    if (now <= last_time) now = last_time + 1;
    last_time = now;
    // The low part of the time comes first in the text: 0x01F0123456789ABC is written as
    // 56789abc-1234-11f0, where the leading 1 of the third group is the version.
    uint32_t time_low = static_cast<uint32_t>(now);
    uint16_t time_mid = static_cast<uint16_t>(now >> 32);
    uint16_t time_hi = static_cast<uint16_t>((now >> 48) & 0x0fff) | 0x1000;
    uint16_t seq = clock_seq | 0x8000;  // RFC 4122 variant
    Bytes b{};
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(time_low >> (24 - 8 * i));
    b[4] = static_cast<uint8_t>(time_mid >> 8);
    b[5] = static_cast<uint8_t>(time_mid);
    b[6] = static_cast<uint8_t>(time_hi >> 8);
    b[7] = static_cast<uint8_t>(time_hi);
    b[8] = static_cast<uint8_t>(seq >> 8);
    b[9] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 6; ++i) b[10 + i] = node[i];
    return b;
  }
};

// The generator is never destroyed, so identifiers can still be made while other static objects
// are being torn down.
Generator& Global() {
  static Generator* g = new Generator();
  return *g;
}

}  // namespace

std::string NewUUID() {
  Generator& g = Global();
  base::MutexLock lock(g.mu);
  Bytes b = g.Generate();
  while (g.last && *g.last == b) b = g.Generate();
  g.last = b;
  lock.Unlock();
  // 8-4-4-4-12 lower-case hex digits; every object a create makes takes one.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  size_t at = 0;
  // Skipping a position before bytes 4, 6, 8 and 10 leaves the prefilled dashes at positions 8,
  // 13, 18 and 23.
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    out[at++] = kHex[b[i] >> 4];
    out[at++] = kHex[b[i] & 0xf];
  }
  return out;
}

}  // namespace unicorv::machinery::util::uuid
