/*
 * Turns a described value into text and feeds bytes into two running checksums. DeepDump starts
 * Dump at the top type, and Dump calls itself for list elements, map values, optional contents and
 * record fields, appending to one shared string. Each level begins with the type's name and
 * brackets its contents. The hashers know nothing of types: they fold bytes into their state, so
 * writing a text in pieces gives the same sum as writing it whole.
 */
#include "pkg/util/hash/hash.h"

#include <fmt/format.h>

#include <cstring>

#include "machinery/reflect/leaf.h"

namespace unicorv::pkg::util::hash {
namespace {

using machinery::reflect::Kind;
using machinery::reflect::TypeInfo;

template <typename T>
T Load(const void* v) {
  // Copying the bytes avoids reading through a cast pointer; T must be trivially copyable.
  T x;
  std::memcpy(&x, v, sizeof x);
  return x;
}

// Texts are written with their length so that no two values share a dump.
void Text(std::string_view s, std::string* out) { *out += fmt::format("{}:", s.size()) + std::string(s); }

// `v` must point to a value of exactly the type `t` describes, since the casts and loads below go
// by t->kind alone.
void Dump(const TypeInfo* t, const void* v, std::string* out) {
  *out += t->name;
  switch (t->kind) {
    case Kind::kBool: *out += Load<bool>(v) ? "(true)" : "(false)"; return;
    // fmt prints the 8-bit integer types as numbers, so 65 gives "(65)" and not a letter.
    case Kind::kInt8: *out += fmt::format("({})", Load<int8_t>(v)); return;
    case Kind::kInt16: *out += fmt::format("({})", Load<int16_t>(v)); return;
    case Kind::kInt32: *out += fmt::format("({})", Load<int32_t>(v)); return;
    case Kind::kInt64: *out += fmt::format("({})", Load<int64_t>(v)); return;
    case Kind::kUint8: *out += fmt::format("({})", Load<uint8_t>(v)); return;
    case Kind::kUint16: *out += fmt::format("({})", Load<uint16_t>(v)); return;
    case Kind::kUint32: *out += fmt::format("({})", Load<uint32_t>(v)); return;
    case Kind::kUint64: *out += fmt::format("({})", Load<uint64_t>(v)); return;
    case Kind::kFloat32: *out += fmt::format("({})", Load<float>(v)); return;
    case Kind::kFloat64: *out += fmt::format("({})", Load<double>(v)); return;
    case Kind::kString:
    case Kind::kBytes:
      *out += "(";
      // The length keeps brackets and separators inside a text from being taken for structure:
      // "a)" is written as "2:a)".
      Text(*static_cast<const std::string*>(v), out);
      *out += ")";
      return;
    case Kind::kList: {
      size_t n = t->list.size(v);
      *out += fmt::format("[{}|", n);
      for (size_t i = 0; i < n; ++i) {
        Dump(t->elem, t->list.at(const_cast<void*>(v), i), out);
        *out += ",";
      }
      *out += "]";
      return;
    }
    case Kind::kMap: {
      *out += fmt::format("{{{}|", t->map.size(v));
      struct Ctx {
        const TypeInfo* elem;
        std::string* out;
      } ctx{t->elem, out};
      // The callback captures nothing, so the element type and the output reach it through the
      // context pointer.
      t->map.each(v, &ctx, [](void* c, const std::string& key, const void* value) {
        auto* x = static_cast<Ctx*>(c);
        Text(key, x->out);
        *x->out += "=";
        Dump(x->elem, value, x->out);
        *x->out += ",";
        return true;
      });
      *out += "}";
      return;
    }
    case Kind::kOptional:
      // An absent value gives "(nil)", while a present one opens with "(&" even when it is empty,
      // so the two differ.
      if (!t->opt.has(v)) {
        *out += "(nil)";
        return;
      }
      *out += "(&";
      Dump(t->elem, t->opt.get(const_cast<void*>(v)), out);
      *out += ")";
      return;
    case Kind::kRecord:
    case Kind::kLeaf:
      break;
  }
  // Leaves that have fields are dumped here as well; the encodings below serve only types without
  // a record.
  if (t->record) {
    *out += "{";
    // Empty fields are written too, so a value moving from one field to another changes the dump.
    for (const auto& f : t->record->fields) {
      *out += f.name + ":";
      Dump(f.type(), f.Get(v), out);
      *out += ";";
    }
    *out += "}";
    return;
  }
  // A leaf without fields: its exact protobuf body, else its text form.
  if (t->leaf && t->leaf->proto_size && t->leaf->proto_write) {
    // The buffer is sized first because proto_write fills memory it is given; the body may hold
    // zero bytes, which the length prefix in Text allows for.
    std::string body(t->leaf->proto_size(v), '\0');
    t->leaf->proto_write(v, reinterpret_cast<uint8_t*>(body.data()));
    *out += "(";
    Text(body, out);
    *out += ")";
  } else if (t->leaf && t->leaf->format_text) {
    *out += "(";
    Text(t->leaf->format_text(v), out);
    *out += ")";
  }
}

}  // namespace

void Fnv32a::Write(std::string_view data) {
  for (unsigned char c : data) {
    // The xor comes before the multiplication, which is the FNV-1a order; the product wraps modulo
    // 2^32.
    h_ ^= c;
    h_ *= 16777619u;
  }
}

void Adler32::Write(std::string_view data) {
  for (unsigned char c : data) {
    // The remainder keeps both sums below 2^16, so Sum32 can pack them into one word. From the
    // start state, "a" (97) makes both 98, giving 0x00620062.
    a_ = (a_ + c) % 65521u;
    b_ = (b_ + a_) % 65521u;
  }
}

std::string DeepDump(const TypeInfo* t, const void* v) {
  std::string out;
  Dump(t, v, &out);
  return out;
}

}  // namespace unicorv::pkg::util::hash
