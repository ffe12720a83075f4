/*
 * Encodes and decodes the log's two record kinds by hand, so the bytes written are fixed by this
 * code. Marshal allocates exactly Size() bytes and then fills them through raw pointers, so the
 * size sums and the write steps must change together. Unmarshal resets the object, walks the input
 * tag by tag and stops at the first error, leaving set whatever was decoded before it.
 */
#include "hoard/wal/walpb/record.h"

#include <cstring>

#include "hoard/pkg/pbutil/wire.h"

namespace unicorv::hoard::wal::walpb {

using pkg::pbutil::PutVarint;
using pkg::pbutil::VarintSize;
using pkg::pbutil::WireReader;

size_t Record::Size() const {
  // Each 1 is a tag byte. A negative Type becomes a huge unsigned value and takes ten varint
  // bytes. With Type 2, Crc 300 and empty Data the sum is 1+1+1+2, then 1+1+0, giving 7.
  size_t n = 1 + VarintSize(static_cast<uint64_t>(Type)) + 1 + VarintSize(Crc);
  if (Data) n += 1 + VarintSize(Data->size()) + Data->size();
  return n + unknown_fields.size();
}

size_t Record::MarshalTo(uint8_t* buf) const {
  uint8_t* p = buf;
  *p++ = 0x08;
  p = PutVarint(p, static_cast<uint64_t>(Type));
  *p++ = 0x10;
  p = PutVarint(p, Crc);
  if (Data) {
    *p++ = 0x1a;
    p = PutVarint(p, Data->size());
    if (!Data->empty()) std::memcpy(p, Data->data(), Data->size());
    p += Data->size();
  }
  if (!unknown_fields.empty()) std::memcpy(p, unknown_fields.data(), unknown_fields.size());
  p += unknown_fields.size();
  return p - buf;
}

std::string Record::Marshal() const {
  std::string out(Size(), '\0');
  MarshalTo(reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

base::Status Record::Unmarshal(std::string_view data) {
  *this = Record();
  WireReader r(data, "Record");
  while (!r.done()) {
    // Taken before the tag is read, so the slice kept for an unknown field includes its tag and
    // can be written back verbatim.
    size_t start = r.offset_from(data);
    uint32_t field, wire;
    UNICORV_RETURN_IF_ERROR(r.Tag(&field, &wire));
    uint64_t v;
    switch (field) {
      case 1:
        if (wire != 0) return WireReader::WrongWireType(wire, "Type");
        UNICORV_RETURN_IF_ERROR(r.Varint(&v));
        Type = static_cast<int64_t>(v);
        break;
      case 2:
        if (wire != 0) return WireReader::WrongWireType(wire, "Crc");
        UNICORV_RETURN_IF_ERROR(r.Varint(&v));
        // Keeps the low 32 bits: a varint of 2^32 + 5 yields 5.
        Crc = static_cast<uint32_t>(v);
        break;
      case 3: {
        if (wire != 2) return WireReader::WrongWireType(wire, "Data");
        std::string_view b;
        UNICORV_RETURN_IF_ERROR(r.Bytes(&b));
        // Copies the bytes out of the input view; if the field repeats, the last one wins.
        Data = std::string(b);
        break;
      }
      default:
        UNICORV_RETURN_IF_ERROR(r.Skip(wire));
        unknown_fields.append(data.substr(start, r.offset_from(data) - start));
    }
  }
  return base::Status();
}

base::Status Record::Validate(uint32_t crc) {
  if (Crc == crc) return base::Status();
  *this = Record();
  return ErrCRCMismatch();
}

size_t Snapshot::Size() const {
  // The 2 covers both tag bytes; a zero value still takes one byte, so the minimum is 4.
  return 2 + VarintSize(Index) + VarintSize(Term) + unknown_fields.size();
}

std::string Snapshot::Marshal() const {
  std::string out(Size(), '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(out.data());
  *p++ = 0x08;
  p = PutVarint(p, Index);
  *p++ = 0x10;
  p = PutVarint(p, Term);
  std::memcpy(p, unknown_fields.data(), unknown_fields.size());
  return out;
}

base::Status Snapshot::Unmarshal(std::string_view data) {
  *this = Snapshot();
  WireReader r(data, "Snapshot");
  while (!r.done()) {
    size_t start = r.offset_from(data);
    uint32_t field, wire;
    UNICORV_RETURN_IF_ERROR(r.Tag(&field, &wire));
    if (field == 1 || field == 2) {
      if (wire != 0) return WireReader::WrongWireType(wire, field == 1 ? "Index" : "Term");
      UNICORV_RETURN_IF_ERROR(r.Varint(field == 1 ? &Index : &Term));
    } else {
      UNICORV_RETURN_IF_ERROR(r.Skip(wire));
      unknown_fields.append(data.substr(start, r.offset_from(data) - start));
    }
  }
  return base::Status();
}

}  // namespace unicorv::hoard::wal::walpb
