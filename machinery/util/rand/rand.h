// The process-wide pseudo-random source and random name suffixes.
//
// One generator, seeded at start with the current time in nanoseconds, guarded
// by one lock; every draw and reseed takes the lock. Not for secrets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace unicorv::machinery::util::rand {

// A uniform integer in [0, max). REQUIRES: max > 0 (the process stops
// otherwise).
int64_t Intn(int64_t max);

// Replaces the generator by one seeded with `seed`: the draws that follow
// repeat for the same seed.
void Seed(int64_t seed);

// A uniformly random permutation of 0 .. n-1; empty for n <= 0.
std::vector<int64_t> Perm(int64_t n);

// n characters from "bcdfghjklmnpqrstvwxz0123456789" (no vowels, so no words
// appear in generated names); one locked draw per character.
std::string String(int64_t n);

}  // namespace unicorv::machinery::util::rand
