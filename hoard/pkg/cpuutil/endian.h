// The machine's native byte order, for decoding kernel structures that are
// laid out in it (route netlink headers and attributes).
#pragma once

#include <cstdint>
#include <cstring>

namespace unicorv::hoard::pkg::cpuutil {

enum class ByteOrder { kLittleEndian, kBigEndian };

// Detected once: 1 stored in a machine word, its lowest-addressed byte read.
ByteOrder NativeByteOrder();

// Native-order reads from unaligned bytes.
uint16_t Native16(const uint8_t* p);
uint32_t Native32(const uint8_t* p);

}  // namespace unicorv::hoard::pkg::cpuutil
