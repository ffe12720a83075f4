/*
 * Finds the host's byte order once and assembles 16- and 32-bit values from single bytes to match
 * it, so the source needs no alignment.
 */
#include "hoard/pkg/cpuutil/endian.h"

namespace unicorv::hoard::pkg::cpuutil {
namespace {

ByteOrder Detect() {
  unsigned int word = 1;
  unsigned char first;
  std::memcpy(&first, &word, 1);
  return first == 0 ? ByteOrder::kBigEndian : ByteOrder::kLittleEndian;
}

}  // namespace

ByteOrder NativeByteOrder() {
  static const ByteOrder order = Detect();
  return order;
}

uint16_t Native16(const uint8_t* p) {
  if (NativeByteOrder() == ByteOrder::kLittleEndian) return uint16_t(p[0] | (p[1] << 8));
  return uint16_t((p[0] << 8) | p[1]);
}

uint32_t Native32(const uint8_t* p) {
  if (NativeByteOrder() == ByteOrder::kLittleEndian) {
    // Widening before the shift matters: a byte of 0x80 or more shifted by 24 as an int would
    // reach the sign bit.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
  }
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace unicorv::hoard::pkg::cpuutil
