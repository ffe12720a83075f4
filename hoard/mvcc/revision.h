// Revisions of the multi-version key space and their backend key forms.
//
// A revision key is 17 bytes: main (8, big-endian), '_' and sub (8,
// big-endian); a tombstone key appends the mark 't'. The byte order of keys
// is the revision order, so bucket "key" is sorted by revision.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace unicorv::hoard::mvcc {

struct Revision {
  int64_t main = 0;
  int64_t sub = 0;

  friend auto operator<=>(const Revision&, const Revision&) = default;
};

inline bool GreaterThan(const Revision& a, const Revision& b) { return a > b; }

inline constexpr size_t kRevBytesLen = 17;
inline constexpr size_t kMarkedRevBytesLen = 18;
inline constexpr char kMarkTombstone = 't';

// 17-byte key of `rev` (capacity for the tombstone mark is reserved).
std::string RevisionToBytes(const Revision& rev);
// The same 17 bytes written to `out`.
void PutRevisionBytes(char* out, const Revision& rev);
// Decodes main from bytes 0..7 and sub from 9..16 of a 17- or 18-byte key.
// A shorter key (only a damaged file holds one) ends the process.
Revision BytesToRevision(std::string_view key);
// True when `key` is 18 bytes long and ends in the tombstone mark.
bool HasTombstoneMark(std::string_view key);
// Appends the tombstone mark; a key of any length but 17 is fatal.
void AppendMarkTombstone(std::string& key);
// [key of rev, key of (main, sub+1)): exactly the one record of `rev`.
std::pair<std::string, std::string> RevBytesRange(const Revision& rev);

// Buckets and meta keys of the key space.
inline constexpr std::string_view kKeyBucket = "key";
inline constexpr std::string_view kMetaBucket = "meta";
inline constexpr std::string_view kConsistentIndexKey = "consistent_index";
inline constexpr std::string_view kScheduledCompactKey = "scheduledCompactRev";
inline constexpr std::string_view kFinishedCompactKey = "finishedCompactRev";

// Big-endian 8-byte helpers shared by the store's meta records.
void PutBigEndian64(char* out, uint64_t v);
uint64_t GetBigEndian64(const char* in);

}  // namespace unicorv::hoard::mvcc
