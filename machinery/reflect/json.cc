#include "machinery/reflect/json.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/reflect/leaf.h"
#include "machinery/reflect/plan.h"
#include "machinery/reflect/scan.h"

namespace unicorv::machinery::reflect {

namespace {
// JsonReader::Peek's token by first byte, as one table load.
struct TokenTable {
  JsonToken of[256];
  constexpr TokenTable() : of() {
    for (auto& t : of) t = JsonToken::kInvalid;
    of[static_cast<unsigned char>('n')] = JsonToken::kNull;
    of[static_cast<unsigned char>('t')] = of[static_cast<unsigned char>('f')] = JsonToken::kBool;
    of[static_cast<unsigned char>('"')] = JsonToken::kString;
    of[static_cast<unsigned char>('{')] = JsonToken::kObject;
    of[static_cast<unsigned char>('[')] = JsonToken::kArray;
    of[static_cast<unsigned char>('-')] = JsonToken::kNumber;
    for (char c = '0'; c <= '9'; ++c) of[static_cast<unsigned char>(c)] = JsonToken::kNumber;
  }
};
constexpr TokenTable kTokens;
}  // namespace

// The common valid cases of the reader, inline. Each either consumes a
// whole token and returns true, or leaves the reader untouched (but for
// white space) and returns false, so the caller falls back to the reader's
// own method, which reports errors exactly as always. (Peek, like the
// reader's, only skips white space.)
struct JsonReaderFast {
  // JsonReader::Peek: skips white space, then the next value's kind.
  static JsonToken Peek(JsonReader& r) {
    r.p_ = Space(r.p_, r.end_);
    if (r.p_ >= r.end_) return JsonToken::kEnd;
    return kTokens.of[static_cast<unsigned char>(*r.p_)];
  }

  static bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  static const char* Space(const char* q, const char* end) {
    // Compact input has none: one compare rejects every other byte.
    while (q < end && static_cast<unsigned char>(*q) <= ' ' && IsSpace(*q)) ++q;
    return q;
  }

  // A text without escapes, control characters or non-ASCII bytes at the
  // reader's position; sets *q past the closing quote.
  static bool PlainString(const JsonReader& r, const char** q, std::string_view* out) {
    const char* p = Space(r.p_, r.end_);
    const char* end = r.end_;
    if (p >= end || *p != '"') return false;
    const char* start = ++p;
    p = internal::PlainRun(p, end);
    if (p >= end || *p != '"') return false;
    *out = std::string_view(start, p - start);
    *q = p + 1;
    return true;
  }

  static bool String(JsonReader& r, std::string* v) {
    const char* q;
    std::string_view s;
    if (!PlainString(r, &q, &s)) return false;
    internal::AssignText(v, s);
    r.p_ = q;
    return true;
  }

  // The next member's name when it is plain, with its separator and colon.
  static bool Member(JsonReader& r, std::string_view* key) {
    const char* q = Space(r.p_, r.end_);
    if (q >= r.end_) return false;
    if (!r.first_) {
      if (*q != ',') return false;
      ++q;
    }
    const char* save = r.p_;
    r.p_ = q;
    const char* after;
    bool ok = PlainString(r, &after, key);
    r.p_ = save;
    if (!ok) return false;
    after = Space(after, r.end_);
    if (after >= r.end_ || *after != ':') return false;
    r.p_ = after + 1;
    r.first_ = false;
    return true;
  }

  // Exactly the slot's name as the next member (TryMember, inline). Compact
  // input is compared with the member's prepared text (separator, name and
  // colon) sixteen bytes at a time; white space where that text differs
  // takes the careful path.
  __attribute__((always_inline)) static bool Named(JsonReader& r, const internal::JsonSlot& s) {
    const char* q = r.p_;
    const char* pat = s.keyed.data();
    size_t len = s.keyed_len;
    if (r.first_) {
      ++pat;
      --len;
    }
    if (len <= 16 && r.end_ - q >= 16) {
      // Most names: one compare.
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pat));
      unsigned miss = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))) & ((1u << len) - 1);
      if (miss != 0) return IsSpace(q[__builtin_ctz(miss)]) && NamedSpaced(r, s);
      r.p_ = q + len;
      r.first_ = false;
      return true;
    }
    return NamedLong(r, s, q, pat, len);
  }

  static bool NamedLong(JsonReader& r, const internal::JsonSlot& s, const char* q, const char* pat, size_t len) {
    if (static_cast<size_t>(r.end_ - q) < ((len + 15) & ~size_t{15})) return NamedSpaced(r, s);
    for (size_t i = 0; i < len; i += 16) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pat + i));
      unsigned eq = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
      unsigned want = len - i >= 16 ? 0xFFFFu : (1u << (len - i)) - 1;
      unsigned miss = ~eq & want;
      if (miss != 0) return IsSpace(q[i + static_cast<size_t>(__builtin_ctz(miss))]) && NamedSpaced(r, s);
    }
    r.p_ = q + len;
    r.first_ = false;
    return true;
  }

  __attribute__((noinline)) static bool NamedSpaced(JsonReader& r, const internal::JsonSlot& s) {
    const char* q = Space(r.p_, r.end_);
    const char* end = r.end_;
    if (q >= end) return false;
    if (!r.first_) {
      if (*q != ',') return false;
      q = Space(q + 1, end);
    }
    size_t n = s.quoted.size();
    if (static_cast<size_t>(end - q) < n + 1 || std::memcmp(q, s.quoted.data(), n) != 0) return false;
    q = Space(q + n, end);
    if (q >= end || *q != ':') return false;
    r.p_ = q + 1;
    r.first_ = false;
    return true;
  }

  // The closing brace or bracket of the current object or array.
  static bool Close(JsonReader& r, char c) {
    const char* q = Space(r.p_, r.end_);
    r.p_ = q;  // white space between tokens counts for nothing, so it goes
    if (q >= r.end_ || *q != c) return false;
    r.p_ = q + 1;
    --r.depth_;
    r.first_ = false;
    return true;
  }

  static bool Bool(JsonReader& r, bool* v) {
    const char* q = Space(r.p_, r.end_);
    size_t left = static_cast<size_t>(r.end_ - q);
    if (left >= 4 && std::memcmp(q, "true", 4) == 0) {
      *v = true;
      r.p_ = q + 4;
      return true;
    }
    if (left >= 5 && std::memcmp(q, "false", 5) == 0) {
      *v = false;
      r.p_ = q + 5;
      return true;
    }
    return false;
  }

  // Whether the next value starts like a text ('"'), a boolean ('b') or a
  // number ('0').
  static bool Starts(const JsonReader& r, char what) {
    const char* q = Space(r.p_, r.end_);
    if (q >= r.end_) return false;
    switch (what) {
      case '"': return *q == '"';
      case 'b': return *q == 't' || *q == 'f';
      default: return *q == '-' || (*q >= '0' && *q <= '9');
    }
  }

  // BeginObject / BeginArray, inline, within the depth limit.
  static bool Open(JsonReader& r, char c) {
    const char* q = Space(r.p_, r.end_);
    if (q >= r.end_ || *q != c || r.depth_ + 1 > r.limits_.max_depth) return false;
    ++r.depth_;
    r.p_ = q + 1;
    r.first_ = true;
    return true;
  }

  // NextElement, inline (it reports no error the fast way).
  static bool Element(JsonReader& r, bool* more) {
    const char* q = Space(r.p_, r.end_);
    if (q >= r.end_) return false;
    if (*q == ']') {
      r.p_ = q + 1;
      --r.depth_;
      r.first_ = false;
      *more = false;
      return true;
    }
    if (!r.first_) {
      if (*q != ',') return false;
      ++q;
    }
    r.first_ = false;
    r.p_ = q;
    *more = true;
    return true;
  }

  // A plain integer (no fraction or exponent) of at most 18 digits.
  static bool Int(JsonReader& r, int64_t* v, bool allow_minus) {
    const char* q = Space(r.p_, r.end_);
    const char* end = r.end_;
    bool neg = q < end && *q == '-';
    if (neg && !allow_minus) return false;
    if (neg) ++q;
    if (q >= end || *q < '0' || *q > '9') return false;
    const char* digits = q;
    uint64_t x = 0;
    while (q < end && *q >= '0' && *q <= '9' && q - digits < 19) x = x * 10 + static_cast<uint64_t>(*q++ - '0');
    size_t n = static_cast<size_t>(q - digits);
    if (n > 18 || (n > 1 && *digits == '0')) return false;
    if (q < end && (*q == '.' || *q == 'e' || *q == 'E' || (*q >= '0' && *q <= '9'))) return false;
    *v = neg ? -static_cast<int64_t>(x) : static_cast<int64_t>(x);
    r.p_ = q;
    return true;
  }
};

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Where a value sits, for error texts only.
struct Where {
  const TypeInfo* record = nullptr;
  const JsonMember* member = nullptr;
  std::string Text() const {
    if (record == nullptr) return "value";
    return "field " + record->name + "." + std::string(member->name);
  }
};

struct Ctx {
  const JsonDecodeOptions& opts;
  std::string scratch;      // texts with escapes
  std::string key_scratch;  // a member name with escapes, until its member is found
  // The first failure. The reading functions return false once it is set,
  // so the common path carries no Status through records, lists and maps;
  // the status itself comes from the reader, as it always did.
  base::Status err;
  bool Fail(base::Status st) {
    err = std::move(st);
    return false;
  }
};

// Runs a reader step that returns a Status; a failure is kept in the
// context and the enclosing reading function returns false.
#define UNICORV_JSON_STEP(c, expr)                                   \
  do {                                                               \
    base::Status unicorv_st_ = (expr);                               \
    if (!unicorv_st_.ok()) return (c).Fail(std::move(unicorv_st_)); \
  } while (0)

using base::strings::EqualFold;

template <typename I>
base::Status ReadSigned(JsonReader& r, void* v, const Where& w, std::string_view tname) {
  int64_t x;
  const char* mark = r.mark();
  if (!r.ReadInt64(&x).ok() || x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max()) {
    r.rewind(mark);
    return r.TypeError(w.Text(), tname);
  }
  *static_cast<I*>(v) = static_cast<I>(x);
  return base::OkStatus();
}

template <typename U>
base::Status ReadUnsigned(JsonReader& r, void* v, const Where& w, std::string_view tname) {
  uint64_t x;
  const char* mark = r.mark();
  if (!r.ReadUint64(&x).ok() || x > std::numeric_limits<U>::max()) {
    r.rewind(mark);
    return r.TypeError(w.Text(), tname);
  }
  *static_cast<U*>(v) = static_cast<U>(x);
  return base::OkStatus();
}

// Reading into a value a decoder reuses: where `dflt` is set, the value is
// read as if it were first reset to its default (`dflt`, or kTypeDefault for
// the type's own), but keeps its storage (texts, list elements, map nodes).
// nullptr reads into the value as it stands (the decoder's usual merge).
// The outcome, failures included, equals reading into a fresh default.
const char kTypeDefaultTag = 0;
const void* const kTypeDefault = &kTypeDefaultTag;

void ResetTo(const TypeInfo* t, void* v, const void* dflt) {
  if (dflt == kTypeDefault) t->reset(v);
  else t->copy(dflt, v);
}

bool Read(const TypeInfo* t, void* v, JsonReader& r, Ctx& c, const Where& w, const void* dflt);

template <typename I>
bool FastInt(JsonReader& r, void* v) {
  int64_t x;
  const char* mark = r.mark();
  // Unsigned members refuse any minus sign, even on zero ("-0").
  if (!JsonReaderFast::Int(r, &x, std::is_signed_v<I>)) return false;
  bool in_range = std::is_signed_v<I> ? (x >= static_cast<int64_t>(std::numeric_limits<I>::min()) &&
                                         x <= static_cast<int64_t>(std::numeric_limits<I>::max()))
                                      : static_cast<uint64_t>(x) <= std::numeric_limits<I>::max();
  if (!in_range) {
    r.rewind(mark);
    return false;
  }
  *static_cast<I*>(v) = static_cast<I>(x);
  return true;
}

// The common plain scalars; false leaves the reader untouched for Read.
inline bool FastScalar(Kind k, void* v, JsonReader& r) {
  switch (k) {
    case Kind::kString: return JsonReaderFast::String(r, static_cast<std::string*>(v));
    case Kind::kBool: return JsonReaderFast::Bool(r, static_cast<bool*>(v));
    case Kind::kInt8: return FastInt<int8_t>(r, v);
    case Kind::kInt16: return FastInt<int16_t>(r, v);
    case Kind::kInt32: return FastInt<int32_t>(r, v);
    case Kind::kInt64: return FastInt<int64_t>(r, v);
    case Kind::kUint8: return FastInt<uint8_t>(r, v);
    case Kind::kUint16: return FastInt<uint16_t>(r, v);
    case Kind::kUint32: return FastInt<uint32_t>(r, v);
    case Kind::kUint64: return FastInt<uint64_t>(r, v);
    default: return false;
  }
}

// An optional text, boolean or integer that is not null.
bool FastOptional(const TypeInfo* t, void* v, JsonReader& r) {
  // Null and everything unusual go the general way; reading the value
  // fills the optional just as Read would.
  const TypeInfo* e = t->elem;
  if (e->leaf != nullptr || e->kind == Kind::kFloat32 || e->kind == Kind::kFloat64 || e->kind > Kind::kString) {
    return false;
  }
  if (!JsonReaderFast::Starts(r, e->kind == Kind::kString ? '"' : e->kind == Kind::kBool ? 'b' : '0')) return false;
  return FastScalar(e->kind, t->opt.emplace(v), r);
}

bool ReadRecord(const TypeInfo* t, void* v, JsonReader& r, Ctx& c, const void* dflt);
bool ReadList(const TypeInfo* t, void* v, JsonReader& r, Ctx& c, const Where& w);
bool ReadMap(const TypeInfo* t, void* v, JsonReader& r, Ctx& c, const Where& w);

// The first growth step of a decoded list: up to four elements, but a
// buffer of at most 1 KiB, which malloc serves from its per-thread cache.
// A larger first buffer (four big records) takes malloc's slow path, which
// also consolidates freed chunks, on allocation and again on free.
inline size_t FirstStep(const TypeInfo* elem) {
  constexpr size_t kCached = 1024;
  if (elem->kind != Kind::kRecord || elem->record == nullptr) return 4;
  const size_t elem_size = internal::PlanOf(elem).approx_size;
  if (elem_size * 4 <= kCached) return 4;
  return elem_size >= kCached / 2 ? 1 : kCached / elem_size;
}

// One value of type t: texts, nested records and the common plain values
// inline, the rest the general way.
// `k` and `leaf` are t's kind and whether it has a leaf.
__attribute__((always_inline)) inline bool ReadValue(const TypeInfo* t, Kind k, bool leaf, void* v, JsonReader& r, Ctx& c, const Where& w,
                      const void* dflt) {
  if (k == Kind::kString) {
    if (JsonReaderFast::String(r, static_cast<std::string*>(v))) return true;
  } else if (k == Kind::kRecord) {
    if (!leaf && JsonReaderFast::Peek(r) == JsonToken::kObject) return ReadRecord(t, v, r, c, dflt);
  } else if (k == Kind::kOptional) {
    if (FastOptional(t, v, r)) return true;
    const TypeInfo* e = t->elem;
    if (e->kind == Kind::kRecord && e->leaf == nullptr && JsonReaderFast::Peek(r) == JsonToken::kObject) {
      return ReadRecord(e, t->opt.emplace(v), r, c, dflt != nullptr ? kTypeDefault : nullptr);
    }
  } else if (k <= Kind::kUint64) {
    if (FastScalar(k, v, r)) return true;
  } else if (k == Kind::kList) {
    if (!leaf && JsonReaderFast::Open(r, '[')) return ReadList(t, v, r, c, w);
  } else if (k == Kind::kMap) {
    if (!leaf && JsonReaderFast::Open(r, '{')) return ReadMap(t, v, r, c, w);
  }
  return Read(t, v, r, c, w, dflt);
}

__attribute__((always_inline)) inline bool ReadValue(const TypeInfo* t, void* v, JsonReader& r, Ctx& c,
                                                     const Where& w, const void* dflt) {
  return ReadValue(t, t->kind, t->leaf != nullptr, v, r, c, w, dflt);
}

// The members of a reused record read so far: one word for up to 64.
struct SeenWord {
  uint64_t bits = 0;
  bool Mark(size_t i) {
    const uint64_t bit = uint64_t{1} << i;
    const bool first = (bits & bit) == 0;
    bits |= bit;
    return first;
  }
};
struct SeenWords {
  std::vector<uint64_t> words;
  explicit SeenWords(size_t n) : words((n + 63) / 64) {}
  bool Mark(size_t i) {
    const uint64_t bit = uint64_t{1} << (i & 63);
    const bool first = (words[i >> 6] & bit) == 0;
    words[i >> 6] |= bit;
    return first;
  }
  bool Has(size_t i) const { return (words[i >> 6] >> (i & 63) & 1) != 0; }
};
struct NoSeen {};

// The members of one record. With a Seen: `defaults` is the record's
// default value and `seen` marks the members read so far, the first reading
// of each from its default.
template <typename Seen>
bool ReadMembers(const TypeInfo* t, const internal::RecordPlan& plan, char* base, JsonReader& r, Ctx& c,
                 const char* defaults, Seen& seen) {
  if (!JsonReaderFast::Open(r, '{')) UNICORV_JSON_STEP(c, r.BeginObject());
  size_t hint = 0;
  const size_t n = plan.json.size();
  for (;;) {
    const internal::JsonSlot* s = nullptr;
    // The end of the record first: one byte tells.
    if (JsonReaderFast::Close(r, '}')) return true;
    // Members usually come in declaration order: try the expected name on
    // the raw bytes before scanning a key.
    if (hint < n && JsonReaderFast::Named(r, plan.json[hint])) {
      s = &plan.json[hint];
      ++hint;
    } else if (hint + 1 < n && JsonReaderFast::Named(r, plan.json[hint + 1])) {
      // The expected member was left out (omitempty): most often the next
      // one follows.
      s = &plan.json[hint + 1];
      hint += 2;
    } else {
      std::string_view key;
      if (!JsonReaderFast::Member(r, &key)) {
        bool more;
        UNICORV_JSON_STEP(c, r.NextMember(&more, &key, &c.key_scratch));
        if (!more) return true;
      }
      s = internal::FindJsonSlot(plan, key);
      if (s != nullptr) hint = static_cast<size_t>(s - plan.json.data()) + 1;
      if (s == nullptr && c.opts.case_insensitive_fallback) {
        for (const internal::JsonSlot& cand : plan.json) {
          if (EqualFold(cand.member->name, key)) { s = &cand; break; }
        }
      }
      if (s == nullptr) {
        if (c.opts.reject_unknown) {
          return c.Fail(base::InvalidArgument("json: unknown field " + base::strings::Quote(key) + " in " + t->name));
        }
        UNICORV_JSON_STEP(c, r.Skip());
        continue;
      }
    }
    const void* mdflt = nullptr;
    if constexpr (!std::is_same_v<Seen, NoSeen>) {
      if (seen.Mark(static_cast<size_t>(s - plan.json.data()))) mdflt = defaults + s->offset;
    }
    if (!ReadValue(s->type, s->kind, s->leaf, base + s->offset, r, c, Where{t, s->member}, mdflt)) return false;
  }
}

bool ReadRecord(const TypeInfo* t, void* v, JsonReader& r, Ctx& c, const void* dflt) {
  const internal::RecordPlan& plan = internal::PlanOf(t);
  char* base = static_cast<char*>(v);
  if (dflt == nullptr) {
    NoSeen none;
    return ReadMembers(t, plan, base, r, c, nullptr, none);
  }
  const char* defaults = static_cast<const char*>(dflt == kTypeDefault ? plan.defaults : dflt);
  const size_t n = plan.json.size();
  bool ok;
  // What the input left out takes its default, as in a fresh record, also
  // after a failure.
  if (n <= 64) {
    SeenWord seen;
    ok = ReadMembers(t, plan, base, r, c, defaults, seen);
    for (uint64_t left = ~seen.bits & (n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1); left != 0; left &= left - 1) {
      const internal::JsonSlot& s = plan.json[static_cast<size_t>(__builtin_ctzll(left))];
      s.type->copy(defaults + s.offset, base + s.offset);
    }
  } else {
    SeenWords seen(n);
    ok = ReadMembers(t, plan, base, r, c, defaults, seen);
    for (size_t i = 0; i < n; ++i) {
      if (!seen.Has(i)) plan.json[i].type->copy(defaults + plan.json[i].offset, base + plan.json[i].offset);
    }
  }
  for (const internal::FieldSlot& f : plan.json_hidden) f.type->copy(defaults + f.offset, base + f.offset);
  return ok;
}

// A list read into the list as it stands: its elements are reused, each
// read from its default; the list ends at what was read (the failing
// element included), as if grown one by one.
bool ReadList(const TypeInfo* t, void* v, JsonReader& r, Ctx& c, const Where& w) {
  const TypeInfo* e = t->elem;
  // Elements below `made` exist: those below `old` are the earlier
  // contents, reused; the rest were made ahead in growing steps (one
  // allocation per step instead of one per element) and are fresh.
  const size_t old = t->list.size(v);
  size_t n = 0, made = old;
  for (;;) {
    bool more;
    if (!JsonReaderFast::Element(r, &more)) {
      base::Status est = r.NextElement(&more);
      if (!est.ok()) {
        if (made != n) t->list.resize(v, n);
        return c.Fail(std::move(est));
      }
    }
    if (!more) {
      if (made != n) t->list.resize(v, n);
      return true;
    }
    if (n == made) {
      made = made == 0 ? FirstStep(e) : std::max(2 * made, FirstStep(e));
      t->list.resize(v, made);
    }
    bool ok = ReadValue(e, t->list.at(v, n), r, c, w, n < old ? kTypeDefault : nullptr);
    ++n;
    if (!ok) {
      if (made != n) t->list.resize(v, n);
      return false;
    }
  }
}

// A map read into the map as it stands, its nodes reused for the new
// entries; a key given twice reads into its entry again.
bool ReadMap(const TypeInfo* t, void* v, JsonReader& r, Ctx& c, const Where& w) {
  const TypeInfo* e = t->elem;
  alignas(std::max_align_t) unsigned char spare[kMapSpare];
  t->map.spare(v, spare);
  bool ok = true;
  for (;;) {
    std::string_view key;
    if (JsonReaderFast::Close(r, '}')) break;
    if (!JsonReaderFast::Member(r, &key)) {
      bool more;
      base::Status st = r.NextMember(&more, &key, &c.key_scratch);
      if (!st.ok()) {
        ok = c.Fail(std::move(st));
        break;
      }
      if (!more) break;
    }
    bool spared;
    void* slot = t->map.reuse(v, spare, key, &spared);
    if (!ReadValue(e, slot, r, c, w, spared ? kTypeDefault : nullptr)) {
      ok = false;
      break;
    }
  }
  t->map.drop(v, spare);
  return ok;
}

bool Read(const TypeInfo* t, void* v, JsonReader& r, Ctx& c, const Where& w, const void* dflt) {
  JsonToken tok = JsonReaderFast::Peek(r);
  if (t->leaf) {
    // A leaf reads in its own way: from its default when reused.
    if (dflt != nullptr) ResetTo(t, v, dflt);
    UNICORV_JSON_STEP(c, t->leaf->read_json(r, v));
    return true;
  }
  // A reused scalar, text or bytes value starts from its default, so that
  // whatever a read leaves (on failure too) is what it leaves in a fresh one.
  if (dflt != nullptr && t->kind <= Kind::kBytes) ResetTo(t, v, dflt);
  // A list, map or record that fails before it is entered keeps its value:
  // a reused one is reset, as a fresh one would have stayed.
  auto fail = [&](base::Status st) {
    if (dflt != nullptr && t->kind > Kind::kBytes) ResetTo(t, v, dflt);
    return c.Fail(std::move(st));
  };
  if (tok == JsonToken::kNull) {
    base::Status st = r.ReadNull();
    if (!st.ok()) return fail(std::move(st));
    switch (t->kind) {
      case Kind::kList: t->list.resize(v, 0); break;
      case Kind::kMap: t->map.clear(v); break;
      case Kind::kOptional: t->opt.reset(v); break;
      case Kind::kBytes: *static_cast<Bytes*>(v) = Bytes(); break;
      case Kind::kRecord:  // records and scalars keep their value
        if (dflt != nullptr) ResetTo(t, v, dflt);
        break;
      default: break;
    }
    return true;
  }
  base::Status st;
  switch (t->kind) {
    case Kind::kBool:
      st = tok != JsonToken::kBool ? r.TypeError(w.Text(), t->name) : r.ReadBool(static_cast<bool*>(v));
      break;
    case Kind::kInt8: st = tok == JsonToken::kNumber ? ReadSigned<int8_t>(r, v, w, t->name) : r.TypeError(w.Text(), t->name); break;
    case Kind::kInt16: st = tok == JsonToken::kNumber ? ReadSigned<int16_t>(r, v, w, t->name) : r.TypeError(w.Text(), t->name); break;
    case Kind::kInt32: st = tok == JsonToken::kNumber ? ReadSigned<int32_t>(r, v, w, t->name) : r.TypeError(w.Text(), t->name); break;
    case Kind::kInt64: st = tok == JsonToken::kNumber ? ReadSigned<int64_t>(r, v, w, t->name) : r.TypeError(w.Text(), t->name); break;
    case Kind::kUint8: st = tok == JsonToken::kNumber ? ReadUnsigned<uint8_t>(r, v, w, t->name) : r.TypeError(w.Text(), t->name); break;
    case Kind::kUint16: st = tok == JsonToken::kNumber ? ReadUnsigned<uint16_t>(r, v, w, t->name) : r.TypeError(w.Text(), t->name); break;
    case Kind::kUint32: st = tok == JsonToken::kNumber ? ReadUnsigned<uint32_t>(r, v, w, t->name) : r.TypeError(w.Text(), t->name); break;
    case Kind::kUint64: st = tok == JsonToken::kNumber ? ReadUnsigned<uint64_t>(r, v, w, t->name) : r.TypeError(w.Text(), t->name); break;
    case Kind::kFloat32:
    case Kind::kFloat64: {
      if (tok != JsonToken::kNumber) return fail(r.TypeError(w.Text(), t->name));
      double d;
      const char* mark = r.mark();
      if (!r.ReadDouble(&d).ok() ||
          (t->kind == Kind::kFloat32 && std::fabs(d) > std::numeric_limits<float>::max())) {
        r.rewind(mark);
        return fail(r.TypeError(w.Text(), t->name));
      }
      if (t->kind == Kind::kFloat32) *static_cast<float*>(v) = static_cast<float>(d);
      else *static_cast<double*>(v) = d;
      return true;
    }
    case Kind::kString: {
      if (tok != JsonToken::kString) return fail(r.TypeError(w.Text(), t->name));
      std::string_view s;
      st = r.ReadString(&s, &c.scratch);
      if (!st.ok()) return fail(std::move(st));
      static_cast<std::string*>(v)->assign(s);
      return true;
    }
    case Kind::kBytes: {
      if (tok != JsonToken::kString) return fail(r.TypeError(w.Text(), t->name));
      std::string_view s;
      st = r.ReadString(&s, &c.scratch);
      if (!st.ok()) return fail(std::move(st));
      Bytes b;
      b.is_null = false;
      st = Base64Decode(s, &b.data);
      if (!st.ok()) return fail(st.WithContext("json: " + w.Text()));
      *static_cast<Bytes*>(v) = std::move(b);
      return true;
    }
    case Kind::kList: {
      if (tok != JsonToken::kArray) return fail(r.TypeError(w.Text(), t->name));
      if (!JsonReaderFast::Open(r, '[')) {
        st = r.BeginArray();
        if (!st.ok()) return fail(std::move(st));
      }
      return ReadList(t, v, r, c, w);
    }
    case Kind::kMap: {
      if (tok != JsonToken::kObject) return fail(r.TypeError(w.Text(), t->name));
      if (!JsonReaderFast::Open(r, '{')) {
        st = r.BeginObject();
        if (!st.ok()) return fail(std::move(st));
      }
      return ReadMap(t, v, r, c, w);
    }
    case Kind::kOptional:
      // Filled from its default when new; a reused one's value is read as if
      // new.
      return Read(t->elem, t->opt.emplace(v), r, c, w, dflt != nullptr ? kTypeDefault : nullptr);
    case Kind::kRecord:
      if (tok != JsonToken::kObject) return fail(r.TypeError(w.Text(), t->name));
      return ReadRecord(t, v, r, c, dflt);
    case Kind::kLeaf:
      return c.Fail(base::Internal("json: unhandled kind"));
  }
  if (!st.ok()) return fail(std::move(st));
  return true;
}

#undef UNICORV_JSON_STEP

void AppendBase64(std::string* out, std::string_view in) {
  size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (s[i] << 16) | (s[i + 1] << 8) | s[i + 2];
    out->push_back(kB64[v >> 18]);
    out->push_back(kB64[(v >> 12) & 63]);
    out->push_back(kB64[(v >> 6) & 63]);
    out->push_back(kB64[v & 63]);
  }
  if (in.size() - i == 1) {
    uint32_t v = s[i] << 16;
    out->push_back(kB64[v >> 18]);
    out->push_back(kB64[(v >> 12) & 63]);
    out->append("==");
  } else if (in.size() - i == 2) {
    uint32_t v = (s[i] << 16) | (s[i + 1] << 8);
    out->push_back(kB64[v >> 18]);
    out->push_back(kB64[(v >> 12) & 63]);
    out->push_back(kB64[(v >> 6) & 63]);
    out->push_back('=');
  }
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  AppendBase64(&out, data);
  return out;
}

base::Status Base64Decode(std::string_view text, std::string* out) {
  // Standard alphabet with padding; line breaks are ignored.
  out->clear();
  uint32_t acc = 0;
  int bits = 0;
  size_t chars = 0, pad = 0;
  for (char ch : text) {
    if (ch == '\r' || ch == '\n') continue;
    int v;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
    else if (ch == '+') v = 62;
    else if (ch == '/') v = 63;
    else if (ch == '=') { ++pad; ++chars; continue; }
    else return base::InvalidArgument("illegal base64 data at input byte " + std::to_string(chars));
    if (pad) return base::InvalidArgument("illegal base64 data at input byte " + std::to_string(chars));
    ++chars;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (chars % 4 != 0 || pad > 2) return base::InvalidArgument("illegal base64 data at input byte " + std::to_string(chars));
  return base::OkStatus();
}

bool IsEmptyValue(const TypeInfo* t, const void* v) {
  switch (t->kind) {
    case Kind::kBool: return !*static_cast<const bool*>(v);
    case Kind::kInt8: return *static_cast<const int8_t*>(v) == 0;
    case Kind::kInt16: return *static_cast<const int16_t*>(v) == 0;
    case Kind::kInt32: return *static_cast<const int32_t*>(v) == 0;
    case Kind::kInt64: return *static_cast<const int64_t*>(v) == 0;
    case Kind::kUint8: return *static_cast<const uint8_t*>(v) == 0;
    case Kind::kUint16: return *static_cast<const uint16_t*>(v) == 0;
    case Kind::kUint32: return *static_cast<const uint32_t*>(v) == 0;
    case Kind::kUint64: return *static_cast<const uint64_t*>(v) == 0;
    case Kind::kFloat32: return *static_cast<const float*>(v) == 0;
    case Kind::kFloat64: return *static_cast<const double*>(v) == 0;
    case Kind::kString: return static_cast<const std::string*>(v)->empty();
    case Kind::kBytes: return static_cast<const Bytes*>(v)->data.empty();
    case Kind::kList: return t->list.size(v) == 0;
    case Kind::kMap: return t->map.size(v) == 0;
    case Kind::kOptional: return !t->opt.has(v);
    case Kind::kRecord:
    case Kind::kLeaf: return t->leaf != nullptr && t->leaf->is_empty != nullptr && t->leaf->is_empty(v);
  }
  return false;
}

base::Status WriteJson(const TypeInfo* t, const void* v, JsonWriter& w) {
  if (t->leaf) {
    if (t->leaf->write_json_checked) return t->leaf->write_json_checked(v, w);
    t->leaf->write_json(v, w);
    return base::OkStatus();
  }
  switch (t->kind) {
    case Kind::kBool: w.Bool(*static_cast<const bool*>(v)); return base::OkStatus();
    case Kind::kInt8: w.Int(*static_cast<const int8_t*>(v)); return base::OkStatus();
    case Kind::kInt16: w.Int(*static_cast<const int16_t*>(v)); return base::OkStatus();
    case Kind::kInt32: w.Int(*static_cast<const int32_t*>(v)); return base::OkStatus();
    case Kind::kInt64: w.Int(*static_cast<const int64_t*>(v)); return base::OkStatus();
    case Kind::kUint8: w.Uint(*static_cast<const uint8_t*>(v)); return base::OkStatus();
    case Kind::kUint16: w.Uint(*static_cast<const uint16_t*>(v)); return base::OkStatus();
    case Kind::kUint32: w.Uint(*static_cast<const uint32_t*>(v)); return base::OkStatus();
    case Kind::kUint64: w.Uint(*static_cast<const uint64_t*>(v)); return base::OkStatus();
    case Kind::kFloat32: return w.Double(*static_cast<const float*>(v), true);
    case Kind::kFloat64: return w.Double(*static_cast<const double*>(v));
    case Kind::kString: w.String(*static_cast<const std::string*>(v)); return base::OkStatus();
    case Kind::kBytes: {
      const auto& b = *static_cast<const Bytes*>(v);
      if (b.is_null && b.data.empty()) { w.Null(); return base::OkStatus(); }
      std::string s;
      AppendBase64(&s, b.data);
      w.String(s);
      return base::OkStatus();
    }
    case Kind::kList: {
      w.BeginArray();
      size_t n = t->list.size(v);
      for (size_t i = 0; i < n; ++i) {
        UNICORV_RETURN_IF_ERROR(WriteJson(t->elem, t->list.at(const_cast<void*>(v), i), w));
      }
      w.EndArray();
      return base::OkStatus();
    }
    case Kind::kMap: {
      w.BeginObject();
      struct State { const TypeInfo* elem; JsonWriter* w; base::Status st; } s{t->elem, &w, {}};
      t->map.each(v, &s, [](void* ctx, const std::string& k, const void* val) {
        auto* s = static_cast<State*>(ctx);
        s->w->Key(k);
        s->st = WriteJson(s->elem, val, *s->w);
        return s->st.ok();
      });
      UNICORV_RETURN_IF_ERROR(s.st);
      w.EndObject();
      return base::OkStatus();
    }
    case Kind::kOptional:
      if (!t->opt.has(v)) { w.Null(); return base::OkStatus(); }
      return WriteJson(t->elem, t->opt.get(const_cast<void*>(v)), w);
    case Kind::kRecord: {
      w.BeginObject();
      const char* base = static_cast<const char*>(v);
      for (const internal::JsonSlot& s : internal::PlanOf(t).json) {
        const void* fv = base + s.offset;
        if (s.omit_empty && IsEmptyValue(s.type, fv)) continue;
        w.PreparedKey(s.member->key);
        UNICORV_RETURN_IF_ERROR(WriteJson(s.type, fv, w));
      }
      w.EndObject();
      return base::OkStatus();
    }
    case Kind::kLeaf:
      break;
  }
  return base::Internal("json: unhandled kind");
}

namespace {

// WriteJson of a record whose "apiVersion" and "kind" texts read as `label`.
base::Status WriteLabelledRecord(const TypeInfo* t, const void* v, const std::pair<std::string, std::string>& label,
                                 JsonWriter& w) {
  const internal::RecordPlan& plan = internal::PlanOf(t);
  const internal::JsonSlot* api = internal::FindJsonSlot(plan, "apiVersion");
  const internal::JsonSlot* kind = internal::FindJsonSlot(plan, "kind");
  if (api == nullptr || kind == nullptr || api->type->kind != Kind::kString || kind->type->kind != Kind::kString) {
    return WriteJson(t, v, w);
  }
  w.BeginObject();
  const char* base = static_cast<const char*>(v);
  for (const internal::JsonSlot& s : plan.json) {
    const void* fv = base + s.offset;
    if (&s == api || &s == kind) {
      const std::string& text = &s == api ? label.first : label.second;
      if (s.omit_empty && text.empty()) continue;
      w.PreparedKey(s.member->key);
      w.String(text);
      continue;
    }
    if (s.omit_empty && IsEmptyValue(s.type, fv)) continue;
    w.PreparedKey(s.member->key);
    UNICORV_RETURN_IF_ERROR(WriteJson(s.type, fv, w));
  }
  w.EndObject();
  return base::OkStatus();
}

}  // namespace

base::Status EncodeJson(const TypeInfo* t, const void* v, std::string* out, const JsonEncodeOptions& opts) {
  // One growth step up front instead of several small ones.
  if (out->capacity() - out->size() < 2048) out->reserve(out->size() + 4096);
  JsonWriter w(out, opts.escape_html);
  if (opts.api_version_and_kind != nullptr && t->kind == Kind::kRecord && t->leaf == nullptr) {
    UNICORV_RETURN_IF_ERROR(WriteLabelledRecord(t, v, *opts.api_version_and_kind, w));
  } else {
    UNICORV_RETURN_IF_ERROR(WriteJson(t, v, w));
  }
  if (opts.trailing_newline) out->push_back('\n');
  return base::OkStatus();
}

base::Status ReadJson(const TypeInfo* t, void* v, JsonReader& r, const JsonDecodeOptions& opts) {
  Ctx c{opts};
  if (!Read(t, v, r, c, Where{}, nullptr)) return std::move(c.err);
  return base::OkStatus();
}

base::Status DecodeJson(std::string_view in, const TypeInfo* t, void* v, const JsonDecodeOptions& opts) {
  JsonReader r(in, opts.limits);
  UNICORV_RETURN_IF_ERROR(r.CheckSize());
  Ctx c{opts};
  if (!Read(t, v, r, c, Where{}, nullptr)) return std::move(c.err);
  return r.ExpectEnd();
}

}  // namespace unicorv::machinery::reflect
