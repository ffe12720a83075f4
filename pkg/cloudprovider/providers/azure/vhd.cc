#include "pkg/cloudprovider/providers/azure/vhd.h"

#include <ctime>
#include <random>

namespace unicorv::pkg::cloudprovider::azure {
namespace {

constexpr int64_t kVHDEpoch = 946684800;  // 2000-01-01 00:00:00 UTC
constexpr char kCreator[] = "ucrv";

void Put(std::string& out, size_t at, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) out[at + i] = static_cast<char>(v & 0xff);
}

}  // namespace

Geometry VHDGeometry(uint64_t size) {
  uint64_t total = size / 512;
  if (total > 65535ull * 16 * 255) total = 65535ull * 16 * 255;
  uint64_t spt, heads, cth;
  if (total >= 65535ull * 16 * 63) {
    spt = 255;
    heads = 16;
    cth = total / spt;
  } else {
    spt = 17;
    cth = total / spt;
    heads = (cth + 1023) / 1024;
    if (heads < 4) heads = 4;
    if (cth >= heads * 1024 || heads > 16) {
      spt = 31;
      heads = 16;
      cth = total / spt;
    }
    if (cth >= heads * 1024) {
      spt = 63;
      heads = 16;
      cth = total / spt;
    }
  }
  return {static_cast<uint16_t>(cth / heads), static_cast<uint8_t>(heads), static_cast<uint8_t>(spt)};
}

std::string CreateVHDFooter(uint64_t size, int64_t unix_seconds, const std::array<uint8_t, 16>& id) {
  std::string f(kVHDFooterSize, '\0');
  f.replace(0, 8, "conectix");
  Put(f, 8, 2, 4);                       // features: the reserved bit
  Put(f, 12, 0x00010000, 4);             // version 1.0
  Put(f, 16, ~uint64_t{0}, 8);           // data offset: none for a fixed disk
  Put(f, 24, static_cast<uint32_t>(unix_seconds - kVHDEpoch), 4);
  f.replace(28, 4, kCreator);
  Put(f, 32, 0, 4);                      // creator version
  Put(f, 36, 0x5769326B, 4);             // host OS: Windows ("Wi2k")
  Put(f, 40, size, 8);                   // original size
  Put(f, 48, size, 8);                   // current size
  const Geometry g = VHDGeometry(size);
  Put(f, 56, g.cylinders, 2);
  Put(f, 58, g.heads, 1);
  Put(f, 59, g.sectors, 1);
  Put(f, 60, 2, 4);                      // disk type: fixed
  for (size_t i = 0; i < id.size(); ++i) f[68 + i] = static_cast<char>(id[i]);
  uint32_t sum = 0;
  for (unsigned char b : f) sum += b;    // the checksum field is still zero
  Put(f, 64, ~sum, 4);
  return f;
}

std::string CreateVHDFooter(uint64_t size) {
  std::array<uint8_t, 16> id{};
  std::random_device rd;
  for (auto& b : id) b = static_cast<uint8_t>(rd());
  return CreateVHDFooter(size, std::time(nullptr), id);
}

}  // namespace unicorv::pkg::cloudprovider::azure
