/*
 * Computes CRC-32C by one of two routes with equal results: the SSE4.2 instruction, or lookup
 * tables built at compile time. Update picks the route by kHw. Both routes invert the checksum on
 * entry and again on exit, which is why a finished value can be passed back in to continue it.
 */
#include "hoard/pkg/crc/crc.h"

#include <array>
#include <cstring>

namespace unicorv::hoard::pkg::crc {
namespace {

constexpr uint32_t kPoly = 0x82f63b78;

// Slicing-by-8 tables: t[0] is the plain byte table.
struct Tables {
  std::array<std::array<uint32_t, 256>, 8> t;
  constexpr Tables() : t() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? kPoly : 0);
      t[0][i] = c;
    }
    // t[s][i] is the register after byte i and s zero bytes, so each table follows from the one
    // before.
    for (uint32_t i = 0; i < 256; ++i) {
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    }
  }
};
constexpr Tables kTables;

uint32_t TableUpdate(uint32_t crc, const unsigned char* p, size_t n) {
  const auto& t = kTables.t;
  crc = ~crc;
  while (n >= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);  // little-endian hosts only (x86-64, arm64)
    std::memcpy(&hi, p + 4, 4);
    // The running value folds into the first four bytes. The byte at p has seven more behind it in
    // the block, hence t[7]; the last has none, hence t[0].
    lo ^= crc;
    crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
          t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
  return ~crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t HwUpdate(uint32_t crc, const unsigned char* p, size_t n) {
  uint64_t c = ~crc;
  // Single bytes bring p to an 8-byte boundary: five of them from an address ending in 3.
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    c = __builtin_ia32_crc32qi(static_cast<uint32_t>(c), *p++);
    --n;
  }
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = __builtin_ia32_crc32qi(static_cast<uint32_t>(c), *p++);
  return ~static_cast<uint32_t>(c);
}
const bool kHw = __builtin_cpu_supports("sse4.2");
#else
const bool kHw = false;
uint32_t HwUpdate(uint32_t crc, const unsigned char* p, size_t n) { return TableUpdate(crc, p, n); }
#endif

}  // namespace

uint32_t Update(uint32_t crc, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  return kHw ? HwUpdate(crc, p, n) : TableUpdate(crc, p, n);
}

uint32_t UpdateTableForTest(uint32_t crc, const void* data, size_t n) {
  return TableUpdate(crc, static_cast<const unsigned char*>(data), n);
}

bool HardwareAccelerated() { return kHw; }

void Digest::Sum(std::string* out) const {
  out->push_back(static_cast<char>(crc_ >> 24));
  out->push_back(static_cast<char>(crc_ >> 16));
  out->push_back(static_cast<char>(crc_ >> 8));
  out->push_back(static_cast<char>(crc_));
}

}  // namespace unicorv::hoard::pkg::crc
