/*
 * Encodes and decodes the envelope field by field. Unmarshal takes the fields in any order and
 * keeps the raw bytes of other fields, which Marshal writes back after Data. The checksum is
 * carried but not compared here.
 */
#include "hoard/snap/snappb/snap.h"

#include "hoard/pkg/pbutil/wire.h"

namespace unicorv::hoard::snap::snappb {

using pkg::pbutil::AppendVarint;
using pkg::pbutil::VarintSize;
using pkg::pbutil::WireReader;

// For Crc 300 and 5 bytes of Data this is 1 + 2 + 1 + 1 + 5 = 10, plus the unknown fields.
size_t Snapshot::Size() const {
  return 1 + VarintSize(Crc) + 1 + VarintSize(Data.size()) + Data.size() + unknown_fields.size();
}

std::string Snapshot::Marshal() const {
  std::string out;
  out.reserve(Size());
  out.push_back('\x08');
  AppendVarint(&out, Crc);
  out.push_back('\x12');
  AppendVarint(&out, Data.size());
  out += Data;
  out += unknown_fields;
  return out;
}

base::Status Snapshot::Unmarshal(std::string_view data) {
  *this = Snapshot();
  WireReader r(data, "Snapshot");
  while (!r.done()) {
    // Marks the tag's first byte, so that an unknown field can be copied below with its tag.
    size_t start = r.offset_from(data);
    uint32_t field, wire;
    UNICORV_RETURN_IF_ERROR(r.Tag(&field, &wire));
    if (field == 1) {
      if (wire != 0) return WireReader::WrongWireType(wire, "Crc");
      uint64_t v;
      UNICORV_RETURN_IF_ERROR(r.Varint(&v));
      Crc = static_cast<uint32_t>(v);
    } else if (field == 2) {
      if (wire != 2) return WireReader::WrongWireType(wire, "Data");
      std::string_view b;
      UNICORV_RETURN_IF_ERROR(r.Bytes(&b));
      Data = std::string(b);
    } else {
      UNICORV_RETURN_IF_ERROR(r.Skip(wire));
      unknown_fields.append(data.substr(start, r.offset_from(data) - start));
    }
  }
  return base::Status();
}

}  // namespace unicorv::hoard::snap::snappb
