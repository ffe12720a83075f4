/*
 * Encodes revisions as backend keys and decodes them again, with the two big-endian helpers doing
 * the number work. The tombstone mark is added in a separate step, and decoding ignores it.
 */
#include "hoard/mvcc/revision.h"

#include "base/log.h"

namespace unicorv::hoard::mvcc {

void PutBigEndian64(char* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    // Low byte first, from the end backwards: 0x0102 puts 02 in out[7] and 01 in out[6].
    out[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

uint64_t GetBigEndian64(const char* in) {
  uint64_t v = 0;
  // Without the uint8_t cast, a signed char of 0x80 or more would sign-extend and overwrite the
  // higher bytes.
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(in[i]);
  return v;
}

void PutRevisionBytes(char* out, const Revision& rev) {
  // Key order matches revision order for non-negative numbers only: -1 becomes eight 0xff bytes
  // and sorts last.
  PutBigEndian64(out, static_cast<uint64_t>(rev.main));
  out[8] = '_';
  PutBigEndian64(out + 9, static_cast<uint64_t>(rev.sub));
}

std::string RevisionToBytes(const Revision& rev) {
  std::string out;
  out.reserve(kMarkedRevBytesLen);
  out.resize(kRevBytesLen);
  PutRevisionBytes(out.data(), rev);
  return out;
}

Revision BytesToRevision(std::string_view key) {
  // Only a damaged file holds a shorter key in the key bucket; reading its
  // 17 bytes would run past it.
  if (key.size() < kRevBytesLen) {
    base::LogFatal("mvcc: bad revision key of {} bytes: the database is damaged", key.size());
  }
  return Revision{static_cast<int64_t>(GetBigEndian64(key.data())),
                  static_cast<int64_t>(GetBigEndian64(key.data() + 9))};
}

bool HasTombstoneMark(std::string_view key) {
  return key.size() == kMarkedRevBytesLen && key[kRevBytesLen] == kMarkTombstone;
}

void AppendMarkTombstone(std::string& key) {
  if (key.size() != kRevBytesLen) {
    base::LogFatal("cannot append mark to non normal revision bytes");
  }
  key.push_back(kMarkTombstone);
}

std::pair<std::string, std::string> RevBytesRange(const Revision& rev) {
  // The end is exclusive, and a marked key of `rev` still sorts below it.
  return {RevisionToBytes(rev), RevisionToBytes(Revision{rev.main, rev.sub + 1})};
}

}  // namespace unicorv::hoard::mvcc
