// Per-record tables resolved once for the codecs' hot paths: each member's
// type and its byte offset inside the outermost record, so a codec neither
// calls the type functions nor walks accessor chains per value. Private to
// machinery/reflect.
//
// Thread safety: built on first use under a once flag, immutable afterwards.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "machinery/reflect/type.h"

namespace unicorv::machinery::reflect::internal {

struct JsonSlot {
  const JsonMember* member;
  const TypeInfo* type;
  size_t offset;  // from the record to the member (inline chains folded)
  bool omit_empty;
  // type->kind and whether the type has a leaf, beside the offset, so the
  // reader picks its path without first loading the type.
  Kind kind = Kind::kLeaf;
  bool leaf = false;
  // The name as it stands in the input, quotes included ("name").
  std::string quoted;
  // The member as compact input has it, separator and colon included
  // (,"name":), followed by kKeyPad zero bytes, so that it is compared
  // sixteen bytes at a time; `keyed_len` counts the bytes that matter.
  std::string keyed;
  size_t keyed_len = 0;
};
inline constexpr size_t kKeyPad = 16;

struct ProtoSlot {
  const Field* field;
  const TypeInfo* type;
  size_t offset;
  int32_t number;
  bool repeats;  // a list or a map: the next occurrence is likely the same field
  Kind kind;     // type->kind, kept beside the offset for the text fast path
};

// Every RecordInfo is made as a RecordPlan (type.cc), so the codecs reach the
// resolved tables from TypeInfo::record without a lookup.
struct FieldSlot {
  const TypeInfo* type;
  size_t offset;
};

struct RecordPlan : RecordInfo {
  std::vector<FieldSlot> all;    // fields, same order
  std::vector<JsonSlot> json;    // json_members, same order
  // The members no JSON name reaches ("-", or hidden by a promoted name of
  // the same depth), inline members' ones included: a decode that reuses a
  // record resets them.
  std::vector<FieldSlot> json_hidden;
  // Index + 1 into `json` by JsonNameHash (0: empty), open addressing; its
  // size is a power of two, at least twice the members.
  std::vector<uint16_t> json_hash;
  std::vector<ProtoSlot> proto;  // proto_order, same order
  // Highest field number plus one, and the index into `proto` of every
  // number below it (-1 for none), when the numbers are dense enough.
  std::vector<int16_t> proto_index;
  const void* defaults = nullptr;  // a default-constructed record, kept
  // The record's size as far as its members show it (the last member's
  // offset plus a word): enough to size a list's first buffer.
  size_t approx_size = 0;
  std::atomic<bool> ready{false};
  std::once_flag once;
};

void BuildPlan(const TypeInfo* t);

// The hash of a member name: its length and three of its bytes, enough to
// tell the names of one record apart in most cases.
inline uint32_t JsonNameHash(std::string_view k) {
  uint32_t h = static_cast<uint32_t>(k.size());
  if (!k.empty()) {
    h ^= static_cast<uint32_t>(static_cast<unsigned char>(k[0])) << 8 ^
         static_cast<uint32_t>(static_cast<unsigned char>(k[k.size() - 1])) << 16 ^
         static_cast<uint32_t>(static_cast<unsigned char>(k[k.size() / 2])) << 24;
  }
  return h * 0x9E3779B1u;
}

// The member named exactly `key`, nullptr when none.
inline const JsonSlot* FindJsonSlot(const RecordPlan& plan, std::string_view key) {
  const size_t mask = plan.json_hash.size() - 1;
  for (size_t i = JsonNameHash(key) & mask;; i = (i + 1) & mask) {
    uint16_t e = plan.json_hash[i];
    if (e == 0) return nullptr;
    const JsonSlot& s = plan.json[e - 1u];
    if (s.member->name == key) return &s;
  }
}

// Sets *s to `v`. Into a member that holds no heap buffer (a fresh one,
// the usual case) or whose buffer is too small, a new text is built and
// moved in: cheaper than the general replace path, which guards against
// overlap and handles every size change.
// Copies n bytes with a few overlapping word moves, without a call: the
// texts of a record are mostly short.
inline void CopyBytes(char* d, const char* p, size_t n) {
  auto move = [](char* to, const char* from, auto word) {
    std::memcpy(&word, from, sizeof word);
    std::memcpy(to, &word, sizeof word);
  };
  if (n >= 16) {
    std::memcpy(d, p, n);
  } else if (n >= 8) {
    move(d, p, uint64_t{});
    move(d + n - 8, p + n - 8, uint64_t{});
  } else if (n >= 4) {
    move(d, p, uint32_t{});
    move(d + n - 4, p + n - 4, uint32_t{});
  } else if (n > 0) {
    d[0] = p[0];
    d[n / 2] = p[n / 2];
    d[n - 1] = p[n - 1];
  }
}

inline void AssignText(std::string* s, std::string_view v) {
  constexpr size_t kInline = 15;  // the short-text buffer of std::string
  const size_t n = v.size();
  // A reused member most often gets a text of the length it had.
  if (n <= s->size()) {
    s->resize(n);
    CopyBytes(s->data(), v.data(), n);
  } else if (s->capacity() <= kInline || s->capacity() < n) {
    *s = std::string(v);
  } else {
    s->assign(v.data(), n);
  }
}

// REQUIRES t->record != nullptr.
inline const RecordPlan& PlanOf(const TypeInfo* t) {
  const auto* p = static_cast<const RecordPlan*>(t->record);
  if (!p->ready.load(std::memory_order_acquire)) BuildPlan(t);
  return *p;
}

}  // namespace unicorv::machinery::reflect::internal
