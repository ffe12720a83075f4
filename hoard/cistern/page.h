// The on-disk format of a Cistern file: page headers, page kinds, branch and
// leaf elements, the bucket header and the meta record. All integers are
// little-endian; every access goes through Load/Store so that page images at
// any alignment (inline buckets inside values) are read safely.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/status.h"

namespace unicorv::hoard::cistern {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the file format is little-endian");

using pgid_t = uint64_t;
using txid_t = uint64_t;

inline constexpr size_t kPageHeaderSize = 16;
inline constexpr size_t kElementSize = 16;  // branch and leaf elements alike
inline constexpr size_t kMetaSize = 64;
inline constexpr size_t kBucketHeaderSize = 16;

inline constexpr uint16_t kBranchPageFlag = 0x01;
inline constexpr uint16_t kLeafPageFlag = 0x02;
inline constexpr uint16_t kMetaPageFlag = 0x04;
inline constexpr uint16_t kFreelistPageFlag = 0x10;

// Leaf element flag: the value is a nested bucket.
inline constexpr uint32_t kSubBucketFlag = 0x01;

inline constexpr uint32_t kMagic = 0xED0CDAED;
inline constexpr uint32_t kVersion = 2;

// A page holds at most this many elements; the free list escapes at it.
inline constexpr size_t kMaxElements = 0xFFFF;

template <typename T>
inline T Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
inline void Store(char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Page header accessors; `p` is the first byte of a page or page run.
inline pgid_t PageId(const char* p) { return Load<uint64_t>(p); }
inline uint16_t PageFlags(const char* p) { return Load<uint16_t>(p + 8); }
inline uint16_t PageCount(const char* p) { return Load<uint16_t>(p + 10); }
inline uint32_t PageOverflow(const char* p) { return Load<uint32_t>(p + 12); }
inline void SetPageId(char* p, pgid_t id) { Store<uint64_t>(p, id); }
inline void SetPageFlags(char* p, uint16_t f) { Store<uint16_t>(p + 8, f); }
inline void SetPageCount(char* p, uint16_t c) { Store<uint16_t>(p + 10, c); }
inline void SetPageOverflow(char* p, uint32_t o) { Store<uint32_t>(p + 12, o); }

// Element i of a branch or leaf page.
inline const char* Element(const char* p, size_t i) { return p + kPageHeaderSize + kElementSize * i; }

// Leaf element fields.
inline uint32_t LeafFlags(const char* e) { return Load<uint32_t>(e); }
inline uint32_t LeafPos(const char* e) { return Load<uint32_t>(e + 4); }
inline uint32_t LeafKSize(const char* e) { return Load<uint32_t>(e + 8); }
inline uint32_t LeafVSize(const char* e) { return Load<uint32_t>(e + 12); }
inline std::string_view LeafKey(const char* e) { return {e + LeafPos(e), LeafKSize(e)}; }
inline std::string_view LeafValue(const char* e) {
  return {e + LeafPos(e) + LeafKSize(e), LeafVSize(e)};
}

// Branch element fields.
inline uint32_t BranchPos(const char* e) { return Load<uint32_t>(e); }
inline uint32_t BranchKSize(const char* e) { return Load<uint32_t>(e + 4); }
inline pgid_t BranchPgid(const char* e) { return Load<uint64_t>(e + 8); }
inline std::string_view BranchKey(const char* e) { return {e + BranchPos(e), BranchKSize(e)}; }

// Unsigned byte-wise order of keys (a proper prefix first), as memcmp would
// give it; the first eight bytes are compared as one integer, which settles
// most comparisons of distinct keys without a call.
inline int CompareKeys(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  if (n >= 8) {
    uint64_t x = __builtin_bswap64(Load<uint64_t>(a.data()));
    uint64_t y = __builtin_bswap64(Load<uint64_t>(b.data()));
    if (x != y) return x < y ? -1 : 1;
  }
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// The kind name of a page: "branch", "leaf", "meta", "freelist" or
// "unknown<%02x>".
std::string PageTypeName(uint16_t flags);

// Bucket header: the root page (0 for an inline bucket) and the sequence.
struct BucketHeader {
  pgid_t root = 0;
  uint64_t sequence = 0;

  static BucketHeader Read(const char* p) { return {Load<uint64_t>(p), Load<uint64_t>(p + 8)}; }
  void WriteTo(char* p) const {
    Store<uint64_t>(p, root);
    Store<uint64_t>(p + 8, sequence);
  }
};

// The meta record, 64 bytes at offset 16 of pages 0 and 1.
struct Meta {
  uint32_t magic = 0;
  uint32_t version = 0;
  uint32_t page_size = 0;
  uint32_t flags = 0;
  BucketHeader root;
  pgid_t freelist = 0;
  pgid_t pgid = 0;
  txid_t txid = 0;
  uint64_t checksum = 0;

  // Decodes the 64 record bytes at `p`.
  static Meta Decode(const char* p);
  // Encodes the 64 record bytes into `p` (checksum as stored in the field).
  void Encode(char* p) const;
  // FNV-1a (64-bit) of the encoded record bytes 0 to 55.
  uint64_t Sum64() const;
  // InvalidDatabaseError, VersionMismatchError or ChecksumError; a stored
  // checksum of 0 is checked like any other.
  base::Status Validate() const;
  // Fills a zeroed page buffer of the page size: header id = txid mod 2, meta
  // flag, fresh checksum, record at offset 16. Stops the process when root or
  // freelist lie at or above pgid.
  void Write(char* page);
};

// 64-bit FNV-1a.
uint64_t Fnv1a64(const char* data, size_t n);

}  // namespace unicorv::hoard::cistern
