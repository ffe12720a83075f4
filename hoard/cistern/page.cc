/*
 * Encodes, decodes and checks the meta record and names page kinds. Write completes a record: it
 * checks the page ids, computes the checksum and encodes the result behind the page header. Decode
 * checks nothing, so a record read from a page needs Validate before use.
 */
#include "hoard/cistern/page.h"

#include <fmt/format.h>

#include "base/log.h"
#include "hoard/cistern/errors.h"

namespace unicorv::hoard::cistern {

// The first matching flag wins: 0x03 gives "branch", and 0x20 gives "unknown<20>".
std::string PageTypeName(uint16_t flags) {
  if (flags & kBranchPageFlag) return "branch";
  if (flags & kLeafPageFlag) return "leaf";
  if (flags & kMetaPageFlag) return "meta";
  if (flags & kFreelistPageFlag) return "freelist";
  return fmt::format("unknown<{:02x}>", flags);
}

uint64_t Fnv1a64(const char* data, size_t n) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < n; ++i) {
    // Without the unsigned cast, a byte of 0x80 or above could sign-extend and flip the upper bits
    // of the hash.
    h ^= static_cast<unsigned char>(data[i]);
    h *= 0x100000001B3ull;
  }
  return h;
}

Meta Meta::Decode(const char* p) {
  Meta m;
  m.magic = Load<uint32_t>(p);
  m.version = Load<uint32_t>(p + 4);
  m.page_size = Load<uint32_t>(p + 8);
  m.flags = Load<uint32_t>(p + 12);
  m.root = BucketHeader::Read(p + 16);
  m.freelist = Load<uint64_t>(p + 32);
  m.pgid = Load<uint64_t>(p + 40);
  m.txid = Load<uint64_t>(p + 48);
  m.checksum = Load<uint64_t>(p + 56);
  return m;
}

// Offsets must mirror Decode.
void Meta::Encode(char* p) const {
  Store<uint32_t>(p, magic);
  Store<uint32_t>(p + 4, version);
  Store<uint32_t>(p + 8, page_size);
  Store<uint32_t>(p + 12, flags);
  root.WriteTo(p + 16);
  Store<uint64_t>(p + 32, freelist);
  Store<uint64_t>(p + 40, pgid);
  Store<uint64_t>(p + 48, txid);
  Store<uint64_t>(p + 56, checksum);
}

uint64_t Meta::Sum64() const {
  char buf[kMetaSize];
  Encode(buf);
  // Stops at byte 56, where the checksum itself begins, so the stored value does not affect the
  // sum.
  return Fnv1a64(buf, 56);
}

base::Status Meta::Validate() const {
  if (magic != kMagic) return InvalidDatabaseError();
  if (version != kVersion) return VersionMismatchError();
  // A zero checksum gets no pass: a zeroed or torn record must not validate.
  if (checksum != Sum64()) return ChecksumError();
  return base::OkStatus();
}

void Meta::Write(char* page) {
  if (root.root >= pgid) {
    base::LogFatal("root bucket pgid ({}) above high water mark ({})", root.root, pgid);
  }
  if (freelist >= pgid) {
    base::LogFatal("freelist pgid ({}) above high water mark ({})", freelist, pgid);
  }
  // Transaction 7 gives id 1 and transaction 8 gives id 0, so consecutive transactions alternate.
  SetPageId(page, txid % 2);
  SetPageFlags(page, PageFlags(page) | kMetaPageFlag);
  // Computed after all other fields are final and before Encode stores it.
  checksum = Sum64();
  Encode(page + kPageHeaderSize);
}

}  // namespace unicorv::hoard::cistern
