// The 512-byte footer of a fixed-size virtual hard disk image, which ends
// the page blob of a blob disk.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace unicorv::pkg::cloudprovider::azure {

inline constexpr size_t kVHDFooterSize = 512;

struct Geometry {
  uint16_t cylinders = 0;
  uint8_t heads = 0, sectors = 0;
  bool operator==(const Geometry&) const = default;
};
// Cylinders, heads and sectors per track for a disk of `size` bytes.
Geometry VHDGeometry(uint64_t size);

// The footer of a fixed disk of `size` bytes made at `unix_seconds` with
// the identifier `id`; all fields big-endian.
std::string CreateVHDFooter(uint64_t size, int64_t unix_seconds, const std::array<uint8_t, 16>& id);
// The same at the current time with a random identifier.
std::string CreateVHDFooter(uint64_t size);

}  // namespace unicorv::pkg::cloudprovider::azure
