/*
 * Converts a value of one reflected type into another by walking the two type descriptions
 * together. Converter holds the registered functions and rules, while a ScopeImpl carries the
 * flags, meta and current path of one call. Dispatch picks the handling for a type pair, and
 * DefaultStep copies scalars itself or descends into records, lists, maps and optionals, sending
 * each part back through Dispatch, so a registered function also applies to nested values. An
 * error ends the walk and leaves in the destination whatever was written before it.
 */
#include "machinery/conversion/converter.h"

#include <cmath>
#include <limits>
#include <type_traits>
#include <string_view>
#include <vector>

#include "machinery/reflect/leaf.h"

namespace unicorv::machinery::conversion {
namespace {

using reflect::Field;
using reflect::Kind;

// DefaultStep tries its direct scalar copies only when the source is none of these. Bytes are not
// listed and so count as a scalar.
bool IsComposite(Kind k) { return k == Kind::kRecord || k == Kind::kList || k == Kind::kMap || k == Kind::kOptional; }
bool IsNumeric(Kind k) { return reflect::IsInteger(k) || k == Kind::kFloat32 || k == Kind::kFloat64; }

// Reads a numeric value as (integer, is_float, float).
struct Num {
  // For an integer, i and u hold the same 64 bits, so a writer can take either signedness; for a
  // float only f is meaningful.
  bool is_float = false;
  bool is_unsigned = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
};

Num ReadNum(Kind k, const void* v) {
  Num n;
  switch (k) {
    case Kind::kInt8: n.i = *static_cast<const int8_t*>(v); break;
    case Kind::kInt16: n.i = *static_cast<const int16_t*>(v); break;
    case Kind::kInt32: n.i = *static_cast<const int32_t*>(v); break;
    case Kind::kInt64: n.i = *static_cast<const int64_t*>(v); break;
    case Kind::kUint8: n.u = *static_cast<const uint8_t*>(v); n.is_unsigned = true; break;
    case Kind::kUint16: n.u = *static_cast<const uint16_t*>(v); n.is_unsigned = true; break;
    case Kind::kUint32: n.u = *static_cast<const uint32_t*>(v); n.is_unsigned = true; break;
    case Kind::kUint64: n.u = *static_cast<const uint64_t*>(v); n.is_unsigned = true; break;
    case Kind::kFloat32: n.f = *static_cast<const float*>(v); n.is_float = true; break;
    case Kind::kFloat64: n.f = *static_cast<const double*>(v); n.is_float = true; break;
    // Other kinds leave all zeros, so callers test IsNumeric or IsInteger first.
    default: break;
  }
  // An int8_t of -1 gives i = -1 and u = 2^64 - 1; narrowing u to uint8_t then yields 255, as a
  // direct cast would.
  if (n.is_unsigned) n.i = static_cast<int64_t>(n.u);
  else if (!n.is_float) n.u = static_cast<uint64_t>(n.i);
  return n;
}

// A float into an integer truncates towards zero; a value the destination
// cannot hold saturates at its nearest limit and NaN gives zero, so no input
// reaches the cast outside the destination's range.
template <typename I>
I FloatToInt(double f) {
  // This test has to come first: NaN compares false with both limits and would otherwise reach the
  // cast.
  if (std::isnan(f)) return 0;
  if (f <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  // The limit rounds up to a power of two as a double, so ">=" keeps the cast
  // below to values the type holds.
  if (f >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  // For int8_t, -3.7 becomes -3 and 300.0 has already returned 127. For uint8_t, -0.5 has already
  // returned 0 through the lower limit.
  return static_cast<I>(f);
}

// Between integers, the truncation of the language's own casts.
template <typename I>
I ToInt(const Num& n) {
  if (n.is_float) return FloatToInt<I>(n.f);
  // Narrowing keeps the low bits: 300 into int8_t gives 300 - 256 = 44.
  return std::is_signed_v<I> ? static_cast<I>(n.i) : static_cast<I>(n.u);
}

// A double beyond float's range becomes the infinity of its sign.
float ToFloat32(double f) {
  // NaN fails both comparisons and stays NaN through the cast, while 1e39 becomes infinity.
  if (f > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (f < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(f);
}

void WriteNum(Kind k, const Num& n, void* v) {
  // An unsigned source has to go through u: a uint64_t of 2^63 or more would look negative in i.
  double as_f = n.is_float ? n.f : (n.is_unsigned ? static_cast<double>(n.u) : static_cast<double>(n.i));
  switch (k) {
    case Kind::kInt8: *static_cast<int8_t*>(v) = ToInt<int8_t>(n); break;
    case Kind::kInt16: *static_cast<int16_t*>(v) = ToInt<int16_t>(n); break;
    case Kind::kInt32: *static_cast<int32_t*>(v) = ToInt<int32_t>(n); break;
    case Kind::kInt64: *static_cast<int64_t*>(v) = ToInt<int64_t>(n); break;
    case Kind::kUint8: *static_cast<uint8_t*>(v) = ToInt<uint8_t>(n); break;
    case Kind::kUint16: *static_cast<uint16_t*>(v) = ToInt<uint16_t>(n); break;
    case Kind::kUint32: *static_cast<uint32_t*>(v) = ToInt<uint32_t>(n); break;
    case Kind::kUint64: *static_cast<uint64_t*>(v) = ToInt<uint64_t>(n); break;
    case Kind::kFloat32: *static_cast<float*>(v) = ToFloat32(as_f); break;
    case Kind::kFloat64: *static_cast<double*>(v) = as_f; break;
    default: break;
  }
}

std::string CodePointText(int64_t cp) {
  // Out-of-range code points become U+FFFD, as a value conversion does.
  if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  std::string s;
  uint32_t c = static_cast<uint32_t>(cp);
  // Writes UTF-8 with the shortest length that fits. For example, 0xE9 takes two bytes: 0xC0 | 3 =
  // 0xC3 and 0x80 | 0x29 = 0xA9.
  if (c < 0x80) s.push_back(static_cast<char>(c));
  else if (c < 0x800) { s.push_back(static_cast<char>(0xC0 | (c >> 6))); s.push_back(static_cast<char>(0x80 | (c & 0x3F))); }
  else if (c < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (c >> 12)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (c >> 18)));
    s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return s;
}

// The code points of a text, each byte of a malformed sequence read as
// U+FFFD, as a value conversion of text to code points does.
std::vector<int32_t> CodePoints(std::string_view s) {
  std::vector<int32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    // The high bits of the lead byte give the sequence length. A stray continuation byte such as
    // 0x80 matches no pattern and gets 0, which marks it malformed.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    int32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    // The length test comes before the loop, so a sequence cut off by the end of the text is
    // rejected without reading past it.
    bool ok = n != 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      ok = (b(i + k) & 0xC0) == 0x80;
      cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // The smallest code point for each length, to refuse overlong forms. The bytes C0 80 decode to
    // 0, below 0x80, so they count as malformed and yield two U+FFFD, one for each byte.
    static constexpr int32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kMin[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    out.push_back(ok ? cp : 0xFFFD);
    // After a malformed sequence only one byte is skipped, so a valid character right behind a bad
    // lead byte is still read.
    i += ok ? n : 1;
  }
  return out;
}

// The declared name of a type: composite unnamed types have none.
std::string DeclaredName(const TypeInfo* t) {
  // Two lists of different element types both get the empty name and so pass the name check in
  // DefaultStep; their elements are then checked one by one. A list against a named scalar does
  // not pass.
  switch (t->kind) {
    case Kind::kList: case Kind::kMap: case Kind::kOptional: case Kind::kBytes: return "";
    default: return t->name;
  }
}

// The cast lets source and destination share one lookup. A pointer found in a source is only read
// from, since Dispatch takes it as const again.
const Field* FindMember(const TypeInfo* t, const void* v, std::string_view name, void** where) {
  return reflect::FindPromoted(t, const_cast<void*>(v), name, where);
}

// The key-value view of a record or a text-keyed map.
struct KV {
  // A null t means the value has no key-value view; ConvertKV checks present() before it calls the
  // other methods, which dereference t.
  const TypeInfo* t = nullptr;
  void* v = nullptr;
  bool present() const { return t != nullptr; }
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    // Lists just the record's own fields. Value and TagOf also find promoted ones, so a promoted
    // member can be a partner by name without being a key here.
    if (t->kind == Kind::kRecord) {
      for (const Field& f : t->record->fields) keys.push_back(f.name);
    } else {
      t->map.each(v, &keys, [](void* ctx, const std::string& k, const void*) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(k);
        return true;
      });
    }
    return keys;
  }
  // The tag of the member Value finds, a promoted one included.
  std::string_view TagOf(std::string_view key) const {
    if (t->kind != Kind::kRecord) return {};
    void* where = nullptr;
    const Field* f = FindMember(t, v, key, &where);
    return f ? std::string_view(f->tag) : std::string_view();
  }
  // (type, value) of the key, or {nullptr, nullptr}.
  std::pair<const TypeInfo*, void*> Value(std::string_view key) const {
    if (t->kind == Kind::kRecord) {
      void* where = nullptr;
      const Field* f = FindMember(t, v, key, &where);
      if (f == nullptr) return {nullptr, nullptr};
      return {f->type(), where};
    }
    // The lookup adds nothing: a key absent from the map comes back as a null pair, which
    // ConvertKV treats as a missing field.
    const void* e = t->map.find(v, key);
    if (e == nullptr) return {nullptr, nullptr};
    return {t->elem, const_cast<void*>(e)};
  }
};

KV ToKV(const TypeInfo* t, const void* v) {
  // This is what allows a map as the source of a record: each key is matched with a member name.
  if (t->kind == Kind::kRecord || t->kind == Kind::kMap) return KV{t, const_cast<void*>(v)};
  return KV{};
}

}  // namespace

bool IsSet(uint32_t flags, uint32_t flag) {
  // Destination-driven matching is the absence of the source flag, so it cannot be tested as a bit
  // of its own. With flags 0 it is in effect.
  if (flag == kFromDestFields) return (flags & kFromSourceFields) == 0;
  return (flags & flag) == flag;
}

ConversionFuncs ConversionFuncs::Merge(const ConversionFuncs& other) const {
  ConversionFuncs out = *this;
  // On a pair known to both sets, the function from `other` wins; neither input set changes.
  for (const auto& [k, fn] : other.fns_) out.fns_[k] = fn;
  return out;
}

// Returns null for an unknown pair. The match is exact on both descriptors and their direction: a
// function from A to B says nothing about B to A.
const ConversionFunc* ConversionFuncs::Find(const TypeInfo* in, const TypeInfo* out) const {
  auto it = fns_.find({in, out});
  return it == fns_.end() ? nullptr : &it->second;
}

// The scope of one Convert call: flags, meta and the two paths.
class ScopeImpl : public Scope {
 public:
  // One level of a path. The key names the part being converted inside this level's value, and the
  // tag belongs to that part.
  struct Elem {
    std::string_view tag;
    const TypeInfo* type = nullptr;
    std::string key;
  };

  ScopeImpl(const Converter* c, uint32_t flags, const Meta* meta) : c_(c), flags_(flags) {
    // The meta is copied, so the scope does not depend on the caller's object; has_meta_ keeps
    // "none given" apart from an empty one.
    if (meta) meta_ = *meta, has_meta_ = true;
  }

  // Starts a new conversion with paths of its own, so inside it the tags are empty at first and an
  // error names only the path from here down.
  base::Status Convert(const TypeInfo* st, const void* src, const TypeInfo* dt, void* dst, uint32_t flags) override {
    return c_->Convert(st, src, dt, dst, flags, has_meta_ ? &meta_ : nullptr);
  }
  // Enters at DefaultStep, past the lookup of registered functions. A function can therefore call
  // this for its own type pair without calling itself again; the nested parts still go through
  // Dispatch.
  base::Status DefaultConvert(const TypeInfo* st, const void* src, const TypeInfo* dt, void* dst,
                              uint32_t flags) override {
    return c_->DefaultConvert(st, src, dt, dst, flags, has_meta_ ? &meta_ : nullptr);
  }
  std::string_view SrcTag() const override { return src_.empty() ? std::string_view() : src_.back().tag; }
  std::string_view DestTag() const override { return dst_.empty() ? std::string_view() : dst_.back().tag; }
  uint32_t Flags() const override { return flags_; }
  const Meta* GetMeta() const override { return has_meta_ ? &meta_ : nullptr; }

  base::Status Dispatch(const TypeInfo* st, const void* sv, const TypeInfo* dt, void* dv);
  base::Status DefaultStep(const TypeInfo* st, const void* sv, const TypeInfo* dt, void* dv);

  // DefaultStep pushes and pops both stacks together, so they have the same depth.
  std::vector<Elem> src_, dst_;

 private:
  // A registered function over the pair. The source is read through a const
  // reference, so the function never changes the caller's value and needs no
  // copy of it; the destination is always in place.
  base::Status CallCustom(const ConversionFunc& fn, const void* sv, void* dv) { return fn(sv, dv, *this); }
  base::Status ConvertKV(const KV& s, const KV& d);
  bool CheckField(const std::string& name, const KV& s, const KV& d, base::Status* err);
  base::Status Errorf(std::string msg) const {
    return base::InvalidArgument("converting " + Describe(src_) + " to " + Describe(dst_) + ": " + msg);
  }
  static std::string Describe(const std::vector<Elem>& st) {
    // Level 0 is the blank one pushed by DoConversion. The text starts with the type of level 1
    // and adds the key of each deeper level, or its type name while it has no key: a list one
    // level below T, at element 2, gives "(T).[2]".
    if (st.size() <= 1) return "";
    std::string s = "(" + st[1].type->name + ")";
    for (size_t i = 2; i < st.size(); ++i) s += "." + (st[i].key.empty() ? st[i].type->name : st[i].key);
    return s;
  }
  void Trace(const std::string& what) const {
    if (c_->debug_) c_->debug_(what);
  }
  void SetKeys(std::string sk, std::string dk) {
    src_.back().key = std::move(sk);
    dst_.back().key = std::move(dk);
  }
  // The path keys of list elements: "[i]" and "[j]".
  void SetIndices(size_t i, size_t j) { SetKeys("[" + std::to_string(i) + "]", "[" + std::to_string(j) + "]"); }

  const Converter* c_;
  uint32_t flags_;
  Meta meta_;
  bool has_meta_ = false;
};

base::Status ScopeImpl::Dispatch(const TypeInfo* st, const void* sv, const TypeInfo* dt, void* dv) {
  // The order of the checks sets the precedence: ignored pairs, then this converter's functions,
  // then generated ones, then the default walk. Generic functions are not consulted here, so they
  // see a nested value only if some function calls Convert on it.
  const auto& sh = *c_->shared_;
  // Success without a write: the destination keeps what it held.
  if (sh.ignored.count({st, dt})) {
    Trace("Ignoring conversion of '" + st->name + "' to '" + dt->name + "'");
    return base::OkStatus();
  }
  if (const ConversionFunc* fn = c_->funcs_.Find(st, dt)) {
    // No level is pushed for a function call, so SrcTag and DestTag still give the tags of the
    // field that led here.
    Trace("Calling custom conversion of '" + st->name + "' to '" + dt->name + "'");
    return CallCustom(*fn, sv, dv);
  }
  if (const ConversionFunc* fn = sh.generated.Find(st, dt)) {
    Trace("Calling generated conversion of '" + st->name + "' to '" + dt->name + "'");
    return CallCustom(*fn, sv, dv);
  }
  return DefaultStep(st, sv, dt, dv);
}

base::Status ScopeImpl::DefaultStep(const TypeInfo* st, const void* sv, const TypeInfo* dt, void* dv) {
  // Holds at every depth, and comes before the scalar cases: without the flag, an int32 to int64
  // conversion fails when the two names differ, although the numeric branch could do it.
  if (!IsSet(flags_, kAllowTypeNameMismatch)) {
    std::string sn = c_->TypeName(st), dn = c_->TypeName(dt);
    if (sn != dn) {
      return Errorf("type names don't match (" + sn + ", " + dn + "), and no conversion 'func (" + st->name + ", " +
                    dt->name + ") error' registered.");
    }
  }
  Kind sk = st->kind, dk = dt->kind;
  if (!IsComposite(sk)) {
    // Identical descriptors need no analysis; the type's own copy does the work. Composite values
    // of one type are walked instead, so that functions registered for their parts still run.
    if (st == dt) {
      dt->copy(sv, dv);
      return base::OkStatus();
    }
    if (IsNumeric(sk) && IsNumeric(dk)) {
      WriteNum(dk, ReadNum(sk, sv), dv);
      return base::OkStatus();
    }
    // The number is read as a code point and not printed: 65 becomes "A". An unsigned value above
    // 0x10FFFF is passed as -1, which CodePointText turns into U+FFFD.
    if (reflect::IsInteger(sk) && dk == Kind::kString) {
      Num n = ReadNum(sk, sv);
      *static_cast<std::string*>(dv) = CodePointText(n.is_unsigned && n.u > 0x10FFFF ? -1 : n.i);
      return base::OkStatus();
    }
    if (sk == Kind::kString && dk == Kind::kBytes) {
      *static_cast<reflect::Bytes*>(dv) = reflect::Bytes(*static_cast<const std::string*>(sv));
      return base::OkStatus();
    }
    // Gives one element per code point, so a text of two bytes, C3 A9, fills a list of length 1
    // with 0xE9.
    if (sk == Kind::kString && dk == Kind::kList && dt->elem->kind == Kind::kInt32) {
      std::vector<int32_t> cps = CodePoints(*static_cast<const std::string*>(sv));
      dt->list.resize(dv, 0);
      dt->list.resize(dv, cps.size());
      for (size_t i = 0; i < cps.size(); ++i) *static_cast<int32_t*>(dt->list.at(dv, i)) = cps[i];
      return base::OkStatus();
    }
  }
  Trace("Trying to convert '" + st->name + "' to '" + dt->name + "'");
  // From here on each case only sets `result` and leaves the switch. A return in between would
  // skip the pops below and leave the paths too deep for the levels above.
  src_.push_back({{}, st, {}});
  dst_.push_back({{}, dt, {}});
  base::Status result;
  switch (dk) {
    case Kind::kRecord:
      // A source that is neither record nor map gives an empty view, which ConvertKV reports as an
      // error.
      result = ConvertKV(ToKV(st, sv), ToKV(dt, dv));
      break;
    case Kind::kList:
      if (sk == Kind::kOptional) {
        // A nullable list into a plain one: absent becomes empty.
        if (!st->opt.has(sv)) dt->list.resize(dv, 0);
        else result = Dispatch(st->elem, st->opt.get(const_cast<void*>(sv)), dt, dv);
      } else if (sk != Kind::kList) {
        result = Errorf("couldn't copy '" + st->name + "' into '" + dt->name + "'; didn't understand types");
      } else {
        size_t n = st->list.size(sv);
        // Shrinking to zero first drops the old elements, so none of their content can mix into
        // the converted ones.
        dt->list.resize(dv, 0);
        dt->list.resize(dv, n);
        // Stops at the first failing element; the list keeps its full length, with the later
        // elements not converted.
        for (size_t i = 0; i < n && result.ok(); ++i) {
          SetIndices(i, i);
          result = Dispatch(st->elem, st->list.at(const_cast<void*>(sv), i), dt->elem, dt->list.at(dv, i));
        }
      }
      break;
    case Kind::kOptional:
      if (sk == Kind::kOptional) {
        // Absence carries over. In the other branch the old value is dropped before a new one is
        // made, so the conversion does not write over leftovers.
        if (!st->opt.has(sv)) dt->opt.reset(dv);
        else {
          dt->opt.reset(dv);
          result = Dispatch(st->elem, st->opt.get(const_cast<void*>(sv)), dt->elem, dt->opt.emplace(dv));
        }
      } else {
        // A plain value makes the optional present, even if it is zero: 0 becomes a present 0 and
        // not an absent one.
        dt->opt.reset(dv);
        result = Dispatch(st, sv, dt->elem, dt->opt.emplace(dv));
      }
      break;
    case Kind::kMap: {
      if (sk != Kind::kMap) {
        result = Errorf("couldn't copy '" + st->name + "' into '" + dt->name + "'; didn't understand types");
        break;
      }
      // The old entries go first, so the result holds only keys of the source.
      dt->map.clear(dv);
      // The callback has no captures and gets its surroundings through a void pointer, hence this
      // bundle. It lives on the stack, which is enough because `each` is used here only for the
      // length of the call.
      struct Ctx { ScopeImpl* self; const TypeInfo* st; const TypeInfo* dt; void* dv; base::Status* result; } ctx{this, st, dt, dv, &result};
      st->map.each(sv, &ctx, [](void* c, const std::string& k, const void* val) {
        auto* x = static_cast<Ctx*>(c);
        x->self->SetKeys("[\"" + k + "\"]", "[\"" + k + "\"]");
        *x->result = x->self->Dispatch(x->st->elem, val, x->dt->elem, x->dt->map.slot(x->dv, k));
        // Returning false ends the iteration, so the first error is kept and not overwritten by a
        // later entry.
        return x->result->ok();
      });
      break;
    }
    default:
      // Reached for scalar destinations that no direct copy above has served. An optional is
      // unwrapped and its value dispatched again, which can then take one of those copies.
      if (sk == Kind::kOptional) {
        // A nullable value into a plain one: absent becomes the zero value.
        if (!st->opt.has(sv)) dt->reset(dv);
        else result = Dispatch(st->elem, st->opt.get(const_cast<void*>(sv)), dt, dv);
        break;
      }
      result = Errorf("couldn't copy '" + st->name + "' into '" + dt->name + "'; didn't understand types");
  }
  src_.pop_back();
  dst_.pop_back();
  return result;
}

// Applies the rules of SetStructFieldCopy to one key. True means the key is settled, either
// converted or failed with *err set; false sends ConvertKV on to matching by name.
bool ScopeImpl::CheckField(const std::string& name, const KV& s, const KV& d, base::Status* err) {
  const auto& sh = *c_->shared_;
  bool found = false;
  if (IsSet(flags_, kFromSourceFields)) {
    auto [sft, sfv] = s.Value(name);
    if (sft == nullptr) return false;
    auto it = sh.field_dests.find({sft, name});
    if (it == sh.field_dests.end()) return false;
    // One source member may feed several destinations. Rules whose target is absent from this
    // destination, or has another type there, are passed over, since the table is keyed by member
    // type and name and not by record.
    for (const auto& [dtype, dname] : it->second) {
      auto [dft, dfv] = d.Value(dname);
      if (dft == nullptr || dft != dtype) continue;
      SetKeys(name, dname);
      *err = Dispatch(sft, sfv, dft, dfv);
      if (!err->ok()) return true;
      found = true;
    }
    return found;
  }
  auto [dft, dfv] = d.Value(name);
  if (dft == nullptr) return false;
  auto it = sh.field_sources.find({dft, name});
  if (it == sh.field_sources.end()) return false;
  // The reverse direction: several source members may be registered for one destination member.
  // They are dispatched in order of registration into the same place.
  for (const auto& [stype, sname] : it->second) {
    auto [sft, sfv] = s.Value(sname);
    if (sft == nullptr || sft != stype) continue;
    SetKeys(sname, name);
    *err = Dispatch(sft, sfv, dft, dfv);
    if (!err->ok()) return true;
    found = true;
  }
  return found;
}

base::Status ScopeImpl::ConvertKV(const KV& s, const KV& d) {
  if (!s.present() || !d.present()) {
    return base::InvalidArgument("Unable to convert " + (s.present() ? s.t->name : std::string("<nil>")) + " to " +
                                 (d.present() ? d.t->name : std::string("<nil>")));
  }
  bool from_source = IsSet(flags_, kFromSourceFields);
  // The chosen side decides which gaps are noticed. With the source's keys, an extra destination
  // member goes unreported and keeps its value; with the destination's keys, an extra source
  // member is ignored.
  std::vector<std::string> keys = from_source ? s.Keys() : d.Keys();
  const FieldMappingFunc* mapping = (has_meta_ && meta_.KeyNameMapping) ? &meta_.KeyNameMapping : nullptr;
  for (const std::string& key : keys) {
    base::Status err;
    if (CheckField(key, s, d, &err)) {
      if (!err.ok()) return err;
      continue;
    }
    // Tags are looked up under the original key, before the mapping function gets its chance to
    // rename either side.
    std::string_view stag = s.TagOf(key), dtag = d.TagOf(key);
    std::string skey = key, dkey = key;
    if (mapping) std::tie(skey, dkey) = (*mapping)(key, stag, dtag);
    auto [dft, dfv] = d.Value(dkey);
    auto [sft, sfv] = s.Value(skey);
    if (dft == nullptr || sft == nullptr) {
      // With this flag a member without a partner is left as it is; without it, the first such
      // member ends the conversion.
      if (IsSet(flags_, kSkipMissingFields)) continue;
      if (from_source) return Errorf(dkey + " not present in dest");
      return Errorf(skey + " not present in src");
    }
    // Set before the dispatch, because a function called for this member reads the tags from the
    // top of the stacks. The views belong to the field descriptions, not to the values.
    src_.back().key = skey;
    src_.back().tag = stag;
    dst_.back().key = dkey;
    dst_.back().tag = dtag;
    UNICORV_RETURN_IF_ERROR(Dispatch(sft, sfv, dft, dfv));
  }
  return base::OkStatus();
}

Converter::Converter(NameFunc name_func) : shared_(std::make_shared<Shared>()), name_func_(std::move(name_func)) {
  // Bytes are copied into new storage.
  const TypeInfo* b = reflect::TypeOf<reflect::Bytes>();
  // Registered like any other function, so a later set given to WithConversions can replace it.
  RegisterConversionFunc(b, b, [](const void* s, void* d, Scope&) {
    *static_cast<reflect::Bytes*>(d) = *static_cast<const reflect::Bytes*>(s);
    return base::OkStatus();
  });
}

void Converter::RegisterConversionFunc(const TypeInfo* in, const TypeInfo* out, ConversionFunc fn) {
  // Goes into this converter's own set, which Dispatch searches before the generated functions.
  funcs_.Add(in, out, std::move(fn));
}
void Converter::RegisterGeneratedConversionFunc(const TypeInfo* in, const TypeInfo* out, ConversionFunc fn) {
  // Lives behind shared_, a shared pointer, and so is also seen by converters copied from this
  // one.
  shared_->generated.Add(in, out, std::move(fn));
}
void Converter::RegisterIgnoredConversion(const TypeInfo* from, const TypeInfo* to) { shared_->ignored.insert({from, to}); }
bool Converter::IsConversionIgnored(const TypeInfo* in, const TypeInfo* out) const { return shared_->ignored.count({in, out}) > 0; }
bool Converter::HasConversionFunc(const TypeInfo* in, const TypeInfo* out) const { return funcs_.Find(in, out) != nullptr; }

void Converter::SetStructFieldCopy(const TypeInfo* src_type, std::string src_name, const TypeInfo* dest_type,
                                   std::string dest_name) {
  // Both tables must describe the same rules, as CheckField reads one or the other depending on
  // the flags. The types are those of the members, not of the records around them. Registering a
  // rule twice makes it run twice.
  shared_->field_dests[{src_type, src_name}].push_back({dest_type, dest_name});
  shared_->field_sources[{dest_type, dest_name}].push_back({src_type, src_name});
}

void Converter::RegisterInputDefaults(const TypeInfo* in, FieldMappingFunc fn, uint32_t default_flags) {
  // A second registration for the same type replaces both the mapping and the flags.
  shared_->input_mapping[in] = std::move(fn);
  shared_->input_flags[in] = default_flags;
}

void Converter::AddGenericConversionFunc(GenericConversionFunc fn) { generic_.push_back(std::move(fn)); }

std::unique_ptr<Converter> Converter::WithConversions(const ConversionFuncs& fns) const {
  auto c = std::make_unique<Converter>(*this);
  // Only the function set is replaced in the copy; this converter keeps its own. On a shared pair
  // the new function wins, as in Merge.
  c->funcs_ = funcs_.Merge(fns);
  return c;
}

std::pair<uint32_t, Meta> Converter::DefaultMeta(const TypeInfo* in) const {
  Meta m;
  auto it = shared_->input_mapping.find(in);
  // Without a registration the result is flags 0 and no mapping. Convert does not look these
  // defaults up itself, so a caller that wants them passes both values on.
  if (it != shared_->input_mapping.end()) m.KeyNameMapping = it->second;
  auto f = shared_->input_flags.find(in);
  return {f == shared_->input_flags.end() ? 0u : f->second, m};
}

std::string Converter::TypeName(const TypeInfo* t) const { return name_func_ ? name_func_(t) : DeclaredName(t); }

base::Status Converter::Convert(const TypeInfo* st, const void* src, const TypeInfo* dt, void* dst, uint32_t flags,
                                const Meta* meta) const {
  // Generic functions get the first chance, in the order they were added. The first to return true
  // settles the call, with success or with its error. They see the pointers before DoConversion
  // checks them for null, and a scope whose tags are empty.
  if (!generic_.empty()) {
    ScopeImpl scope(this, flags, meta);
    for (const auto& g : generic_) {
      base::Status err;
      if (g(st, src, dt, dst, scope, &err)) return err;
    }
  }
  return DoConversion(st, src, dt, dst, flags, meta, &ScopeImpl::Dispatch);
}

base::Status Converter::DefaultConvert(const TypeInfo* st, const void* src, const TypeInfo* dt, void* dst,
                                       uint32_t flags, const Meta* meta) const {
  // Takes neither generic nor registered functions for the outermost pair; its parts are
  // dispatched as usual.
  return DoConversion(st, src, dt, dst, flags, meta, &ScopeImpl::DefaultStep);
}

// The destination is checked before the source. One empty level on each
// path, so the tag getters always find an element.
base::Status Converter::DoConversion(const TypeInfo* st, const void* src, const TypeInfo* dt, void* dst,
                                     uint32_t flags, const Meta* meta, Step step) const {
  if (dst == nullptr) return base::InvalidArgument("expected pointer, but got nil");
  if (src == nullptr) return base::InvalidArgument("expected pointer, but got nil");
  ScopeImpl scope(this, flags, meta);
  scope.src_.push_back({});
  scope.dst_.push_back({});
  // The step is the entry point chosen by the caller: Dispatch for Convert, DefaultStep for
  // DefaultConvert. Everything before it is common to both.
  return (scope.*step)(st, src, dt, dst);
}

}  // namespace unicorv::machinery::conversion
