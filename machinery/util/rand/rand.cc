/*
 * Draws numbers, permutations and strings from one generator that Global() builds once and does
 * not free. The public functions reach it under its lock; IntnLocked is the shared draw for
 * callers that already hold that lock.
 */
#include "machinery/util/rand/rand.h"

#include <chrono>
#include <mutex>
#include <random>
#include <string_view>

#include "base/clock/clock.h"
#include "base/log.h"
#include "base/mutex.h"

namespace unicorv::machinery::util::rand {
namespace {

constexpr std::string_view kAlphabet = "bcdfghjklmnpqrstvwxz0123456789";

struct Source {
  base::Mutex mu;
  std::mt19937_64 rng GUARDED_BY(mu){static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          base::clock::RealClock::Get().Now().time_since_epoch())
          .count())};
};

Source& Global() {
  static Source* s = new Source();
  return *s;
}

// Made while the process starts, so the seed is the start time.
[[maybe_unused]] const Source& source_at_start = Global();

// The distribution includes both ends, hence max - 1; max must be at least 1.
int64_t IntnLocked(Source& s, int64_t max) REQUIRES(s.mu) {
  return std::uniform_int_distribution<int64_t>(0, max - 1)(s.rng);
}

}  // namespace

int64_t Intn(int64_t max) {
  if (max <= 0) base::LogFatal("rand::Intn needs a positive bound, got {}", max);
  Source& s = Global();
  base::MutexLock lock(s.mu);
  return IntnLocked(s, max);
}

void Seed(int64_t seed) {
  Source& s = Global();
  base::MutexLock lock(s.mu);
  s.rng.seed(static_cast<uint64_t>(seed));
}

std::vector<int64_t> Perm(int64_t n) {
  std::vector<int64_t> out;
  if (n <= 0) return out;
  out.resize(static_cast<size_t>(n));
  Source& s = Global();
  base::MutexLock lock(s.mu);
  // Shuffles while filling: slot i takes the value at j, then j takes i. With j drawn as 0, 0, 1
  // the list grows as [0], [1,0], [1,2,0]. The lock is already held, so the draw must not go
  // through Intn.
  for (int64_t i = 0; i < n; ++i) {
    int64_t j = IntnLocked(s, i + 1);
    out[i] = out[j];
    out[j] = i;
  }
  return out;
}

std::string String(int64_t n) {
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  for (char& c : out) c = kAlphabet[static_cast<size_t>(Intn(kAlphabet.size()))];
  return out;
}

}  // namespace unicorv::machinery::util::rand
