// CRC-32C (Castagnoli polynomial, reflected 0x82f63b78, all-ones initial value
// and final inversion), continuable: Update(Update(0, a), b) == Value(a + b).
// Uses the SSE4.2 crc32 instruction when the CPU has it, else tables.
//
// Thread safety: the functions are pure; a Digest has one user at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace unicorv::hoard::pkg::crc {

// Continues the checksum `crc` (of some earlier bytes, 0 for none) over
// [data, data + n).
uint32_t Update(uint32_t crc, const void* data, size_t n);
inline uint32_t Update(uint32_t crc, std::string_view s) { return Update(crc, s.data(), s.size()); }
inline uint32_t Value(std::string_view s) { return Update(0, s); }

// The table-driven form, for tests that compare both paths.
uint32_t UpdateTableForTest(uint32_t crc, const void* data, size_t n);
// True when Update uses the CPU instruction.
bool HardwareAccelerated();

// A running CRC-32C that starts from a given previous value.
class Digest {
 public:
  static constexpr size_t kSize = 4;
  static constexpr size_t kBlockSize = 1;

  explicit Digest(uint32_t prev = 0) : crc_(prev) {}

  void Write(const void* data, size_t n) { crc_ = Update(crc_, data, n); }
  void Write(std::string_view s) { crc_ = Update(crc_, s); }
  uint32_t Sum32() const { return crc_; }
  // Appends the current value, most significant byte first.
  void Sum(std::string* out) const;
  // Back to 0 (not to the starting value).
  void Reset() { crc_ = 0; }

 private:
  uint32_t crc_;
};

}  // namespace unicorv::hoard::pkg::crc
