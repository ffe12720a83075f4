// The record description: one run-time table per C++ type, from which every
// codec, comparison, conversion and by-name setter of the object model works.
//
// A record is a plain struct. Its field table is written once, in the .cc of
// its group, with UNICORV_RECORD; the header only declares it with
// UNICORV_DECLARE_RECORD. Everything generic (JSON, protobuf, conversion by
// name, unstructured maps, dotted-path setting) walks the `TypeInfo` tables
// with plain loops, so a record costs a handful of one-line functions to
// compile, not a tree of templates.
//
//   // pod.h
//   struct Container {
//     std::string Name;
//     std::vector<std::string> Args;
//     bool operator==(const Container&) const = default;
//   };
//   UNICORV_DECLARE_RECORD(Container);
//
//   // records.cc of the group
//   UNICORV_RECORD(Container,
//       UNICORV_FIELD(Name, "name"),
//       UNICORV_FIELD(Args, "args,omitempty"));
//
// Supported member types: bool, fixed-width integers, float, double,
// std::string, Bytes, std::vector<T>, std::map<std::string, T>,
// std::optional<T> (a Go-style nullable reference), Box<T> (the same held
// out of line: recursive records and large, mostly absent members), records
// and leaves. A leaf is a value type with its own JSON and protobuf form
// (quantities, times ...); it plugs in with UNICORV_DECLARE_LEAF / a
// `LeafOps` table (see leaf.h).
//
// Thread safety: the tables are built on first use (thread-safe static
// initialisation) and are immutable afterwards.
#pragma once

#include <cstddef>
#include <new>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace unicorv::machinery::reflect {

enum class Kind : uint8_t {
  kBool,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kFloat32,
  kFloat64,
  kString,
  kBytes,     // base64 in JSON, length-delimited in protobuf
  kList,      // std::vector<T>
  kMap,       // std::map<std::string, T>
  kOptional,  // std::optional<T> or Box<T>: absent is null
  kRecord,
  kLeaf,
};

// The name of a kind as the object model prints it ("int64", "string", ...).
std::string_view KindName(Kind k);
bool IsInteger(Kind k);
bool IsSigned(Kind k);

// Raw bytes ([]byte): a distinct type so it is not mistaken for a list of
// small integers. `null` and empty differ only in `is_null`.
struct Bytes {
  std::string data;
  bool is_null = true;
  Bytes() = default;
  Bytes(std::string d) : data(std::move(d)), is_null(false) {}
  bool operator==(const Bytes& o) const = default;
};

// A nullable, deep-copying owner of a record held out of line: the interface
// of std::optional (codecs, copies and comparisons treat both alike), at the
// cost of one pointer while absent. Used for records that contain themselves
// and for large members that are mostly absent, which std::optional would
// hold inline at their full size.
template <typename T>
class Box {
 public:
  using value_type = T;
  Box() = default;
  Box(std::nullopt_t) {}
  Box(const T& v) : p_(std::make_unique<T>(v)) {}
  Box(T&& v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const std::optional<T>& o) : p_(o ? std::make_unique<T>(*o) : nullptr) {}
  Box(std::optional<T>&& o) : p_(o ? std::make_unique<T>(std::move(*o)) : nullptr) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  // Assignments copy the new value before they let the old one go: the
  // value may live inside the old one (a.Left = a.Left->Left).
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  Box& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }
  Box& operator=(const T& v) {
    p_ = std::make_unique<T>(v);
    return *this;
  }
  Box& operator=(T&& v) {
    p_ = std::make_unique<T>(std::move(v));
    return *this;
  }
  // A plain optional of the same value (a copy).
  operator std::optional<T>() const { return p_ ? std::optional<T>(*p_) : std::nullopt; }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() & { return *p_; }
  const T& operator*() const& { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }
  T& value() & {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  const T& value() const& {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  template <typename U>
  T value_or(U&& fallback) const {
    return p_ ? *p_ : static_cast<T>(std::forward<U>(fallback));
  }
  template <typename... Args>
  T& emplace(Args&&... args) {
    p_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *p_;
  }
  void reset() { p_.reset(); }
  void swap(Box& o) noexcept { p_.swap(o.p_); }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }
  friend bool operator==(const Box& a, std::nullopt_t) { return !a.p_; }
  friend bool operator==(const Box& a, const T& v) { return a.p_ && *a.p_ == v; }
  // Spelled out: else the standard library's optional-against-value
  // comparison takes it, and an absent box would differ from an absent
  // optional.
  friend bool operator==(const Box& a, const std::optional<T>& b) {
    if (!a.p_ || !b) return !a.p_ && !b;
    return *a.p_ == *b;
  }

 private:
  std::unique_ptr<T> p_;
};

struct TypeInfo;
struct LeafOps;
class JsonWriter;
class JsonReader;

// Field flags parsed from the tag text.
enum FieldFlag : uint32_t {
  kOmitEmpty = 1u << 0,
  kInline = 1u << 1,    // the member's fields are the outer record's fields
  kSkipJson = 1u << 2,  // json name "-"
  kOptionalTag = 1u << 3,
};

using TypeFn = const TypeInfo* (*)();
using AccessFn = void* (*)(void*);

// One member of a record, as written in UNICORV_RECORD.
struct FieldDef {
  const char* name = "";  // the member's own (Go-style) name
  const char* tag = "";   // "jsonName[,omitempty][,inline]"
  TypeFn type = nullptr;
  AccessFn access = nullptr;
  int32_t proto_number = 0;          // 0: declaration order
  const char* patch_strategy = "";   // "merge", "replace", "retainKeys", ...
  const char* patch_merge_key = "";  // merge key of a list of records
  size_t offset = 0;                 // of the member in its record: checks the table's order

  constexpr FieldDef Proto(int32_t n) const { FieldDef f = *this; f.proto_number = n; return f; }
  constexpr FieldDef Patch(const char* strategy, const char* merge_key = "") const {
    FieldDef f = *this;
    f.patch_strategy = strategy;
    f.patch_merge_key = merge_key;
    return f;
  }
  // Protobuf only: no JSON member at all (the object model's "-").
  constexpr FieldDef NoProto() const { FieldDef f = *this; f.proto_number = -1; return f; }
};

// The resolved description of a record member.
struct Field {
  std::string name;        // member name ("Spec")
  std::string json_name;   // JSON member name ("spec"); empty for inline
  uint32_t flags = 0;
  int32_t proto_number = 0;  // -1: not in the protobuf form
  std::string patch_strategy;
  std::string patch_merge_key;
  std::string tag;  // the full tag text as the object model prints it
  TypeFn type_fn = nullptr;
  AccessFn access = nullptr;

  const TypeInfo* type() const { return type_fn(); }
  void* Get(void* record) const { return access(record); }
  const void* Get(const void* record) const { return access(const_cast<void*>(record)); }
  bool omit_empty() const { return flags & kOmitEmpty; }
  bool is_inline() const { return flags & kInline; }
  bool skip_json() const { return flags & kSkipJson; }
};

struct ListOps {
  size_t (*size)(const void*);
  void (*resize)(void*, size_t);
  void* (*at)(void*, size_t);
};

struct MapOps {
  size_t (*size)(const void*);
  void (*clear)(void*);
  // The entry under `key`, default-constructed when new.
  void* (*slot)(void*, std::string_view key);
  // nullptr when absent.
  const void* (*find)(const void*, std::string_view key);
  // Calls fn for every entry in ascending key order; stops when fn is false.
  void (*each)(const void*, void* ctx, bool (*fn)(void* ctx, const std::string& key, const void* value));
  // Refilling a map while keeping its nodes (a decoder replacing a map it
  // decoded before): `spare` readies `buf` (kMapSpare bytes, opaque), after
  // which the map's old entries count as spare; `reuse` gives the entry
  // under `key`: one given before under that key (*spared false), else a
  // spare entry renamed to `key` holding its old value (*spared true), else
  // a new default one (*spared false); `drop` frees the spare entries left
  // unused. Every `spare` is followed by one `drop`.
  void (*spare)(void* map, void* buf);
  void* (*reuse)(void* map, void* buf, std::string_view key, bool* spared);
  void (*drop)(void* map, void* buf);
};

// The size of the holder MapOps::spare fills.
inline constexpr size_t kMapSpare = 96;

struct OptionalOps {
  bool (*has)(const void*);
  void* (*get)(void*);     // REQUIRES has
  void* (*emplace)(void*); // the held value, default-constructed when absent
  void (*reset)(void*);
};

// A flattened JSON member of a record: inline members resolved to the fields
// they promote, with the chain of accessors from the outer record.
struct JsonMember {
  std::string_view name;
  std::string key;  // ,"name": as written (the comma is dropped for the first member)
  const Field* field = nullptr;
  const Field* path[4] = {};  // inline ancestors first, then field itself
  uint8_t depth = 0;
  void* Get(void* record) const {
    for (uint8_t i = 0; i < depth; ++i) record = path[i]->Get(record);
    return record;
  }
  const void* Get(const void* record) const { return Get(const_cast<void*>(record)); }
};

struct RecordInfo {
  std::vector<Field> fields;              // declaration order
  std::vector<const Field*> proto_order;  // ascending field number, no -1
  std::vector<JsonMember> json_members;   // flattened, declaration order
  // Finds a JSON member by exact name; `hint` is the expected position.
  const JsonMember* FindJson(std::string_view name, size_t* hint) const;
  // A declared field by member name (exact); nullptr when none.
  const Field* FindField(std::string_view name) const;
};

struct TypeInfo {
  Kind kind;
  std::string name;  // "Pod", "[]string", "map[string]int32", "*Pod", "int64"
  const TypeInfo* elem = nullptr;  // list, map, optional
  ListOps list{};
  MapOps map{};
  OptionalOps opt{};
  const RecordInfo* record = nullptr;
  // Leaves: their wire forms. Records may have one too (a record with its
  // own JSON and protobuf form that still has a field table).
  const LeafOps* leaf = nullptr;
  // Every type: creation, destruction, copy, equality and reset to the
  // default value. Records, lists, maps and optionals copy and compare
  // through their element and field tables (so a record's own special
  // members are not instantiated per table); scalars and leaves use their
  // C++ operations.
  void* (*make_fn)() = nullptr;
  void (*destroy_fn)(void*) = nullptr;
  void (*copy_fn)(const TypeInfo* t, const void* from, void* to) = nullptr;
  bool (*equal_fn)(const TypeInfo* t, const void* a, const void* b) = nullptr;
  void (*reset_fn)(const TypeInfo* t, void* v) = nullptr;

  void* make() const { return make_fn(); }
  void destroy(void* p) const { destroy_fn(p); }
  void copy(const void* from, void* to) const { copy_fn(this, from, to); }
  bool equal(const void* a, const void* b) const { return equal_fn(this, a, b); }
  void reset(void* v) const { reset_fn(this, v); }
};

// The member `name` (its own, Go-style name) of a record, found the way
// promoted fields are: the record's own fields first, then those of its
// inline members level by level; a name found twice at the shallowest level
// counts as absent. Sets *where to the member's address.
const Field* FindPromoted(const TypeInfo* t, void* record, std::string_view name, void** where);

// TypeOf<T>(): the description of T. Records and leaves are found by the
// argument-dependent lookup of UnicorvTypeOf(const T*) that
// UNICORV_DECLARE_RECORD / UNICORV_DECLARE_LEAF declare.
template <typename T>
const TypeInfo* TypeOf();

namespace internal {

template <typename T>
void* Make() { return new T(); }
template <typename T>
void Destroy(void* p) { delete static_cast<T*>(p); }
template <typename T>
void Copy(const TypeInfo*, const void* a, void* b) { *static_cast<T*>(b) = *static_cast<const T*>(a); }
template <typename T>
bool Equal(const TypeInfo*, const void* a, const void* b) { return *static_cast<const T*>(a) == *static_cast<const T*>(b); }
template <typename T>
void Reset(const TypeInfo*, void* p) { *static_cast<T*>(p) = T(); }

// Scalars and leaves: the type's own operations.
template <typename T>
void FillCommon(TypeInfo& t) {
  t.make_fn = &Make<T>;
  t.destroy_fn = &Destroy<T>;
  t.copy_fn = &Copy<T>;
  t.equal_fn = &Equal<T>;
  t.reset_fn = &Reset<T>;
}

// Records and containers: creation and destruction typed, the rest walked
// through the tables (type.cc).
template <typename T>
void FillMakeDestroy(TypeInfo& t) {
  t.make_fn = &Make<T>;
  t.destroy_fn = &Destroy<T>;
}

const TypeInfo* Primitive(Kind k);
const TypeInfo* BytesType();
const TypeInfo* MakeList(TypeInfo t);
const TypeInfo* MakeMap(TypeInfo t);
const TypeInfo* MakeOptional(TypeInfo t, std::string_view prefix);
const TypeInfo* MakeRecord(TypeInfo t, const FieldDef* defs, size_t n);

template <typename T>
struct TypeOfImpl {
  static const TypeInfo* Get() { return UnicorvTypeOf(static_cast<const T*>(nullptr)); }
};

#define UNICORV_REFLECT_PRIMITIVE(T, K) \
  template <>                           \
  struct TypeOfImpl<T> {                \
    static const TypeInfo* Get() { return Primitive(Kind::K); } \
  };
UNICORV_REFLECT_PRIMITIVE(bool, kBool)
UNICORV_REFLECT_PRIMITIVE(int8_t, kInt8)
UNICORV_REFLECT_PRIMITIVE(int16_t, kInt16)
UNICORV_REFLECT_PRIMITIVE(int32_t, kInt32)
UNICORV_REFLECT_PRIMITIVE(int64_t, kInt64)
UNICORV_REFLECT_PRIMITIVE(uint8_t, kUint8)
UNICORV_REFLECT_PRIMITIVE(uint16_t, kUint16)
UNICORV_REFLECT_PRIMITIVE(uint32_t, kUint32)
UNICORV_REFLECT_PRIMITIVE(uint64_t, kUint64)
UNICORV_REFLECT_PRIMITIVE(float, kFloat32)
UNICORV_REFLECT_PRIMITIVE(double, kFloat64)
UNICORV_REFLECT_PRIMITIVE(std::string, kString)
#undef UNICORV_REFLECT_PRIMITIVE

template <>
struct TypeOfImpl<Bytes> {
  static const TypeInfo* Get() { return BytesType(); }
};

template <typename E>
struct TypeOfImpl<std::vector<E>> {
  using V = std::vector<E>;
  static const TypeInfo* Get() {
    static const TypeInfo* t = [] {
      TypeInfo i{Kind::kList};
      i.elem = TypeOf<E>();
      i.list.size = [](const void* p) { return static_cast<const V*>(p)->size(); };
      i.list.resize = [](void* p, size_t n) { static_cast<V*>(p)->resize(n); };
      i.list.at = [](void* p, size_t k) -> void* { return &(*static_cast<V*>(p))[k]; };
      FillMakeDestroy<V>(i);
      return MakeList(std::move(i));
    }();
    return t;
  }
};

// a < b in byte order, inline: map keys are short and most often differ
// in their first bytes.
inline bool ShortLess(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

inline bool ShortEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Sets a reused key to `k`, in place when it is as long as before.
inline void ReuseKey(std::string* s, std::string_view k) {
  if (s->size() != k.size()) {
    s->assign(k.data(), k.size());
    return;
  }
  char* d = s->data();
  for (size_t i = 0; i < k.size(); ++i) d[i] = k[i];
}

template <typename E>
struct TypeOfImpl<std::map<std::string, E>> {
  using M = std::map<std::string, E>;
  static const TypeInfo* Get() {
    static const TypeInfo* t = [] {
      TypeInfo i{Kind::kMap};
      i.elem = TypeOf<E>();
      i.map.size = [](const void* p) { return static_cast<const M*>(p)->size(); };
      i.map.clear = [](void* p) { static_cast<M*>(p)->clear(); };
      i.map.slot = [](void* p, std::string_view k) -> void* {
        auto& m = *static_cast<M*>(p);
        // Both codecs write keys in ascending order, so a decoded key
        // usually belongs at the end: insert there without a search.
        if (m.empty() || std::string_view(std::prev(m.end())->first) < k) {
          return &m.emplace_hint(m.end(), std::piecewise_construct, std::forward_as_tuple(k),
                                 std::forward_as_tuple())
                      ->second;
        }
        return &m[std::string(k)];
      };
      i.map.find = [](const void* p, std::string_view k) -> const void* {
        const auto& m = *static_cast<const M*>(p);
        auto it = m.find(std::string(k));
        return it == m.end() ? nullptr : &it->second;
      };
      i.map.each = [](const void* p, void* ctx, bool (*fn)(void*, const std::string&, const void*)) {
        for (const auto& [k, v] : *static_cast<const M*>(p)) {
          if (!fn(ctx, k, &v)) return;
        }
      };
      // The holder: while the decoded keys are the map's own in order, the
      // entries are reused where they stand (`next` is the first not yet
      // reached); from the first other key on, the entries not reached are
      // set aside in `spare` and renamed as needed.
      struct Refill {
        M spare;
        typename M::iterator next;
        bool in_place = true;
      };
      static_assert(sizeof(Refill) <= kMapSpare && alignof(Refill) <= alignof(std::max_align_t));
      i.map.spare = [](void* p, void* buf) { new (buf) Refill{M(), static_cast<M*>(p)->begin(), true}; };
      i.map.reuse = [](void* p, void* buf, std::string_view k, bool* spared) -> void* {
        auto& m = *static_cast<M*>(p);
        auto& h = *static_cast<Refill*>(buf);
        if (h.in_place) {
          if (h.next != m.end() && ShortEqual(h.next->first, k)) {
            *spared = true;
            return &(h.next++)->second;
          }
          while (h.next != m.end()) {
            auto at = h.next++;
            h.spare.insert(h.spare.end(), m.extract(at));
          }
          h.in_place = false;
        }
        auto at = m.end();
        *spared = false;
        if (!m.empty() && !ShortLess(std::prev(m.end())->first, k)) {
          at = m.lower_bound(std::string(k));
          if (at != m.end() && std::string_view(at->first) == k) return &at->second;
        }
        if (h.spare.empty()) {
          return &m.emplace_hint(at, std::piecewise_construct, std::forward_as_tuple(k), std::forward_as_tuple())->second;
        }
        // A spare node takes the key; its value is the caller's to reset.
        auto node = h.spare.extract(h.spare.begin());
        ReuseKey(&node.key(), k);
        *spared = true;
        return &m.insert(at, std::move(node))->second;
      };
      i.map.drop = [](void* p, void* buf) {
        auto& h = *static_cast<Refill*>(buf);
        if (h.in_place) static_cast<M*>(p)->erase(h.next, static_cast<M*>(p)->end());
        h.~Refill();
      };
      FillMakeDestroy<M>(i);
      return MakeMap(std::move(i));
    }();
    return t;
  }
};

template <typename E>
struct TypeOfImpl<std::optional<E>> {
  using O = std::optional<E>;
  static const TypeInfo* Get() {
    static const TypeInfo* t = [] {
      TypeInfo i{Kind::kOptional};
      i.elem = TypeOf<E>();
      i.opt.has = [](const void* p) { return static_cast<const O*>(p)->has_value(); };
      i.opt.get = [](void* p) -> void* { return &**static_cast<O*>(p); };
      i.opt.emplace = [](void* p) -> void* {
        auto& o = *static_cast<O*>(p);
        if (!o) o.emplace();
        return &*o;
      };
      i.opt.reset = [](void* p) { static_cast<O*>(p)->reset(); };
      FillMakeDestroy<O>(i);
      return MakeOptional(std::move(i), "*");
    }();
    return t;
  }
};

template <typename E>
struct TypeOfImpl<Box<E>> {
  using O = Box<E>;
  static const TypeInfo* Get() {
    static const TypeInfo* t = [] {
      TypeInfo i{Kind::kOptional};
      // Complete before it is published: making a record's table never asks
      // for the types of its (non-inline) members, so E is never half-built.
      i.elem = TypeOf<E>();
      i.opt.has = [](const void* p) { return static_cast<const O*>(p)->has_value(); };
      i.opt.get = [](void* p) -> void* { return static_cast<O*>(p)->get(); };
      i.opt.emplace = [](void* p) -> void* {
        auto& o = *static_cast<O*>(p);
        if (!o) o.emplace();
        return o.get();
      };
      i.opt.reset = [](void* p) { static_cast<O*>(p)->reset(); };
      FillMakeDestroy<O>(i);
      return MakeOptional(std::move(i), "*");
    }();
    return t;
  }
};

template <typename T>
constexpr FieldDef MakeField(const char* name, const char* tag, AccessFn access, size_t offset) {
  FieldDef f;
  f.name = name;
  f.tag = tag;
  f.type = &TypeOf<T>;
  f.access = access;
  f.offset = offset;
  return f;
}

// The compile-time checks of a field table. A record is an aggregate, so
// `T{m1, ..., mN}` compiles for N up to its member count and not beyond:
// a table of N entries names every member when T takes N initialisers of
// any type but not N + 1. Two probes per record, whatever its size.
struct AnyMember {
  template <typename U>
  operator U() const;
};
template <typename T, size_t... I>
constexpr bool TakesInitialisers(std::index_sequence<I...>) {
  return requires { T{((void)I, AnyMember{})...}; };
}
template <typename T, size_t N>
constexpr bool HasMemberCount() {
  return std::is_aggregate_v<T> && TakesInitialisers<T>(std::make_index_sequence<N>()) &&
         !TakesInitialisers<T>(std::make_index_sequence<N + 1>());
}
template <size_t N>
constexpr bool RisingOffsets(const FieldDef (&defs)[N]) {
  for (size_t i = 1; i < N; ++i) {
    if (defs[i].offset <= defs[i - 1].offset) return false;
  }
  return true;
}

// A view (a table of only some members) copies with T's own copy
// assignment, so that the members it leaves out are never lost.
template <typename T, bool kView = false>
const TypeInfo* MakeRecordOf(const char* name, const FieldDef* defs, size_t n, const LeafOps* codec = nullptr) {
  TypeInfo i{Kind::kRecord};
  i.name = name;
  i.leaf = codec;
  FillMakeDestroy<T>(i);
  if constexpr (kView) i.copy_fn = &Copy<T>;
  return MakeRecord(std::move(i), defs, n);
}

}  // namespace internal

template <typename T>
const TypeInfo* TypeOf() {
  return internal::TypeOfImpl<std::remove_cv_t<T>>::Get();
}

}  // namespace unicorv::machinery::reflect

// In the header, after the struct, in the struct's namespace.
#define UNICORV_DECLARE_RECORD(T) \
  const ::unicorv::machinery::reflect::TypeInfo* UnicorvTypeOf(const T*)

// In one .cc of the group, in the struct's namespace. The fields are listed in
// declaration order; each is UNICORV_FIELD or UNICORV_INLINE, optionally
// followed by .Proto(n), .Patch("merge", "name") or .NoProto().
#define UNICORV_RECORD(T, ...)                                                          \
  UNICORV_RECORD_TABLE_(T, nullptr, false, __VA_ARGS__)

// A table of only some members of a struct outside the object model (a store
// record that the launcher sets by path). Copying uses the struct's own
// assignment; equality, the codecs and conversions see only the members
// listed, in declaration order. API records never use it.
#define UNICORV_RECORD_VIEW(T, ...) UNICORV_RECORD_TABLE_(T, nullptr, true, __VA_ARGS__)

// A record whose JSON and protobuf forms are its own (`ops`, a LeafOps),
// while its field table still serves conversion, unstructured maps and
// type information.
#define UNICORV_RECORD_WITH_CODEC(T, ops, ...) UNICORV_RECORD_TABLE_(T, &(ops), false, __VA_ARGS__)

// The table must name every member of T, in declaration order: a member left
// out would silently vanish from every codec, copy, comparison and
// conversion. offsetof on records holding library types is valid in g++ and
// clang but warns, hence the pragmas.
#define UNICORV_RECORD_TABLE_(T, codec, view, ...)                                               \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"")        \
  const ::unicorv::machinery::reflect::TypeInfo* UnicorvTypeOf(const T*) {                       \
    using UnicorvSelf = T;                                                                       \
    static constexpr ::unicorv::machinery::reflect::FieldDef kFields[] = {__VA_ARGS__};          \
    static_assert(view || ::unicorv::machinery::reflect::internal::HasMemberCount<               \
                              T, sizeof(kFields) / sizeof(kFields[0])>(),                        \
                  "the field table of " #T " must name every member of the struct");            \
    static_assert(::unicorv::machinery::reflect::internal::RisingOffsets(kFields),               \
                  "the field table of " #T " must list the members in declaration order");      \
    static const ::unicorv::machinery::reflect::TypeInfo* info =                                 \
        ::unicorv::machinery::reflect::internal::MakeRecordOf<T, view>(                          \
            #T, kFields, sizeof(kFields) / sizeof(kFields[0]), codec);                           \
    return info;                                                                                 \
  }                                                                                              \
  _Pragma("GCC diagnostic pop")

// A record with no members at all.
#define UNICORV_EMPTY_RECORD(T)                                                         \
  const ::unicorv::machinery::reflect::TypeInfo* UnicorvTypeOf(const T*) {              \
    static_assert(::unicorv::machinery::reflect::internal::HasMemberCount<T, 0>(),      \
                  #T " has members: it needs a field table");                          \
    static const ::unicorv::machinery::reflect::TypeInfo* info =                        \
        ::unicorv::machinery::reflect::internal::MakeRecordOf<T>(#T, nullptr, 0);       \
    return info;                                                                        \
  }

#define UNICORV_FIELD(member, tag)                                                        \
  ::unicorv::machinery::reflect::internal::MakeField<decltype(UnicorvSelf::member)>(      \
      #member, tag, [](void* o) -> void* { return &static_cast<UnicorvSelf*>(o)->member; }, \
      offsetof(UnicorvSelf, member))

// An embedded record whose members are the outer record's members in JSON
// (and, unless .Proto(n) is given, which has no protobuf field of its own).
#define UNICORV_INLINE(member) UNICORV_FIELD(member, ",inline").NoProto()
