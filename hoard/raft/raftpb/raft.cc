/*
 * Turns Raft records into protobuf wire bytes and back. Marshal asks Size for the length,
 * allocates one string and lets MarshalTo fill it; embedded records use the same pair, with Size
 * supplying their length prefix. Size and MarshalTo of a record must therefore agree byte for
 * byte, and a new field has to go into both and into the record's merge function. Unmarshal resets
 * the record and passes the input to that merge function, which runs the shared DecodeFields loop
 * over a Decoder. Embedded records re-enter the loop through ReadEmbedded and the Merge overloads.
 */
#include "hoard/raft/raftpb/raft.h"

#include <fmt/format.h>

#include <cstring>

#include "base/log.h"

namespace unicorv::hoard::raft::raftpb {
namespace {

// Wire types, the low three bits of a tag. The encoder emits just kVarint and kBytes; the rest are
// here so that Decoder::Skip can step over unknown fields that use them.
constexpr int kVarint = 0;
constexpr int kFixed64 = 1;
constexpr int kBytes = 2;
constexpr int kStartGroup = 3;
constexpr int kEndGroup = 4;
constexpr int kFixed32 = 5;

// Enumerations are int32 on the wire; negative values are sign-extended.
inline uint64_t EnumBits(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

// Counts the bytes PutVarint will write, seven payload bits to a byte. Zero still takes one byte;
// 300 shifts once to 2, so it takes two; a value with the top bit set takes ten.
inline size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// All our field numbers are below 16, so every tag is one byte.
inline size_t ScalarSize(uint64_t v) { return 1 + VarintSize(v); }
// Tag, length varint and payload. A present but empty field costs 2 bytes, which is what PutBytes
// writes for it.
inline size_t BytesSize(size_t len) { return 1 + VarintSize(len) + len; }

// Writes the low seven bits first and sets the high bit on every byte but the last: 300 becomes AC
// 02. The buffer is not bounds-checked, so the caller must have sized it with VarintSize.
inline uint8_t* PutVarint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

// The tag is written as a single byte, which holds for fields up to 15: 15 << 3 | 2 is 122, while
// field 16 would start at 128 and need a two-byte varint here and in ScalarSize and BytesSize.
inline uint8_t* PutTag(uint8_t* p, int field, int wire) {
  *p++ = static_cast<uint8_t>((field << 3) | wire);
  return p;
}

inline uint8_t* PutScalar(uint8_t* p, int field, uint64_t v) {
  return PutVarint(PutTag(p, field, kVarint), v);
}

inline uint8_t* PutBytes(uint8_t* p, int field, std::string_view b) {
  p = PutVarint(PutTag(p, field, kBytes), b.size());
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!b.empty()) std::memcpy(p, b.data(), b.size());
  return p + b.size();
}

// Appends bytes without tag or length. It serves unknown_fields, whose content already includes
// its own tags.
inline uint8_t* PutRaw(uint8_t* p, std::string_view b) {
  if (!b.empty()) std::memcpy(p, b.data(), b.size());
  return p + b.size();
}

// The length prefix has to be written before the body, so it comes from Size() and not from what
// MarshalTo returns. If the two disagreed, a decoder would cut the record at the wrong place.
template <typename R>
uint8_t* PutEmbedded(uint8_t* p, int field, const R& r) {
  p = PutVarint(PutTag(p, field, kBytes), r.Size());
  return p + r.MarshalTo(p);
}

template <typename R>
std::string MarshalRecord(const R& r) {
  std::string out(r.Size(), '\0');
  size_t n = r.MarshalTo(reinterpret_cast<uint8_t*>(out.data()));
  // Catches a record whose Size and MarshalTo have drifted apart, for instance after a field was
  // added to just one of them.
  if (n != out.size()) base::LogFatal("raftpb: encoded {} bytes, Size() said {}", n, out.size());
  return out;
}

base::Status UnexpectedEof() { return base::InvalidArgument("unexpected EOF"); }
base::Status IntOverflow() { return base::InvalidArgument("proto: integer overflow"); }
base::Status NegativeLength() {
  return base::InvalidArgument("proto: negative length found during unmarshaling");
}
base::Status WrongWireType(int wire, std::string_view field) {
  return base::InvalidArgument(fmt::format("proto: wrong wireType = {} for field {}", wire, field));
}

// A forward-moving cursor over one record's bytes. It does not own them: the input must outlive
// the decoder and the views that Length hands out. pos_ never passes data_.size(), so the
// subtraction data_.size() - pos_ used in the bounds checks cannot wrap.
class Decoder {
 public:
  explicit Decoder(std::string_view data) : data_(data) {}

  bool done() const { return pos_ >= data_.size(); }
  size_t pos() const { return pos_; }
  std::string_view slice(size_t from, size_t to) const { return data_.substr(from, to - from); }

  // Reads the bytes PutVarint writes: AC 02 gives 0x2C, then 2 << 7 is added, 300 in all. On error
  // *v keeps its old value, though the cursor may have moved.
  base::Status Varint(uint64_t* v) {
    uint64_t out = 0;
    for (int shift = 0;; shift += 7) {
      // Shifts 0 to 63 allow ten bytes, enough for 64 bits. This test precedes the end-of-input
      // test, so ten continuation bytes at the very end report overflow rather than EOF.
      if (shift >= 64) return IntOverflow();
      if (pos_ >= data_.size()) return UnexpectedEof();
      uint8_t b = static_cast<uint8_t>(data_[pos_++]);
      out |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) break;
    }
    *v = out;
    return base::OkStatus();
  }

  // Reads a length prefix and returns a view of that many bytes, leaving the cursor just after
  // them. The view points into the input; nothing is copied.
  base::Status Length(std::string_view* out) {
    uint64_t raw = 0;
    UNICORV_RETURN_IF_ERROR(Varint(&raw));
    int64_t len = static_cast<int64_t>(raw);
    // A length with the top bit set turns negative in the cast and gets its own error instead of
    // being reported as a short input.
    if (len < 0) return NegativeLength();
    // Compares with the bytes left instead of adding len to pos_, since that sum could overflow
    // for a huge length.
    if (static_cast<uint64_t>(len) > data_.size() - pos_) return UnexpectedEof();
    *out = data_.substr(pos_, static_cast<size_t>(len));
    pos_ += static_cast<size_t>(len);
    return base::OkStatus();
  }

  // Reads a tag; rejects end-group and non-positive field numbers.
  base::Status Tag(std::string_view record, int32_t* field, int* wire) {
    uint64_t tag = 0;
    UNICORV_RETURN_IF_ERROR(Varint(&tag));
    *field = static_cast<int32_t>(tag >> 3);
    *wire = static_cast<int>(tag & 7);
    // The end-group tags that close a skipped group are consumed inside Skip, so one that arrives
    // here has no open group.
    if (*wire == kEndGroup) {
      return base::InvalidArgument(fmt::format("proto: {}: wiretype end group for non-group", record));
    }
    if (*field <= 0) {
      // Byte 22 splits into field 4 and wire type 2; byte 00 gives field 0 and ends up here.
      return base::InvalidArgument(
          fmt::format("proto: {}: illegal tag {} (wire type {})", record, *field, *wire));
    }
    return base::OkStatus();
  }

  // Skips the value of a field whose tag was just read.
  base::Status Skip(int wire) {
    // Each case has to move the cursor exactly past the value, because the next byte is read as a
    // tag and KeepUnknown copies everything up to the cursor.
    switch (wire) {
      case kVarint: {
        uint64_t ignored;
        return Varint(&ignored);
      }
      case kFixed64:
        return Advance(8);
      case kBytes: {
        std::string_view ignored;
        return Length(&ignored);
      }
      case kStartGroup: {
        // Open groups are counted, not recursed into: a peer's message of
        // nested groups, however deep, takes no stack.
        uint64_t depth = 1;
        // The opening tag is already consumed, hence the start at 1. After 0B, the bytes 13 14 0C
        // take depth to 2, 1 and 0, and the cursor stops right behind the last one. Each round
        // consumes at least one byte or fails, so a truncated group ends in an EOF error.
        while (depth > 0) {
          uint64_t tag = 0;
          UNICORV_RETURN_IF_ERROR(Varint(&tag));
          const int inner = static_cast<int>(tag & 7);
          if (inner == kStartGroup) {
            ++depth;
          } else if (inner == kEndGroup) {
            --depth;
          } else {
            // This call goes one level deep at most, since inner is never kStartGroup here.
            UNICORV_RETURN_IF_ERROR(Skip(inner));
          }
        }
        return base::OkStatus();
      }
      case kFixed32:
        return Advance(4);
      default:
        // Wire types 6 and 7 fit in the three tag bits and pass Tag, so an unknown field carrying
        // one is rejected at this point.
        return base::InvalidArgument(fmt::format("proto: illegal wireType {}", wire));
    }
  }

  // Skips an unknown field and keeps its bytes, tag included.
  base::Status KeepUnknown(size_t field_start, int wire, std::string* unknown) {
    // Skipping comes first, so a malformed field adds nothing to unknown. Successive unknown
    // fields are appended in input order.
    UNICORV_RETURN_IF_ERROR(Skip(wire));
    unknown->append(data_.substr(field_start, pos_ - field_start));
    return base::OkStatus();
  }

 private:
  base::Status Advance(size_t n) {
    if (n > data_.size() - pos_) return UnexpectedEof();
    pos_ += n;
    return base::OkStatus();
  }

  std::string_view data_;
  size_t pos_ = 0;
};

// Field readers: check the wire type, then read.
base::Status ReadU64(Decoder& d, int wire, std::string_view name, uint64_t* out) {
  // A known field with an unexpected wire type fails the whole decode; it is not kept as an
  // unknown field.
  if (wire != kVarint) return WrongWireType(wire, name);
  return d.Varint(out);
}

// Narrowing to int32 undoes EnumBits: -1 travels as ten bytes and comes back as -1. The value is
// not checked against the enumerators, so an unlisted one survives and is encoded again unchanged.
template <typename E>
base::Status ReadEnum(Decoder& d, int wire, std::string_view name, E* out) {
  uint64_t v;
  UNICORV_RETURN_IF_ERROR(ReadU64(d, wire, name, &v));
  *out = static_cast<E>(static_cast<int32_t>(v));
  return base::OkStatus();
}

// Copies the bytes, so the record does not depend on the input buffer. A zero length yields a
// present, empty string, distinct from an absent field, and the difference survives re-encoding.
base::Status ReadBytes(Decoder& d, int wire, std::string_view name, std::optional<std::string>* out) {
  if (wire != kBytes) return WrongWireType(wire, name);
  std::string_view b;
  UNICORV_RETURN_IF_ERROR(d.Length(&b));
  *out = std::string(b);
  return base::OkStatus();
}

// Decodes one embedded record, merging into `out` as protobuf does.
template <typename R>
base::Status ReadEmbedded(Decoder& d, int wire, std::string_view name, R* out);

// The field loop shared by every record: `known` handles a field number and
// returns false in `handled` when it does not know it.
template <typename F>
base::Status DecodeFields(std::string_view data, std::string_view record, std::string* unknown,
                          F&& known) {
  // Empty input runs no iteration and succeeds, leaving the record as it was.
  Decoder d(data);
  while (!d.done()) {
    // Taken before the tag is read, so that KeepUnknown can copy the tag together with the value.
    size_t start = d.pos();
    int32_t field;
    int wire;
    UNICORV_RETURN_IF_ERROR(d.Tag(record, &field, &wire));
    bool handled = true;
    // A handler that leaves handled true must have consumed the value. One that clears it must not
    // have touched the decoder, because KeepUnknown then skips the value from this same position.
    UNICORV_RETURN_IF_ERROR(known(d, field, wire, &handled));
    if (!handled) UNICORV_RETURN_IF_ERROR(d.KeepUnknown(start, wire, unknown));
  }
  return base::OkStatus();
}

// Merge-decoders (no reset), used for top-level and embedded decoding alike.
base::Status MergeEntry(Entry* m, std::string_view data) {
  return DecodeFields(data, "Entry", &m->unknown_fields,
                      [m](Decoder& d, int32_t field, int wire, bool* handled) -> base::Status {
                        // These case numbers are the wire format and must match those in
                        // Entry::MarshalTo. They do not follow the struct's declaration order:
                        // Type is field 1 although Term is declared first.
                        switch (field) {
                          case 1: return ReadEnum(d, wire, "Type", &m->Type);
                          case 2: return ReadU64(d, wire, "Term", &m->Term);
                          case 3: return ReadU64(d, wire, "Index", &m->Index);
                          case 4: return ReadBytes(d, wire, "Data", &m->Data);
                          default: *handled = false; return base::OkStatus();
                        }
                      });
}

base::Status MergeHardState(HardState* m, std::string_view data) {
  return DecodeFields(data, "HardState", &m->unknown_fields,
                      [m](Decoder& d, int32_t field, int wire, bool* handled) -> base::Status {
                        switch (field) {
                          case 1: return ReadU64(d, wire, "Term", &m->Term);
                          case 2: return ReadU64(d, wire, "Vote", &m->Vote);
                          case 3: return ReadU64(d, wire, "Commit", &m->Commit);
                          default: *handled = false; return base::OkStatus();
                        }
                      });
}

base::Status MergeConfState(ConfState* m, std::string_view data) {
  return DecodeFields(data, "ConfState", &m->unknown_fields,
                      [m](Decoder& d, int32_t field, int wire, bool* handled) -> base::Status {
                        // Nodes is repeated, one tagged varint per element: 08 01 08 02 adds 1 and
                        // then 2, duplicates included. A packed list arrives as wire type 2 and is
                        // refused by ReadU64.
                        if (field != 1) {
                          *handled = false;
                          return base::OkStatus();
                        }
                        uint64_t v;
                        UNICORV_RETURN_IF_ERROR(ReadU64(d, wire, "Nodes", &v));
                        m->Nodes.push_back(v);
                        return base::OkStatus();
                      });
}

base::Status MergeConfChange(ConfChange* m, std::string_view data) {
  return DecodeFields(data, "ConfChange", &m->unknown_fields,
                      [m](Decoder& d, int32_t field, int wire, bool* handled) -> base::Status {
                        switch (field) {
                          case 1: return ReadU64(d, wire, "ID", &m->ID);
                          case 2: return ReadEnum(d, wire, "Type", &m->Type);
                          case 3: return ReadU64(d, wire, "NodeID", &m->NodeID);
                          case 4: return ReadBytes(d, wire, "Context", &m->Context);
                          default: *handled = false; return base::OkStatus();
                        }
                      });
}

base::Status MergeSnapshotMetadata(SnapshotMetadata* m, std::string_view data) {
  return DecodeFields(data, "SnapshotMetadata", &m->unknown_fields,
                      [m](Decoder& d, int32_t field, int wire, bool* handled) -> base::Status {
                        switch (field) {
                          // A second occurrence of this field merges into the same ConfState, so
                          // its nodes are appended to those already read.
                          case 1: return ReadEmbedded(d, wire, "ConfState", &m->ConfState);
                          case 2: return ReadU64(d, wire, "Index", &m->Index);
                          case 3: return ReadU64(d, wire, "Term", &m->Term);
                          default: *handled = false; return base::OkStatus();
                        }
                      });
}

base::Status MergeSnapshot(Snapshot* m, std::string_view data) {
  return DecodeFields(data, "Snapshot", &m->unknown_fields,
                      [m](Decoder& d, int32_t field, int wire, bool* handled) -> base::Status {
                        switch (field) {
                          case 1: return ReadBytes(d, wire, "Data", &m->Data);
                          case 2: return ReadEmbedded(d, wire, "Metadata", &m->Metadata);
                          default: *handled = false; return base::OkStatus();
                        }
                      });
}

base::Status MergeMessage(Message* m, std::string_view data) {
  return DecodeFields(
      data, "Message", &m->unknown_fields,
      [m](Decoder& d, int32_t field, int wire, bool* handled) -> base::Status {
        switch (field) {
          case 1: return ReadEnum(d, wire, "Type", &m->Type);
          case 2: return ReadU64(d, wire, "To", &m->To);
          case 3: return ReadU64(d, wire, "From", &m->From);
          case 4: return ReadU64(d, wire, "Term", &m->Term);
          case 5: return ReadU64(d, wire, "LogTerm", &m->LogTerm);
          case 6: return ReadU64(d, wire, "Index", &m->Index);
          case 7: {
            // The element is added before it is decoded, so a failing entry remains in Entries,
            // partly filled. Each occurrence starts from a fresh Entry, unlike field 9, whose
            // repeats merge into one Snapshot.
            m->Entries.emplace_back();
            return ReadEmbedded(d, wire, "Entries", &m->Entries.back());
          }
          case 8: return ReadU64(d, wire, "Commit", &m->Commit);
          case 9: return ReadEmbedded(d, wire, "Snapshot", &m->Snapshot);
          case 10: {
            uint64_t v;
            UNICORV_RETURN_IF_ERROR(ReadU64(d, wire, "Reject", &v));
            // Any non-zero varint counts as true. An incoming 5 is therefore written back as 1.
            m->Reject = v != 0;
            return base::OkStatus();
          }
          case 11: return ReadU64(d, wire, "RejectHint", &m->RejectHint);
          case 12: return ReadBytes(d, wire, "Context", &m->Context);
          default: *handled = false; return base::OkStatus();
        }
      });
}

// One overload for each record type that appears inside another; ReadEmbedded picks among them by
// the type of its target. A new embedded type needs one here.
base::Status Merge(Entry* m, std::string_view d) { return MergeEntry(m, d); }
base::Status Merge(ConfState* m, std::string_view d) { return MergeConfState(m, d); }
base::Status Merge(SnapshotMetadata* m, std::string_view d) { return MergeSnapshotMetadata(m, d); }
base::Status Merge(Snapshot* m, std::string_view d) { return MergeSnapshot(m, d); }

// Defined below the Merge overloads because they sit in an unnamed namespace, which
// argument-dependent lookup does not search; they must be visible at this point. The nested record
// gets a decoder of its own over b, so it cannot read past its length into the parent's fields.
template <typename R>
base::Status ReadEmbedded(Decoder& d, int wire, std::string_view name, R* out) {
  if (wire != kBytes) return WrongWireType(wire, name);
  std::string_view b;
  UNICORV_RETURN_IF_ERROR(d.Length(&b));
  return Merge(out, b);
}

// The sign is tested before the cast, since a negative value would otherwise become a huge index.
std::string EnumText(const char* const* names, size_t count, int32_t v) {
  if (v >= 0 && static_cast<size_t>(v) < count) return names[v];
  return std::to_string(v);
}

}  // namespace

std::string ToString(EntryType t) {
  static const char* const kNames[] = {"EntryNormal", "EntryConfChange"};
  return EnumText(kNames, std::size(kNames), t);
}

std::string ToString(ConfChangeType t) {
  static const char* const kNames[] = {"ConfChangeAddNode", "ConfChangeRemoveNode",
                                       "ConfChangeUpdateNode"};
  return EnumText(kNames, std::size(kNames), t);
}

std::string ToString(MessageType t) {
  // Position is the enum value: index 7 must stay MsgSnap. The 19 names cover 0 to 18, and 19
  // prints as "19".
  static const char* const kNames[] = {
      "MsgHup",           "MsgBeat",        "MsgProp",          "MsgApp",
      "MsgAppResp",       "MsgVote",        "MsgVoteResp",      "MsgSnap",
      "MsgHeartbeat",     "MsgHeartbeatResp", "MsgUnreachable", "MsgSnapStatus",
      "MsgCheckQuorum",   "MsgTransferLeader", "MsgTimeoutNow", "MsgReadIndex",
      "MsgReadIndexResp", "MsgPreVote",     "MsgPreVoteResp"};
  return EnumText(kNames, std::size(kNames), t);
}

// ---- Entry ----

size_t Entry::Size() const {
  // Type 0, Term 1 and Index 300 take 2 + 2 + 3 = 7 bytes: 08 00 10 01 18 AC 02. A present, empty
  // Data adds 22 00.
  size_t n = ScalarSize(EnumBits(Type)) + ScalarSize(Term) + ScalarSize(Index);
  if (Data) n += BytesSize(Data->size());
  return n + unknown_fields.size();
}

size_t Entry::MarshalTo(uint8_t* buf) const {
  uint8_t* p = buf;
  p = PutScalar(p, 1, EnumBits(Type));
  p = PutScalar(p, 2, Term);
  p = PutScalar(p, 3, Index);
  if (Data) p = PutBytes(p, 4, *Data);
  // Unknown bytes go last whatever their place in the input, so re-encoding a record that had them
  // between known fields can change the byte order.
  p = PutRaw(p, unknown_fields);
  return static_cast<size_t>(p - buf);
}

std::string Entry::Marshal() const { return MarshalRecord(*this); }

// data must not point into this record's own strings, because the reset replaces them before
// decoding starts. The same holds for the other Unmarshal methods.
base::Status Entry::Unmarshal(std::string_view data) {
  *this = Entry();
  return MergeEntry(this, data);
}

// ---- HardState ----

size_t HardState::Size() const {
  // Zero fields are counted as well, so a default HardState is 6 bytes long: 08 00 10 00 18 00.
  return ScalarSize(Term) + ScalarSize(Vote) + ScalarSize(Commit) + unknown_fields.size();
}

size_t HardState::MarshalTo(uint8_t* buf) const {
  uint8_t* p = buf;
  p = PutScalar(p, 1, Term);
  p = PutScalar(p, 2, Vote);
  p = PutScalar(p, 3, Commit);
  p = PutRaw(p, unknown_fields);
  return static_cast<size_t>(p - buf);
}

std::string HardState::Marshal() const { return MarshalRecord(*this); }

base::Status HardState::Unmarshal(std::string_view data) {
  *this = HardState();
  return MergeHardState(this, data);
}

// ---- ConfState ----

size_t ConfState::Size() const {
  // With no nodes and no unknown bytes the size is 0. Standing alone the record is then an empty
  // string; inside SnapshotMetadata it still takes 0A 00.
  size_t n = 0;
  for (uint64_t id : Nodes) n += ScalarSize(id);
  return n + unknown_fields.size();
}

size_t ConfState::MarshalTo(uint8_t* buf) const {
  uint8_t* p = buf;
  for (uint64_t id : Nodes) p = PutScalar(p, 1, id);
  p = PutRaw(p, unknown_fields);
  return static_cast<size_t>(p - buf);
}

std::string ConfState::Marshal() const { return MarshalRecord(*this); }

base::Status ConfState::Unmarshal(std::string_view data) {
  *this = ConfState();
  return MergeConfState(this, data);
}

// ---- ConfChange ----

size_t ConfChange::Size() const {
  size_t n = ScalarSize(ID) + ScalarSize(EnumBits(Type)) + ScalarSize(NodeID);
  // Tests presence, not emptiness, and must use the same condition as MarshalTo.
  if (Context) n += BytesSize(Context->size());
  return n + unknown_fields.size();
}

size_t ConfChange::MarshalTo(uint8_t* buf) const {
  uint8_t* p = buf;
  p = PutScalar(p, 1, ID);
  p = PutScalar(p, 2, EnumBits(Type));
  p = PutScalar(p, 3, NodeID);
  if (Context) p = PutBytes(p, 4, *Context);
  p = PutRaw(p, unknown_fields);
  return static_cast<size_t>(p - buf);
}

std::string ConfChange::Marshal() const { return MarshalRecord(*this); }

base::Status ConfChange::Unmarshal(std::string_view data) {
  *this = ConfChange();
  return MergeConfChange(this, data);
}

// ---- SnapshotMetadata ----

size_t SnapshotMetadata::Size() const {
  // BytesSize adds the tag and length around the nested record. A default SnapshotMetadata has 2 +
  // 2 + 2 = 6 bytes.
  return BytesSize(ConfState.Size()) + ScalarSize(Index) + ScalarSize(Term) +
         unknown_fields.size();
}

size_t SnapshotMetadata::MarshalTo(uint8_t* buf) const {
  uint8_t* p = buf;
  p = PutEmbedded(p, 1, ConfState);
  p = PutScalar(p, 2, Index);
  p = PutScalar(p, 3, Term);
  p = PutRaw(p, unknown_fields);
  return static_cast<size_t>(p - buf);
}

std::string SnapshotMetadata::Marshal() const { return MarshalRecord(*this); }

base::Status SnapshotMetadata::Unmarshal(std::string_view data) {
  *this = SnapshotMetadata();
  return MergeSnapshotMetadata(this, data);
}

// ---- Snapshot ----

size_t Snapshot::Size() const {
  size_t n = 0;
  if (Data) n += BytesSize(Data->size());
  // Metadata is counted unconditionally, so a default Snapshot is 12 06 followed by the 6 metadata
  // bytes, 8 in all.
  return n + BytesSize(Metadata.Size()) + unknown_fields.size();
}

size_t Snapshot::MarshalTo(uint8_t* buf) const {
  uint8_t* p = buf;
  if (Data) p = PutBytes(p, 1, *Data);
  p = PutEmbedded(p, 2, Metadata);
  p = PutRaw(p, unknown_fields);
  return static_cast<size_t>(p - buf);
}

std::string Snapshot::Marshal() const { return MarshalRecord(*this); }

base::Status Snapshot::Unmarshal(std::string_view data) {
  *this = Snapshot();
  return MergeSnapshot(this, data);
}

// ---- Message ----

size_t Message::Size() const {
  size_t n = ScalarSize(EnumBits(Type)) + ScalarSize(To) + ScalarSize(From) + ScalarSize(Term) +
             ScalarSize(LogTerm) + ScalarSize(Index);
  // Sizes are not cached: each entry is measured here and again in PutEmbedded for its length
  // prefix, so the cost of Size counts twice when a Message is marshalled.
  for (const Entry& e : Entries) n += BytesSize(e.Size());
  // The literal 2 is Reject, one tag byte plus a varint of 0 or 1. A default Message comes to 12 +
  // 2 + 10 + 2 + 2 = 28 bytes, 10 of them for the empty snapshot.
  n += ScalarSize(Commit) + BytesSize(Snapshot.Size()) + 2 + ScalarSize(RejectHint);
  if (Context) n += BytesSize(Context->size());
  return n + unknown_fields.size();
}

size_t Message::MarshalTo(uint8_t* buf) const {
  uint8_t* p = buf;
  p = PutScalar(p, 1, EnumBits(Type));
  p = PutScalar(p, 2, To);
  p = PutScalar(p, 3, From);
  p = PutScalar(p, 4, Term);
  p = PutScalar(p, 5, LogTerm);
  p = PutScalar(p, 6, Index);
  // Writes tag 3A, a length and the body for each entry, in vector order; decoding appends them in
  // that same order. An empty vector writes nothing.
  for (const Entry& e : Entries) p = PutEmbedded(p, 7, e);
  p = PutScalar(p, 8, Commit);
  p = PutEmbedded(p, 9, Snapshot);
  p = PutScalar(p, 10, Reject ? 1 : 0);
  p = PutScalar(p, 11, RejectHint);
  if (Context) p = PutBytes(p, 12, *Context);
  p = PutRaw(p, unknown_fields);
  return static_cast<size_t>(p - buf);
}

std::string Message::Marshal() const { return MarshalRecord(*this); }

base::Status Message::Unmarshal(std::string_view data) {
  *this = Message();
  return MergeMessage(this, data);
}

}  // namespace unicorv::hoard::raft::raftpb
