/*
 * Encodes reflected values as protobuf wire bytes and decodes them again, driven by TypeInfo and
 * each record's field plan. Encoding takes two passes: the size functions store the length of each
 * nested message in a SizeCache, then the write functions take those lengths back in the same
 * order, so both passes must visit a value identically. Decoding runs the fast F readers first; if
 * they fail, the target is reset and ReadBody goes over the input again to produce the error. The
 * two readers must therefore agree on what they accept and what they store. A ReadCtx carries the
 * limits and the current nesting depth through either reader.
 */
#include "machinery/reflect/proto.h"

#include <cstring>
#include <limits>
#include <vector>

#include "machinery/reflect/leaf.h"
#include "machinery/reflect/plan.h"
#include "machinery/reflect/proto_wire.h"

namespace unicorv::machinery::reflect {
namespace {

using wire::WireType;

// Sizes of nested messages in the order the writer meets them, so each is
// computed once.
class SizeCache {
 public:
  SizeCache() = default;
  // A member-wise copy would point data_ at the other object's inline array, or free one heap
  // block twice.
  SizeCache(const SizeCache&) = delete;
  SizeCache& operator=(const SizeCache&) = delete;
  ~SizeCache() {
    if (data_ != inline_) delete[] data_;
  }
  size_t size() const { return size_; }
  void push_back(uint32_t v) {
    if (size_ == cap_) Grow();
    data_[size_++] = v;
  }
  uint32_t& operator[](size_t i) { return data_[i]; }
  const uint32_t& operator[](size_t i) const { return data_[i]; }

 private:
  // Doubles the room, 256 to 512 to 1024. The first growth moves out of inline_, which did not
  // come from new[] and must not be deleted. References into the old array are dead afterwards.
  void Grow() {
    auto* d = new uint32_t[cap_ * 2];
    std::memcpy(d, data_, size_ * sizeof(uint32_t));
    if (data_ != inline_) delete[] data_;
    data_ = d;
    cap_ *= 2;
  }
  // Most records nest fewer messages than this: no allocation for them.
  uint32_t inline_[256];
  uint32_t* data_ = inline_;
  size_t size_ = 0;
  // Must equal the length of inline_, because push_back grows only when size_ reaches this value.
  size_t cap_ = 256;
};

size_t BodySize(const TypeInfo* t, const void* v, SizeCache* c);
size_t FieldSize(const TypeInfo* t, const void* v, int32_t n, SizeCache* c);


// Signed values are widened to 64 bits with their sign before the cast, so an int32 of -1 becomes
// all ones and takes ten bytes as a varint, which is how protobuf encodes negative int32 values.
uint64_t ScalarVarint(Kind k, const void* v) {
  switch (k) {
    case Kind::kBool: return *static_cast<const bool*>(v) ? 1 : 0;
    case Kind::kInt8: return static_cast<uint64_t>(static_cast<int64_t>(*static_cast<const int8_t*>(v)));
    case Kind::kInt16: return static_cast<uint64_t>(static_cast<int64_t>(*static_cast<const int16_t*>(v)));
    case Kind::kInt32: return static_cast<uint64_t>(static_cast<int64_t>(*static_cast<const int32_t*>(v)));
    case Kind::kInt64: return static_cast<uint64_t>(*static_cast<const int64_t*>(v));
    case Kind::kUint8: return *static_cast<const uint8_t*>(v);
    case Kind::kUint16: return *static_cast<const uint16_t*>(v);
    case Kind::kUint32: return *static_cast<const uint32_t*>(v);
    case Kind::kUint64: return *static_cast<const uint64_t*>(v);
    default: return 0;
  }
}

// A message-shaped value's body size: records, leaves, map entries, and a
// list nested in a list or map (wrapped as {1: repeated}).
size_t MessageSize(const TypeInfo* t, const void* v, SizeCache* c) {
  if (t->leaf) {
    // Kept too, so the writer does not ask the leaf twice.
    size_t n = t->leaf->proto_size(v);
    c->push_back(static_cast<uint32_t>(n));
    return n;
  }
  // The slot is reserved before the children are measured, because the writer needs a message's
  // length before those of the messages inside it. It is kept as an index, since a push may move
  // the array. A record holding just two messages of 3 and 5 bytes, each with a one-byte tag and a
  // one-byte length, leaves 12, 3, 5 in the cache.
  size_t slot = c->size();
  c->push_back(0);
  size_t n;
  if (t->kind == Kind::kList) {
    n = FieldSize(t, v, 1, c);
  } else {
    n = BodySize(t, v, c);
  }
  (*c)[slot] = static_cast<uint32_t>(n);
  return n;
}

// The map walk takes a captureless callback with a void pointer, so the running total and the
// cache travel in this struct.
struct MapSizeState {
  const TypeInfo* elem;
  int32_t n;
  SizeCache* c;
  size_t total;
};

// Returns the bytes the whole field takes, tag included. It has to mirror WriteField case by case:
// a byte counted here but not written there, or the reverse, makes an enclosing length wrong.
size_t FieldSize(const TypeInfo* t, const void* v, int32_t n, SizeCache* c) {
  switch (t->kind) {
    case Kind::kBool: case Kind::kInt8: case Kind::kInt16: case Kind::kInt32: case Kind::kInt64:
    case Kind::kUint8: case Kind::kUint16: case Kind::kUint32: case Kind::kUint64:
      return wire::VarintFieldSize(n, ScalarVarint(t->kind, v));
    case Kind::kFloat32: return wire::TagSize(n) + 4;
    case Kind::kFloat64: return wire::TagSize(n) + 8;
    case Kind::kString: return wire::BytesFieldSize(n, static_cast<const std::string*>(v)->size());
    case Kind::kBytes: {
      const auto& b = *static_cast<const Bytes*>(v);
      // Null bytes without content leave the field out, while empty bytes that are not null still
      // go through as a field. WriteField makes the same test.
      return b.is_null && b.data.empty() ? 0 : wire::BytesFieldSize(n, b.data.size());
    }
    case Kind::kOptional:
      // An absent optional adds nothing. A present one is sized as its plain value under the same
      // field number, with no extra framing.
      return t->opt.has(v) ? FieldSize(t->elem, t->opt.get(const_cast<void*>(v)), n, c) : 0;
    case Kind::kList: {
      size_t total = 0, k = t->list.size(v);
      if (t->elem->kind == Kind::kString) {
        for (size_t i = 0; i < k; ++i) {
          total += wire::BytesFieldSize(n, static_cast<const std::string*>(t->list.at(const_cast<void*>(v), i))->size());
        }
        return total;
      }
      // Numbers are counted with a tag for each element, that is unpacked, though the readers
      // accept both layouts. The list 1, 2, 3 under field 4 takes six bytes.
      for (size_t i = 0; i < k; ++i) {
        const void* e = t->list.at(const_cast<void*>(v), i);
        if (t->elem->kind == Kind::kList || t->elem->kind == Kind::kMap) {
          total += wire::BytesFieldSize(n, MessageSize(t->elem, e, c));
        } else {
          total += FieldSize(t->elem, e, n, c);
        }
      }
      return total;
    }
    case Kind::kMap: {
      MapSizeState s{t->elem, n, c, 0};
      t->map.each(v, &s, [](void* ctx, const std::string& key, const void* val) {
        auto* s = static_cast<MapSizeState*>(ctx);
        // A map entry is a message of its own with the key as field 1 and the value as field 2, so
        // it needs a slot before its value pushes any. Key "a" with text "1" gives an entry of 3 +
        // 3 = 6 bytes, or 8 with a one-byte tag and the length in front.
        size_t slot = s->c->size();
        s->c->push_back(0);
        size_t entry = wire::BytesFieldSize(1, key.size());
        if (s->elem->kind == Kind::kString) {
          entry += wire::BytesFieldSize(2, static_cast<const std::string*>(val)->size());
        } else if (s->elem->kind == Kind::kList || s->elem->kind == Kind::kMap) {
          entry += wire::BytesFieldSize(2, MessageSize(s->elem, val, s->c));
        } else {
          entry += FieldSize(s->elem, val, 2, s->c);
        }
        (*s->c)[slot] = static_cast<uint32_t>(entry);
        s->total += wire::BytesFieldSize(s->n, entry);
        return true;
      });
      return s.total;
    }
    case Kind::kRecord:
    case Kind::kLeaf:
      return wire::BytesFieldSize(n, MessageSize(t, v, c));
  }
  return 0;
}

size_t BodySize(const TypeInfo* t, const void* v, SizeCache* c) {
  // Only an outermost leaf gets here, as MessageSize handles nested ones itself. An outermost body
  // has no length prefix, so nothing is cached for it, and WriteBody takes nothing either.
  if (t->leaf) return t->leaf->proto_size(v);
  size_t total = 0;
  const char* base = static_cast<const char*>(v);
  for (const internal::ProtoSlot& s : internal::PlanOf(t).proto) {
    // Texts are most members: sized here without the general dispatch.
    if (s.kind == Kind::kString) {
      total += wire::BytesFieldSize(s.number, reinterpret_cast<const std::string*>(base + s.offset)->size());
    } else {
      total += FieldSize(s.type, base + s.offset, s.number, c);
    }
  }
  return total;
}

// Walks the cache from front to back. Take must run exactly once for each message or map entry
// written; one call too many or too few shifts the lengths of all that follow.
struct Writer {
  const SizeCache& c;
  size_t next = 0;
  uint32_t Take() { return c[next++]; }
};

uint8_t* WriteBody(const TypeInfo* t, const void* v, uint8_t* p, Writer& w);
uint8_t* WriteField(const TypeInfo* t, const void* v, int32_t n, uint8_t* p, Writer& w);

uint8_t* WriteMessage(const TypeInfo* t, const void* v, int32_t n, uint8_t* p, Writer& w) {
  p = wire::PutTag(p, n, wire::kLengthDelimited);
  // The length is taken before any content is written, since nested messages take the entries
  // after it. Knowing it up front lets the body be written directly behind it, with no bytes moved
  // later.
  p = wire::PutVarint(p, w.Take());
  // The leaf must write exactly as many bytes as its proto_size reported, because that number is
  // already in the output.
  if (t->leaf) return t->leaf->proto_write(v, p);
  if (t->kind == Kind::kList) return WriteField(t, v, 1, p, w);
  return WriteBody(t, v, p, w);
}

struct MapWriteState {
  const TypeInfo* elem;
  int32_t n;
  uint8_t* p;
  Writer* w;
};

uint8_t* WriteField(const TypeInfo* t, const void* v, int32_t n, uint8_t* p, Writer& w) {
  switch (t->kind) {
    case Kind::kBool: case Kind::kInt8: case Kind::kInt16: case Kind::kInt32: case Kind::kInt64:
    case Kind::kUint8: case Kind::kUint16: case Kind::kUint32: case Kind::kUint64:
      return wire::PutVarintField(p, n, ScalarVarint(t->kind, v));
    case Kind::kFloat32:
      p = wire::PutTag(p, n, wire::kFixed32);
      // The bytes are copied in host order. The wire format is little-endian, so this relies on a
      // little-endian host.
      std::memcpy(p, v, 4);
      return p + 4;
    case Kind::kFloat64:
      p = wire::PutTag(p, n, wire::kFixed64);
      std::memcpy(p, v, 8);
      return p + 8;
    case Kind::kString: return wire::PutBytesField(p, n, *static_cast<const std::string*>(v));
    case Kind::kBytes: {
      const auto& b = *static_cast<const Bytes*>(v);
      return b.is_null && b.data.empty() ? p : wire::PutBytesField(p, n, b.data);
    }
    case Kind::kOptional:
      return t->opt.has(v) ? WriteField(t->elem, t->opt.get(const_cast<void*>(v)), n, p, w) : p;
    case Kind::kList: {
      size_t k = t->list.size(v);
      if (t->elem->kind == Kind::kString) {
        for (size_t i = 0; i < k; ++i) {
          p = wire::PutBytesField(p, n, *static_cast<const std::string*>(t->list.at(const_cast<void*>(v), i)));
        }
        return p;
      }
      for (size_t i = 0; i < k; ++i) {
        const void* e = t->list.at(const_cast<void*>(v), i);
        if (t->elem->kind == Kind::kList || t->elem->kind == Kind::kMap) p = WriteMessage(t->elem, e, n, p, w);
        else p = WriteField(t->elem, e, n, p, w);
      }
      return p;
    }
    case Kind::kMap: {
      // The output position moves into the state for the length of the walk and comes back through
      // s.p. The map must be walked in the same order as in the size pass, or entries would get
      // each other's lengths.
      MapWriteState s{t->elem, n, p, &w};
      t->map.each(v, &s, [](void* ctx, const std::string& key, const void* val) {
        auto* s = static_cast<MapWriteState*>(ctx);
        uint8_t* q = wire::PutTag(s->p, s->n, wire::kLengthDelimited);
        q = wire::PutVarint(q, s->w->Take());
        q = wire::PutBytesField(q, 1, key);
        if (s->elem->kind == Kind::kString) q = wire::PutBytesField(q, 2, *static_cast<const std::string*>(val));
        else if (s->elem->kind == Kind::kList || s->elem->kind == Kind::kMap) q = WriteMessage(s->elem, val, 2, q, *s->w);
        else q = WriteField(s->elem, val, 2, q, *s->w);
        s->p = q;
        return true;
      });
      return s.p;
    }
    case Kind::kRecord:
    case Kind::kLeaf:
      return WriteMessage(t, v, n, p, w);
  }
  return p;
}

uint8_t* WriteBody(const TypeInfo* t, const void* v, uint8_t* p, Writer& w) {
  if (t->leaf) return t->leaf->proto_write(v, p);
  const char* base = static_cast<const char*>(v);
  // Goes through the same slots in the same order as BodySize, which keeps the cached lengths in
  // step.
  for (const internal::ProtoSlot& s : internal::PlanOf(t).proto) {
    if (s.kind == Kind::kString) {
      p = wire::PutBytesField(p, s.number, *reinterpret_cast<const std::string*>(base + s.offset));
    } else {
      p = WriteField(s.type, base + s.offset, s.number, p, w);
    }
  }
  return p;
}

// ---------------------------------------------------------------- reading

struct ReadCtx {
  const ProtoLimits& limits;
  // Number of message bodies currently open, raised on entry to a body and lowered when it has
  // been read to its end.
  size_t depth = 0;
};

base::Status ReadBody(const TypeInfo* t, void* v, std::string_view body, ReadCtx& c);

base::Status WrongType(const Field* f, WireType wt) {
  return base::InvalidArgument("proto: wrong wireType = " + std::to_string(static_cast<int>(wt)) + " for field " +
                               f->name);
}

// Refuses a value that does not fit instead of cutting it to width. For int8, 200 is refused,
// while a varint of 64 one bits turns into -1 and is stored. On refusal the target is left
// untouched.
template <typename I>
bool StoreInt(Kind k, uint64_t u, void* v) {
  if constexpr (std::is_signed_v<I>) {
    int64_t x = static_cast<int64_t>(u);
    if (x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max()) return false;
    *static_cast<I*>(v) = static_cast<I>(x);
  } else {
    if (u > std::numeric_limits<I>::max()) return false;
    *static_cast<I*>(v) = static_cast<I>(u);
  }
  return true;
}

bool StoreVarint(Kind k, uint64_t u, void* v) {
  switch (k) {
    // A bool takes any varint, and every nonzero value counts as true.
    case Kind::kBool: *static_cast<bool*>(v) = u != 0; return true;
    case Kind::kInt8: return StoreInt<int8_t>(k, u, v);
    case Kind::kInt16: return StoreInt<int16_t>(k, u, v);
    case Kind::kInt32: return StoreInt<int32_t>(k, u, v);
    case Kind::kInt64: return StoreInt<int64_t>(k, u, v);
    case Kind::kUint8: return StoreInt<uint8_t>(k, u, v);
    case Kind::kUint16: return StoreInt<uint16_t>(k, u, v);
    case Kind::kUint32: return StoreInt<uint32_t>(k, u, v);
    case Kind::kUint64: return StoreInt<uint64_t>(k, u, v);
    default: return false;
  }
}

// Needs the enumerators from kBool to kUint64 to stay contiguous and to hold only kinds sent as
// varints. The readers also use this test to decide which lists may arrive packed.
inline bool IsVarintKind(Kind k) { return k >= Kind::kBool && k <= Kind::kUint64; }

// Reads one occurrence of a field of type t (for lists: one element, or a
// packed run) into v.
base::Status ReadOne(const TypeInfo* rec, const Field* f, const TypeInfo* t, void* v, wire::Reader& r, WireType wt,
                     ReadCtx& c) {
  Kind k = t->kind;
  if (IsVarintKind(k)) {
    if (wt != wire::kVarint) return WrongType(f, wt);
    uint64_t u;
    UNICORV_RETURN_IF_ERROR(r.Varint(&u));
    // The message prints the number as signed, so a varint of 64 one bits sent to a uint32 field
    // is reported as -1.
    if (!StoreVarint(k, u, v)) {
      return base::InvalidArgument("proto: value " + std::to_string(static_cast<int64_t>(u)) + " of field " +
                                   rec->name + "." + f->name + " does not fit " + t->name);
    }
    return base::OkStatus();
  }
  switch (k) {
    case Kind::kFloat32: {
      if (wt != wire::kFixed32) return WrongType(f, wt);
      uint32_t x;
      UNICORV_RETURN_IF_ERROR(r.Fixed32(&x));
      std::memcpy(v, &x, 4);
      return base::OkStatus();
    }
    case Kind::kFloat64: {
      if (wt != wire::kFixed64) return WrongType(f, wt);
      uint64_t x;
      UNICORV_RETURN_IF_ERROR(r.Fixed64(&x));
      std::memcpy(v, &x, 8);
      return base::OkStatus();
    }
    case Kind::kString: {
      if (wt != wire::kLengthDelimited) return WrongType(f, wt);
      std::string_view s;
      UNICORV_RETURN_IF_ERROR(r.Bytes(&s));
      // Replaces the former text, so when a single text field occurs more than once the last
      // occurrence wins.
      static_cast<std::string*>(v)->assign(s);
      return base::OkStatus();
    }
    case Kind::kBytes: {
      if (wt != wire::kLengthDelimited) return WrongType(f, wt);
      std::string_view s;
      UNICORV_RETURN_IF_ERROR(r.Bytes(&s));
      *static_cast<Bytes*>(v) = Bytes(std::string(s));
      return base::OkStatus();
    }
    case Kind::kOptional:
      return ReadOne(rec, f, t->elem, t->opt.emplace(v), r, wt, c);
    case Kind::kRecord:
    case Kind::kLeaf: {
      if (wt != wire::kLengthDelimited) return WrongType(f, wt);
      std::string_view s;
      UNICORV_RETURN_IF_ERROR(r.Bytes(&s));
      // A repeated occurrence of a message field merges into it.
      return ReadBody(t, v, s, c);
    }
    case Kind::kList: {
      const TypeInfo* e = t->elem;
      // A length-delimited value for a list of numbers is a run of bare values without tags.
      // Unpacked elements arrive with the number's own wire type and take the single-element path
      // below. Both append, so a body may mix the two.
      if (wt == wire::kLengthDelimited && (IsVarintKind(e->kind) || e->kind == Kind::kFloat32 || e->kind == Kind::kFloat64)) {
        // Packed numbers.
        std::string_view s;
        UNICORV_RETURN_IF_ERROR(r.Bytes(&s));
        wire::Reader pr(s);
        WireType ewt = IsVarintKind(e->kind) ? wire::kVarint : (e->kind == Kind::kFloat32 ? wire::kFixed32 : wire::kFixed64);
        while (!pr.done()) {
          size_t n = t->list.size(v);
          t->list.resize(v, n + 1);
          UNICORV_RETURN_IF_ERROR(ReadOne(rec, f, e, t->list.at(v, n), pr, ewt, c));
        }
        return base::OkStatus();
      }
      // Appends to what the list already holds, so occurrences scattered over the body collect in
      // order of arrival.
      size_t n = t->list.size(v);
      t->list.resize(v, n + 1);
      if (e->kind == Kind::kList || e->kind == Kind::kMap) {
        if (wt != wire::kLengthDelimited) return WrongType(f, wt);
        std::string_view s;
        UNICORV_RETURN_IF_ERROR(r.Bytes(&s));
        // These bytes are a wrapper message, which ReadBody opens. Going through ReadOne would
        // wrongly treat them as an element of the inner list.
        return ReadBody(e, t->list.at(v, n), s, c);
      }
      return ReadOne(rec, f, e, t->list.at(v, n), r, wt, c);
    }
    case Kind::kMap: {
      if (wt != wire::kLengthDelimited) return WrongType(f, wt);
      std::string_view entry;
      UNICORV_RETURN_IF_ERROR(r.Bytes(&entry));
      wire::Reader er(entry);
      // A placeholder until field 2 is seen; has_value guards every read from it.
      wire::Reader vr(std::string_view{});
      WireType vwt = wire::kVarint;
      bool has_value = false;
      std::string key;
      while (!er.done()) {
        int32_t num;
        WireType ewt;
        UNICORV_RETURN_IF_ERROR(er.Tag(&num, &ewt));
        // A field 1 with another wire type is not taken as a key and falls through to the skip
        // below.
        if (num == 1 && ewt == wire::kLengthDelimited) {
          std::string_view ks;
          UNICORV_RETURN_IF_ERROR(er.Bytes(&ks));
          key.assign(ks);
          continue;
        }
        if (num == 2) {
          // Decoded once the key is known (the key may come second).
          vr = er;
          vwt = ewt;
          has_value = true;
        }
        // Moves past the value, while vr keeps the position where it starts. If an entry holds
        // several values, only the last one is decoded.
        UNICORV_RETURN_IF_ERROR(er.Skip(ewt));
      }
      const TypeInfo* e = t->elem;
      // An entry that never named a key is stored under the empty one.
      void* slot = t->map.slot(v, key);
      // A later entry with the same key must replace the earlier value. Without the reset, lists
      // would append to it and records would merge into it. It also gives an entry without a value
      // the type's reset state.
      e->reset(slot);
      if (!has_value) return base::OkStatus();
      if (e->kind == Kind::kList || e->kind == Kind::kMap) {
        if (vwt != wire::kLengthDelimited) return WrongType(f, vwt);
        std::string_view vs;
        UNICORV_RETURN_IF_ERROR(vr.Bytes(&vs));
        return ReadBody(e, slot, vs, c);
      }
      return ReadOne(rec, f, e, slot, vr, vwt, c);
    }
    default:
      return base::Internal("proto: unhandled kind");
  }
}

base::Status ReadBody(const TypeInfo* t, void* v, std::string_view body, ReadCtx& c) {
  // The outermost body counts as level 1, and leaves and wrapper messages count too. With a
  // max_depth of 2, a record inside a record is read and one level more is refused.
  if (++c.depth > c.limits.max_depth) {
    return base::InvalidArgument("proto: nesting deeper than " + std::to_string(c.limits.max_depth) + " levels");
  }
  // Starts out OK, which is what an empty record, list or map body returns, since its loop never
  // runs.
  base::Status st;
  if (t->leaf) {
    st = t->leaf->proto_read(body, v);
  } else if (t->kind == Kind::kList || t->kind == Kind::kMap) {
    // A list or map nested in a list or map: the wrapper message {1: ...}.
    wire::Reader r(body);
    // A stand-alone field description that gives error texts a name to print, as wrapper messages
    // have no record field of their own.
    static const Field kItems = [] { Field f; f.name = "Items"; f.proto_number = 1; return f; }();
    while (st.ok() && !r.done()) {
      int32_t num;
      WireType wt;
      st = r.Tag(&num, &wt);
      if (!st.ok()) break;
      // The container's own type is passed on, so each field 1 is read as one more occurrence of
      // the list or map itself. Other numbers are skipped.
      st = num == 1 ? ReadOne(t, &kItems, t, v, r, wt, c) : r.Skip(wt);
    }
  } else {
    const internal::RecordPlan& plan = internal::PlanOf(t);
    wire::Reader r(body, t->name);
    size_t hint = 0;
    const auto& order = plan.proto;
    const size_t n = order.size();
    char* base = static_cast<char*>(v);
    while (!r.done()) {
      int32_t num;
      WireType wt;
      st = r.Tag(&num, &wt);
      if (!st.ok()) break;
      // Fields usually arrive in ascending order: try the expected one first.
      size_t at = hint;
      if (at >= n || order[at].number != num) {
        // The index turns a field number into a position in the plan, with a negative entry for a
        // number the record lacks. With an index of five entries, number 7 lies past its end and
        // is unknown. An empty index means none was built, so the slots are searched one by one.
        if (static_cast<size_t>(num) < plan.proto_index.size()) {
          int16_t i = plan.proto_index[static_cast<size_t>(num)];
          at = i < 0 ? n : static_cast<size_t>(i);
        } else if (plan.proto_index.empty()) {
          for (at = 0; at < n && order[at].number != num; ++at) {
          }
        } else {
          at = n;
        }
      }
      if (at >= n) {
        // Unknown fields are dropped, not kept, so decoding and encoding again loses them.
        st = r.Skip(wt);
      } else {
        const internal::ProtoSlot& f = order[at];
        st = ReadOne(t, f.field, f.type, base + f.offset, r, wt, c);
        // A repeated field usually repeats; anything else is followed by the next.
        hint = f.repeats ? at : at + 1;
      }
      if (!st.ok()) break;
    }
  }
  --c.depth;
  return st;
}

// ------------------------------------------------------- fast reading
//
// The same reading as ReadBody, returning false instead of building a
// Status. DecodeProto runs it first; on any failure it resets the target
// and reads again the careful way, which reports the error. Both read the
// same inputs to the same values.

struct FastIn {
  const uint8_t* p;
  const uint8_t* end;
};

inline bool FVarint(FastIn& in, uint64_t* v) {
  // A lone byte below 0x80 is the whole value, so small numbers, tags and lengths skip the loop.
  if (in.p < in.end && *in.p < 0x80) {
    *v = *in.p++;
    return true;
  }
  uint64_t r = 0;
  // Each byte brings seven bits, lowest first. The bytes AC 02 give 44 plus 2 shifted by 7, which
  // is 300. Ten bytes that all ask for another one end the loop and fail.
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.p >= in.end) return false;
    uint8_t b = *in.p++;
    r |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) {
      // The tenth byte has room for a single bit, so anything above 1 would not fit in 64 bits.
      if (shift == 63 && b > 1) return false;
      *v = r;
      return true;
    }
  }
  return false;
}

inline bool FTag(FastIn& in, int32_t* field, WireType* wt) {
  // Takes one-byte tags, fields 1 to 15; 0x12 is field 2 with wire type 2. Bytes below 8 would
  // mean field 0 and are left to the general path, which refuses them.
  if (in.p < in.end && *in.p < 0x80 && *in.p >= 8) {
    *field = *in.p >> 3;
    *wt = static_cast<WireType>(*in.p & 7);
    ++in.p;
    return true;
  }
  uint64_t t;
  if (!FVarint(in, &t)) return false;
  uint64_t f = t >> 3;
  // 0x1FFFFFFF is the largest field number protobuf allows.
  if (f == 0 || f > 0x1FFFFFFF) return false;
  *field = static_cast<int32_t>(f);
  *wt = static_cast<WireType>(t & 7);
  return true;
}

inline bool FBytes(FastIn& in, FastIn* out) {
  uint64_t n;
  if (!FVarint(in, &n)) return false;
  // Compares the length with the bytes left instead of adding it to the pointer first, because a
  // huge length could push the pointer past any valid address.
  if (n > static_cast<uint64_t>(in.end - in.p)) return false;
  out->p = in.p;
  out->end = in.p + n;
  in.p += n;
  return true;
}

// Moves past one value without storing it. Wire types other than these four fail the fast pass and
// leave the verdict to the careful reader.
inline bool FSkip(FastIn& in, WireType wt) {
  uint64_t u;
  FastIn s;
  switch (wt) {
    case wire::kVarint: return FVarint(in, &u);
    case wire::kFixed64:
      if (in.end - in.p < 8) return false;
      in.p += 8;
      return true;
    case wire::kLengthDelimited: return FBytes(in, &s);
    case wire::kFixed32:
      if (in.end - in.p < 4) return false;
      in.p += 4;
      return true;
    default: return false;
  }
}

inline std::string_view View(const FastIn& s) {
  return std::string_view(reinterpret_cast<const char*>(s.p), static_cast<size_t>(s.end - s.p));
}

bool FBody(const TypeInfo* t, void* v, FastIn body, ReadCtx& c);

// Counterpart of ReadOne without the record and field arguments, which serve only error texts. A
// change to what one of them accepts or stores has to be made in the other as well.
bool FOne(const TypeInfo* t, void* v, FastIn& in, WireType wt, ReadCtx& c) {
  Kind k = t->kind;
  if (IsVarintKind(k)) {
    uint64_t u;
    return wt == wire::kVarint && FVarint(in, &u) && StoreVarint(k, u, v);
  }
  switch (k) {
    case Kind::kFloat32:
      if (wt != wire::kFixed32 || in.end - in.p < 4) return false;
      std::memcpy(v, in.p, 4);
      in.p += 4;
      return true;
    case Kind::kFloat64:
      if (wt != wire::kFixed64 || in.end - in.p < 8) return false;
      std::memcpy(v, in.p, 8);
      in.p += 8;
      return true;
    case Kind::kString: {
      FastIn s;
      if (wt != wire::kLengthDelimited || !FBytes(in, &s)) return false;
      internal::AssignText(static_cast<std::string*>(v), View(s));
      return true;
    }
    case Kind::kBytes: {
      FastIn s;
      if (wt != wire::kLengthDelimited || !FBytes(in, &s)) return false;
      *static_cast<Bytes*>(v) = Bytes(std::string(View(s)));
      return true;
    }
    case Kind::kOptional:
      return FOne(t->elem, t->opt.emplace(v), in, wt, c);
    case Kind::kRecord:
    case Kind::kLeaf: {
      FastIn s;
      if (wt != wire::kLengthDelimited || !FBytes(in, &s)) return false;
      return FBody(t, v, s, c);
    }
    case Kind::kList: {
      const TypeInfo* e = t->elem;
      if (wt == wire::kLengthDelimited && (IsVarintKind(e->kind) || e->kind == Kind::kFloat32 || e->kind == Kind::kFloat64)) {
        FastIn s;
        if (!FBytes(in, &s)) return false;
        WireType ewt = IsVarintKind(e->kind) ? wire::kVarint : (e->kind == Kind::kFloat32 ? wire::kFixed32 : wire::kFixed64);
        while (s.p < s.end) {
          size_t n = t->list.size(v);
          t->list.resize(v, n + 1);
          if (!FOne(e, t->list.at(v, n), s, ewt, c)) return false;
        }
        return true;
      }
      size_t n = t->list.size(v);
      t->list.resize(v, n + 1);
      if (e->kind == Kind::kList || e->kind == Kind::kMap) {
        FastIn s;
        if (wt != wire::kLengthDelimited || !FBytes(in, &s)) return false;
        return FBody(e, t->list.at(v, n), s, c);
      }
      return FOne(e, t->list.at(v, n), in, wt, c);
    }
    case Kind::kMap: {
      FastIn er;
      if (wt != wire::kLengthDelimited || !FBytes(in, &er)) return false;
      FastIn vr{nullptr, nullptr};
      WireType vwt = wire::kVarint;
      bool has_value = false;
      // A view into the input rather than a copy, so no string is built here for the key.
      std::string_view key;
      while (er.p < er.end) {
        int32_t num;
        WireType ewt;
        if (!FTag(er, &num, &ewt)) return false;
        if (num == 1 && ewt == wire::kLengthDelimited) {
          FastIn ks;
          if (!FBytes(er, &ks)) return false;
          key = View(ks);
          continue;
        }
        if (num == 2) {
          // Remembers where the value starts; the skip below then moves er past it, so the value
          // can be decoded after the key is known.
          vr = er;
          vwt = ewt;
          has_value = true;
        }
        if (!FSkip(er, ewt)) return false;
      }
      const TypeInfo* e = t->elem;
      void* slot = t->map.slot(v, key);
      // As in ReadOne, a repeated key starts from a clean value instead of adding to the earlier
      // one.
      e->reset(slot);
      if (!has_value) return true;
      if (e->kind == Kind::kList || e->kind == Kind::kMap) {
        FastIn vs;
        if (vwt != wire::kLengthDelimited || !FBytes(vr, &vs)) return false;
        return FBody(e, slot, vs, c);
      }
      return FOne(e, slot, vr, vwt, c);
    }
    default:
      return false;
  }
}

bool FBody(const TypeInfo* t, void* v, FastIn body, ReadCtx& c) {
  if (++c.depth > c.limits.max_depth) return false;
  if (t->leaf) {
    if (!t->leaf->proto_read(View(body), v).ok()) return false;
  } else if (t->kind == Kind::kList || t->kind == Kind::kMap) {
    while (body.p < body.end) {
      int32_t num;
      WireType wt;
      if (!FTag(body, &num, &wt)) return false;
      if (!(num == 1 ? FOne(t, v, body, wt, c) : FSkip(body, wt))) return false;
    }
  } else {
    const internal::RecordPlan& plan = internal::PlanOf(t);
    size_t hint = 0;
    const auto& order = plan.proto;
    const size_t n = order.size();
    char* base = static_cast<char*>(v);
    while (body.p < body.end) {
      int32_t num;
      WireType wt;
      // Kept so that the raw tag bytes can be measured and compared when looking for a run of the
      // same field.
      const uint8_t* tag = body.p;
      if (!FTag(body, &num, &wt)) return false;
      size_t at = hint;
      if (at >= n || order[at].number != num) {
        if (static_cast<size_t>(num) < plan.proto_index.size()) {
          int16_t i = plan.proto_index[static_cast<size_t>(num)];
          at = i < 0 ? n : static_cast<size_t>(i);
        } else if (plan.proto_index.empty()) {
          for (at = 0; at < n && order[at].number != num; ++at) {
          }
        } else {
          at = n;
        }
      }
      if (at >= n) {
        if (!FSkip(body, wt)) return false;
        continue;
      }
      const internal::ProtoSlot& f = order[at];
      // Depends on the order of Kind: number kinds must sort below kString. Lists of numbers have
      // to stay out of here, since one length-delimited block can hold many packed elements, and
      // nested lists and maps need their wrapper opened.
      if (f.kind == Kind::kList && wt == wire::kLengthDelimited && f.type->elem->kind >= Kind::kString &&
          f.type->elem->kind != Kind::kList && f.type->elem->kind != Kind::kMap) {
        // A run of elements of one repeated field: the list grows once for
        // the whole run, then each element is read in place.
        const size_t tag_len = static_cast<size_t>(body.p - tag);
        size_t k = 1;
        // Counts ahead on a copy, so body stays at the first element until the list has been
        // resized.
        FastIn look = body, skip;
        if (!FBytes(look, &skip)) return false;
        auto same_tag = [&](const uint8_t* q) {
          for (size_t i = 0; i < tag_len; ++i) {
            if (q[i] != tag[i]) return false;
          }
          return true;
        };
        // Strictly more than the tag must remain, because at least a length byte has to follow.
        // The same bound keeps same_tag inside the input.
        while (static_cast<size_t>(look.end - look.p) > tag_len && same_tag(look.p)) {
          look.p += tag_len;
          // A cut-off element only ends the count here. The outer loop meets it next and fails on
          // it.
          if (!FBytes(look, &skip)) break;
          ++k;
        }
        const TypeInfo* lt = f.type;
        void* list = base + f.offset;
        size_t n0 = lt->list.size(list);
        // With one element already present and a run of three, the list goes from 1 to 4 in one
        // step and the loop fills positions 1 to 3.
        lt->list.resize(list, n0 + k);
        for (size_t i = 0; i < k; ++i) {
          // FTag has already consumed the first element's tag; the later ones are stepped over
          // here.
          if (i > 0) body.p += tag_len;
          if (!FOne(lt->elem, lt->list.at(list, n0 + i), body, wire::kLengthDelimited, c)) return false;
        }
        hint = at;
        continue;
      }
      // Single text fields are stored directly, without the trip through FOne. Any other wire type
      // still goes there and is refused.
      if (f.kind == Kind::kString && wt == wire::kLengthDelimited) {
        FastIn str;
        if (!FBytes(body, &str)) return false;
        internal::AssignText(reinterpret_cast<std::string*>(base + f.offset), View(str));
      } else if (!FOne(f.type, base + f.offset, body, wt, c)) {
        return false;
      }
      hint = f.repeats ? at : at + 1;
    }
  }
  --c.depth;
  return true;
}

}  // namespace

// Runs the full size pass and drops the cache, so encoding afterwards measures the value again.
size_t ProtoSize(const TypeInfo* t, const void* v) {
  SizeCache c;
  return BodySize(t, v, &c);
}

// The size pass runs for the lengths it caches, not for its total. The buffer must have room for
// ProtoSize(t, v) bytes, and the value must not change between the two passes. Returns the
// position just past the last byte written.
uint8_t* EncodeProtoTo(const TypeInfo* t, const void* v, uint8_t* out, size_t size) {
  SizeCache c;
  size_t n = BodySize(t, v, &c);
  (void)n;
  (void)size;
  Writer w{c};
  return WriteBody(t, v, out, w);
}

void EncodeProto(const TypeInfo* t, const void* v, std::string* out) {
  SizeCache c;
  size_t n = BodySize(t, v, &c);
  // Output is appended after what the string already holds. The offset is kept rather than a
  // pointer, since the resize may move the storage.
  size_t base = out->size();
  out->resize(base + n);
  Writer w{c};
  WriteBody(t, v, reinterpret_cast<uint8_t*>(out->data() + base), w);
}

namespace {
base::Status Decode(std::string_view body, const TypeInfo* t, void* v, const ProtoLimits& limits, bool is_default) {
  // Checked before the target is touched, so an oversized input leaves the old value in place.
  if (body.size() > limits.max_bytes) {
    return base::ResourceExhausted("proto: input of " + std::to_string(body.size()) + " bytes exceeds the limit of " +
                                   std::to_string(limits.max_bytes));
  }
  // Reading merges into records and appends to lists, so leftovers would mix with the new data.
  // With is_default the caller vouches that the value is already in its reset state.
  if (!is_default) t->reset(v);
  {
    ReadCtx c{limits};
    const auto* p = reinterpret_cast<const uint8_t*>(body.data());
    if (FBody(t, v, FastIn{p, p + body.size()}, c)) return base::OkStatus();
  }
  // Something is off: read again from the start for the exact error.
  t->reset(v);
  // A new context is needed, because a fast pass that failed inside a body leaves its depth
  // raised.
  ReadCtx c{limits};
  return ReadBody(t, v, body, c);
}
}  // namespace

base::Status DecodeProto(std::string_view body, const TypeInfo* t, void* v, const ProtoLimits& limits) {
  return Decode(body, t, v, limits, false);
}

// Saves the first reset for a target that is still in its default state. If the fast pass fails,
// the target is reset all the same before the second reading.
base::Status DecodeProtoIntoDefault(std::string_view body, const TypeInfo* t, void* v, const ProtoLimits& limits) {
  return Decode(body, t, v, limits, true);
}

}  // namespace unicorv::machinery::reflect
