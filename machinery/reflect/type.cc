/*
 * Builds the type descriptors that the generic code works from, along with the copy, equal and
 * reset functions for lists, maps, optionals and records. The Make functions fill in a descriptor
 * and leak it, so pointers to it stay valid for the life of the process. Records are built in two
 * stages: MakeRecord resolves names, tags and field numbers, and BuildPlan later measures offsets
 * and fills the lookup tables, once per record type. Copying, comparing and resetting a record go
 * through that plan, while FindField, FindJson and FindPromoted need only the first stage.
 */
#include "machinery/reflect/type.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "base/mutex.h"
#include "machinery/reflect/json_io.h"
#include "machinery/reflect/leaf.h"
#include "machinery/reflect/plan.h"

namespace unicorv::machinery::reflect {

// These names end up in user-visible errors, such as SetByPath's "Unable to set type uint16.".
// Records and leaves share the name "struct", so the text cannot be mapped back to a Kind.
std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kBool: return "bool";
    case Kind::kInt8: return "int8";
    case Kind::kInt16: return "int16";
    case Kind::kInt32: return "int32";
    case Kind::kInt64: return "int64";
    case Kind::kUint8: return "uint8";
    case Kind::kUint16: return "uint16";
    case Kind::kUint32: return "uint32";
    case Kind::kUint64: return "uint64";
    case Kind::kFloat32: return "float32";
    case Kind::kFloat64: return "float64";
    case Kind::kString: return "string";
    case Kind::kBytes: return "[]byte";
    case Kind::kList: return "slice";
    case Kind::kMap: return "map";
    case Kind::kOptional: return "ptr";
    case Kind::kRecord: return "struct";
    case Kind::kLeaf: return "struct";
  }
  return "invalid";
}

// Both range tests depend on the order of the enum: the signed kinds from kInt8 to kInt64 first,
// then the unsigned ones up to kUint64, with no other kind in between.
bool IsInteger(Kind k) { return k >= Kind::kInt8 && k <= Kind::kUint64; }
bool IsSigned(Kind k) { return k >= Kind::kInt8 && k <= Kind::kInt64; }

namespace internal {

namespace {

template <typename T>
TypeInfo PrimitiveInfo(Kind k) {
  TypeInfo t{k};
  t.name = std::string(KindName(k));
  FillCommon<T>(t);
  return t;
}

const TypeInfo* Leak(TypeInfo t) { return new TypeInfo(std::move(t)); }

}  // namespace

// The table is indexed by the number of the Kind, so its entries must stand in enum order from
// kBool to kString. A later kind would read past the end; bytes have BytesType for that reason.
const TypeInfo* Primitive(Kind k) {
  static const TypeInfo* table[] = {
      Leak(PrimitiveInfo<bool>(Kind::kBool)),         Leak(PrimitiveInfo<int8_t>(Kind::kInt8)),
      Leak(PrimitiveInfo<int16_t>(Kind::kInt16)),     Leak(PrimitiveInfo<int32_t>(Kind::kInt32)),
      Leak(PrimitiveInfo<int64_t>(Kind::kInt64)),     Leak(PrimitiveInfo<uint8_t>(Kind::kUint8)),
      Leak(PrimitiveInfo<uint16_t>(Kind::kUint16)),   Leak(PrimitiveInfo<uint32_t>(Kind::kUint32)),
      Leak(PrimitiveInfo<uint64_t>(Kind::kUint64)),   Leak(PrimitiveInfo<float>(Kind::kFloat32)),
      Leak(PrimitiveInfo<double>(Kind::kFloat64)),    Leak(PrimitiveInfo<std::string>(Kind::kString)),
  };
  return table[static_cast<int>(k)];
}

const TypeInfo* BytesType() {
  static const TypeInfo* t = Leak(PrimitiveInfo<Bytes>(Kind::kBytes));
  return t;
}

namespace {

// Reset through a fresh default value, so default member values hold.
void ResetViaMake(const TypeInfo* t, void* v) {
  // The source is the one default object that BuildPlan keeps for the type, shared by every reset,
  // so nothing may ever write to it.
  t->copy(PlanOf(t).defaults, v);
}

void ListCopy(const TypeInfo* t, const void* a, void* b) {
  // Without this test a self-copy would empty the source in the first resize below. MapCopy needs
  // it for the same reason, because of its clear.
  if (a == b) return;
  size_t n = t->list.size(a);
  // Passing through size 0 drops the old elements, so each copy below writes into a newly made
  // element and not over earlier contents.
  t->list.resize(b, 0);
  t->list.resize(b, n);
  for (size_t i = 0; i < n; ++i) t->elem->copy(t->list.at(const_cast<void*>(a), i), t->list.at(b, i));
}
bool ListEqual(const TypeInfo* t, const void* a, const void* b) {
  size_t n = t->list.size(a);
  if (n != t->list.size(b)) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!t->elem->equal(t->list.at(const_cast<void*>(a), i), t->list.at(const_cast<void*>(b), i))) return false;
  }
  return true;
}
void ListReset(const TypeInfo* t, void* v) { t->list.resize(v, 0); }

void MapCopy(const TypeInfo* t, const void* a, void* b) {
  if (a == b) return;
  t->map.clear(b);
  // The callback is a plain function pointer and can capture nothing, so the descriptor and the
  // target travel in this struct.
  struct C { const TypeInfo* t; void* b; } c{t, b};
  t->map.each(a, &c, [](void* p, const std::string& k, const void* v) {
    auto* c = static_cast<C*>(p);
    c->t->elem->copy(v, c->t->map.slot(c->b, k));
    return true;
  });
}
bool MapEqual(const TypeInfo* t, const void* a, const void* b) {
  // With equal sizes, finding every key of a in b proves that the key sets match, so one pass is
  // enough. Two empty maps never run the callback and keep eq at true.
  if (t->map.size(a) != t->map.size(b)) return false;
  struct C { const TypeInfo* t; const void* b; bool eq = true; } c{t, b};
  t->map.each(a, &c, [](void* p, const std::string& k, const void* v) {
    auto* c = static_cast<C*>(p);
    const void* o = c->t->map.find(c->b, k);
    c->eq = o != nullptr && c->t->elem->equal(v, o);
    return c->eq;
  });
  return c.eq;
}
void MapReset(const TypeInfo* t, void* v) { t->map.clear(v); }

void OptCopy(const TypeInfo* t, const void* a, void* b) {
  if (a == b) return;
  if (!t->opt.has(a)) {
    t->opt.reset(b);
    return;
  }
  t->elem->copy(t->opt.get(const_cast<void*>(a)), t->opt.emplace(b));
}
bool OptEqual(const TypeInfo* t, const void* a, const void* b) {
  bool ha = t->opt.has(a), hb = t->opt.has(b);
  // Two absent values are equal; an absent one never equals a present one, even if that holds the
  // default.
  if (!ha || !hb) return ha == hb;
  return t->elem->equal(t->opt.get(const_cast<void*>(a)), t->opt.get(const_cast<void*>(b)));
}
void OptReset(const TypeInfo* t, void* v) { t->opt.reset(v); }

void RecordCopy(const TypeInfo* t, const void* a, void* b) {
  if (a == b) return;
  const auto* from = static_cast<const char*>(a);
  auto* to = static_cast<char*>(b);
  // Runs over every declared field, including those left out of JSON or protobuf. Inline members
  // are copied whole as fields of their own, so promoted names need no handling.
  for (const FieldSlot& f : PlanOf(t).all) f.type->copy(from + f.offset, to + f.offset);
}
bool RecordEqual(const TypeInfo* t, const void* a, const void* b) {
  const auto* x = static_cast<const char*>(a);
  const auto* y = static_cast<const char*>(b);
  for (const FieldSlot& f : PlanOf(t).all) {
    if (!f.type->equal(x + f.offset, y + f.offset)) return false;
  }
  return true;
}

}  // namespace

const TypeInfo* MakeList(TypeInfo t) {
  t.name = "[]" + t.elem->name;
  t.copy_fn = &ListCopy;
  t.equal_fn = &ListEqual;
  t.reset_fn = &ListReset;
  return Leak(std::move(t));
}

const TypeInfo* MakeMap(TypeInfo t) {
  t.name = "map[string]" + t.elem->name;
  t.copy_fn = &MapCopy;
  t.equal_fn = &MapEqual;
  t.reset_fn = &MapReset;
  return Leak(std::move(t));
}

const TypeInfo* MakeOptional(TypeInfo t, std::string_view prefix) {
  // An optional may come without an element type; its name then stays as the caller set it.
  if (t.elem) t.name = std::string(prefix) + t.elem->name;
  t.copy_fn = &OptCopy;
  t.equal_fn = &OptEqual;
  t.reset_fn = &OptReset;
  return Leak(std::move(t));
}

const TypeInfo* MakeLeaf(TypeInfo t, const LeafOps* ops) {
  t.leaf = ops;
  return Leak(std::move(t));
}

namespace {

// Splits a tag into the JSON name and its options. "port,omitempty" gives the name "port" and one
// flag; ",inline" gives an empty name, for which Flatten falls back to the member name. A bare "-"
// skips the member, while "-," names it "-". Unrecognized options are ignored.
void ParseTag(std::string_view tag, Field* f) {
  size_t comma = tag.find(',');
  std::string_view name = tag.substr(0, comma);
  f->json_name = std::string(name);
  if (name == "-" && comma == std::string_view::npos) f->flags |= kSkipJson;
  while (comma != std::string_view::npos) {
    tag.remove_prefix(comma + 1);
    comma = tag.find(',');
    std::string_view opt = tag.substr(0, comma);
    if (opt == "omitempty") f->flags |= kOmitEmpty;
    else if (opt == "inline") f->flags |= kInline;
  }
}

void Flatten(const RecordInfo& rec, const Field* const* prefix, uint8_t depth, std::vector<JsonMember>* out) {
  for (const Field& f : rec.fields) {
    if (f.skip_json()) continue;
    if (f.is_inline()) {
      const TypeInfo* t = f.type();
      if (t->kind != Kind::kRecord) base::LogFatal("inline member {} is not a record", f.name);
      // A path holds at most four fields: up to three inline members and the field itself. A
      // fourth inline level would overrun p, so it stops the process when the type is built.
      if (depth + 1 >= 4) base::LogFatal("inline members nested too deeply at {}", f.name);
      // Each inline member gets its own copy of the path, so siblings do not overwrite each
      // other's entries.
      const Field* p[4] = {};
      for (uint8_t i = 0; i < depth; ++i) p[i] = prefix[i];
      p[depth] = &f;
      Flatten(*t->record, p, depth + 1, out);
      continue;
    }
    JsonMember m;
    m.field = &f;
    m.name = f.json_name.empty() ? std::string_view(f.name) : std::string_view(f.json_name);
    m.key = ",";
    AppendJsonString(&m.key, m.name);
    m.key += ":";
    for (uint8_t i = 0; i < depth; ++i) m.path[i] = prefix[i];
    m.path[depth] = &f;
    m.depth = depth + 1;
    out->push_back(m);
  }
}

}  // namespace

const TypeInfo* MakeRecord(TypeInfo t, const FieldDef* defs, size_t n) {
  auto* rec = new RecordPlan;
  // Pointers to these Fields, and views of their names, are taken only after the loop below has
  // filled the vector. Adding a field later could move them and leave proto_order and the JSON
  // members dangling.
  rec->fields.reserve(n);
  int32_t next_number = 1;
  for (size_t i = 0; i < n; ++i) {
    const FieldDef& d = defs[i];
    Field f;
    f.name = d.name;
    f.tag = d.tag;
    ParseTag(d.tag, &f);
    f.type_fn = d.type;
    f.access = d.access;
    f.patch_strategy = d.patch_strategy;
    f.patch_merge_key = d.patch_merge_key;
    // Zero means the number after the last one used, and a negative number keeps the field out of
    // protobuf without using one up. Definitions of 0, 5, 0, -1, 0 become 1, 5, 6, none, 7.
    f.proto_number = d.proto_number == 0 ? next_number : d.proto_number;
    if (f.proto_number > 0) next_number = f.proto_number + 1;
    rec->fields.push_back(std::move(f));
  }
  for (const Field& f : rec->fields) {
    if (f.proto_number > 0) rec->proto_order.push_back(&f);
  }
  // Sorting gives the ascending write order and also brings equal numbers side by side, which the
  // duplicate check below relies on.
  std::stable_sort(rec->proto_order.begin(), rec->proto_order.end(),
                   [](const Field* a, const Field* b) { return a->proto_number < b->proto_number; });
  for (size_t i = 1; i < rec->proto_order.size(); ++i) {
    if (rec->proto_order[i]->proto_number == rec->proto_order[i - 1]->proto_number) {
      base::LogFatal("record {}: protobuf field number {} used twice", t.name, rec->proto_order[i]->proto_number);
    }
  }
  std::vector<JsonMember> all;
  Flatten(*rec, nullptr, 0, &all);
  // Promoted names: the shallowest wins; two at the same depth hide each other.
  for (size_t i = 0; i < all.size(); ++i) {
    bool keep = true;
    // Compares with all candidates, not just the survivors: for one name at depths 1, 1 and 2, the
    // first two hide each other and still hide the third, so none is kept.
    for (size_t j = 0; j < all.size() && keep; ++j) {
      if (i == j || all[j].name != all[i].name) continue;
      if (all[j].depth < all[i].depth || (all[j].depth == all[i].depth)) keep = false;
    }
    if (keep) rec->json_members.push_back(all[i]);
  }
  t.record = rec;
  // Only copy can be supplied by the caller; equal and reset are overwritten for every record.
  if (t.copy_fn == nullptr) t.copy_fn = &RecordCopy;
  t.equal_fn = &RecordEqual;
  t.reset_fn = &ResetViaMake;
  return Leak(std::move(t));
}

// Runs once per record type, even when several threads ask together. The cast is valid because
// MakeRecord allocated the record as a non-const RecordPlan. Nothing inside may build the plan of
// the same type again, since re-entering call_once on its own flag would deadlock.
void BuildPlan(const TypeInfo* t) {
  auto* plan = const_cast<RecordPlan*>(static_cast<const RecordPlan*>(t->record));
  std::call_once(plan->once, [&] {
    // Offsets are measured on a real default value, which is then kept as
    // the source of resets.
    void* obj = t->make();
    // Works only for members stored inside the object itself. A promoted field is measured from
    // the outermost record, so its slot needs no walk through the inline members.
    auto off = [&](const void* member) {
      return static_cast<size_t>(static_cast<const char*>(member) - static_cast<const char*>(obj));
    };
    for (const Field& f : plan->fields) plan->all.push_back({f.type(), off(f.Get(obj))});
    for (const FieldSlot& f : plan->all) plan->approx_size = std::max(plan->approx_size, f.offset + sizeof(void*));
    for (const JsonMember& m : plan->json_members) {
      JsonSlot s{&m, m.field->type(), off(m.Get(obj)), m.field->omit_empty()};
      s.kind = s.type->kind;
      s.leaf = s.type->leaf != nullptr;
      s.quoted = "\"" + std::string(m.name) + "\"";
      s.keyed = m.key;
      // Taken before the padding is added, so it counts the key alone.
      s.keyed_len = s.keyed.size();
      s.keyed.append(kKeyPad, '\0');
      plan->json.push_back(std::move(s));
    }
    // A power of two lets the hash be masked, and at least twice as many buckets as members keeps
    // free ones, so probing always ends. Five members get 16 buckets.
    size_t buckets = 2;
    while (buckets < 2 * plan->json.size()) buckets *= 2;
    // Buckets store the index plus one in 16 bits, with 0 meaning free, so the count must stay
    // below this limit.
    if (plan->json.size() >= 0xFFFF) base::LogFatal("record {} has too many members", t->name);
    plan->json_hash.assign(buckets, 0);
    for (size_t i = 0; i < plan->json.size(); ++i) {
      size_t at = JsonNameHash(plan->json[i].member->name) & (buckets - 1);
      while (plan->json_hash[at] != 0) at = (at + 1) & (buckets - 1);
      plan->json_hash[at] = static_cast<uint16_t>(i + 1);
    }
    // Walks inline members down to the fields they hold.
    auto hide = [&](auto&& self, const RecordInfo& rec, void* at) -> void {
      // Collects the fields that JSON cannot reach, either skipped by their tag or hidden by
      // another member's name. It reads plan->json, which must be complete by now. An inline
      // record that is not skipped is represented by its fields, not listed itself.
      for (const Field& f : rec.fields) {
        void* m = f.Get(at);
        const TypeInfo* ft = f.type();
        if (f.is_inline() && !f.skip_json() && ft->kind == Kind::kRecord) {
          self(self, *ft->record, m);
          continue;
        }
        size_t o = off(m);
        bool reached = false;
        // The offset alone is not enough, as a record and its first member can start at the same
        // address; the type tells them apart.
        for (const JsonSlot& s : plan->json) reached = reached || (s.offset == o && s.type == ft);
        if (!reached) plan->json_hidden.push_back({ft, o});
      }
    };
    hide(hide, *plan, obj);
    int32_t top = 0;
    for (const Field* f : plan->proto_order) {
      const TypeInfo* ft = f->type();
      plan->proto.push_back({f, ft, off(f->Get(obj)), f->proto_number,
                             ft->kind == Kind::kList || ft->kind == Kind::kMap, ft->kind});
      top = std::max(top, f->proto_number);
    }
    // Small field numbers get a direct table from number to position in proto, with -1 for gaps:
    // numbers 1, 2 and 5 give -1, 0, 1, -1, -1, 2. With a larger top number the table stays empty,
    // which readers must allow for.
    if (top < 256) {
      plan->proto_index.assign(static_cast<size_t>(top) + 1, -1);
      for (size_t i = 0; i < plan->proto.size(); ++i) {
        plan->proto_index[static_cast<size_t>(plan->proto[i].number)] = static_cast<int16_t>(i);
      }
    }
    plan->defaults = obj;
    // Must stay the last write: a thread that sees ready through an acquire load then also sees
    // the finished plan and its defaults.
    plan->ready.store(true, std::memory_order_release);
  });
}

}  // namespace internal

const JsonMember* RecordInfo::FindJson(std::string_view name, size_t* hint) const {
  size_t n = json_members.size();
  // The hint is the position after the last match, so names arriving in member order are found at
  // the first comparison. A hint past the end just leads to the full scan, and a miss leaves it
  // unchanged.
  size_t h = *hint;
  if (h < n && json_members[h].name == name) {
    *hint = h + 1;
    return &json_members[h];
  }
  for (size_t i = 0; i < n; ++i) {
    if (json_members[i].name == name) {
      *hint = i + 1;
      return &json_members[i];
    }
  }
  return nullptr;
}

// Searches level by level: the record's own fields first, then those of all its inline members
// together, and so on. An inline member also answers to its own name. Matching ignores JSON tags,
// and *where is written only on success.
const Field* FindPromoted(const TypeInfo* t, void* record, std::string_view name, void** where) {
  struct Level {
    const TypeInfo* t;
    void* v;
  };
  std::vector<Level> level{{t, record}};
  while (!level.empty()) {
    const Field* found = nullptr;
    void* found_v = nullptr;
    int count = 0;
    std::vector<Level> next;
    for (const Level& l : level) {
      if (l.t->kind != Kind::kRecord) continue;
      for (const Field& f : l.t->record->fields) {
        if (f.name == name) {
          ++count;
          found = &f;
          found_v = f.Get(l.v);
        }
        if (f.is_inline()) next.push_back({f.type(), f.Get(l.v)});
      }
    }
    if (count == 1) {
      *where = found_v;
      return found;
    }
    // A tie ends the search at once, so a deeper field of the same name cannot be picked instead.
    if (count > 1) return nullptr;
    level = std::move(next);
  }
  return nullptr;
}

// Looks at the record's own fields by member name, not JSON name, and does not enter inline
// members as FindPromoted does.
const Field* RecordInfo::FindField(std::string_view name) const {
  for (const Field& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace unicorv::machinery::reflect
