/*
 * Edits and compares OpenAPI documents as rapidjson trees. ParseSpec bounds the nesting first,
 * because the walks and comparisons recurse. RefWalker goes from the paths through references into
 * definitions, and its callback serves two ends: FilterSpecByPaths collects names with it,
 * RenameDefinition rewrites text with it. MergeSpecs works on a clone of the source: it settles
 * clashes with EqualSchema, renames inside the clone, then copies paths and definitions to the
 * destination. Values are copied with the receiving document's allocator, so they outlive the tree
 * they came from.
 */
#include "server/server/openapi/merge.h"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <set>

#include "server/util/trie/trie.h"

namespace unicorv::server::server::openapi {
namespace {

using rapidjson::Value;
constexpr std::string_view kDefs = "#/definitions/";

// Gives null both for an absent member and for a value that is not an object, so callers can probe
// malformed input without checking its kind first. FindMember would assert on a non-object.
const Value* Member(const Value& v, const char* name) {
  if (!v.IsObject()) return nullptr;
  auto it = v.FindMember(name);
  return it == v.MemberEnd() ? nullptr : &it->value;
}
Value* Member(Value& v, const char* name) {
  if (!v.IsObject()) return nullptr;
  auto it = v.FindMember(name);
  return it == v.MemberEnd() ? nullptr : &it->value;
}

// Passes every reference reachable from the paths to a callback whose answer
// replaces it; each definition is walked once.
class RefWalker {
 public:
  using Callback = std::function<std::string(const std::string&)>;
  // The document is held by reference and rewritten through its own allocator, so it must outlive
  // the walker.
  RefWalker(rapidjson::Document& root, Callback cb) : root_(root), cb_(std::move(cb)) {}

  // Good for one run per walker: visited_ is not cleared, so a second run would not descend into
  // the definitions again.
  void Start() {
    Value* paths = Member(root_, "paths");
    if (!paths || !paths->IsObject()) return;
    for (auto& p : paths->GetObject()) {
      Value& item = p.value;
      if (Value* params = Member(item, "parameters")) Params(*params);
      for (const char* op : {"delete", "get", "head", "options", "patch", "post", "put"}) {
        if (Value* o = Member(item, op)) Operation(*o);
      }
    }
  }

 private:
  // Descends into the referenced definition before asking the callback, and looks it up by the old
  // text. The definition must therefore still sit under its old name while a walk runs. References
  // outside "#/definitions/" reach the callback too, but are not followed.
  void Ref(Value& holder) {
    Value* ref = Member(holder, "$ref");
    if (!ref || !ref->IsString()) return;
    std::string text(ref->GetString(), ref->GetStringLength());
    if (!text.empty() && std::string_view(text).starts_with(kDefs)) {
      std::string name = text.substr(kDefs.size());
      // The name is recorded before the descent. With A referring to B and B back to A, the second
      // visit to A finds it recorded and stops, which ends the recursion.
      if (visited_.insert(name).second) {
        Value* defs = Member(root_, "definitions");
        if (defs && defs->IsObject()) {
          if (Value* d = Member(*defs, name.c_str())) Schema(*d);
        }
      }
    }
    std::string out = cb_(text);
    // The allocator overload copies the characters into the document; `out` is gone once this
    // method returns.
    if (out != text) ref->SetString(out.c_str(), static_cast<rapidjson::SizeType>(out.size()), root_.GetAllocator());
  }
  void Schema(Value& s) {
    if (!s.IsObject()) return;
    Ref(s);
    for (const char* map : {"definitions", "properties", "patternProperties"}) {
      if (Value* m = Member(s, map); m && m->IsObject()) {
        for (auto& e : m->GetObject()) Schema(e.value);
      }
    }
    for (const char* list : {"allOf", "anyOf", "oneOf"}) {
      if (Value* l = Member(s, list); l && l->IsArray()) {
        for (auto& e : l->GetArray()) Schema(e);
      }
    }
    if (Value* n = Member(s, "not")) Schema(*n);
    // These two may also be plain booleans, which hold no references.
    for (const char* sb : {"additionalProperties", "additionalItems"}) {
      if (Value* v = Member(s, sb); v && v->IsObject()) Schema(*v);
    }
    // Either one schema for all elements or a list with one schema per position.
    if (Value* items = Member(s, "items")) {
      if (items->IsObject()) Schema(*items);
      if (items->IsArray()) {
        for (auto& e : items->GetArray()) Schema(e);
      }
    }
  }
  void Params(Value& params) {
    if (!params.IsArray()) return;
    for (auto& p : params.GetArray()) {
      Ref(p);
      if (Value* s = Member(p, "schema")) Schema(*s);
      // A parameter's own items get just their direct reference handled; schemas nested inside
      // them are not walked.
      if (Value* items = Member(p, "items")) Ref(*items);
    }
  }
  void Response(Value& r) {
    if (!r.IsObject()) return;
    Ref(r);
    if (Value* s = Member(r, "schema")) Schema(*s);
  }
  void Operation(Value& op) {
    if (Value* params = Member(op, "parameters")) Params(*params);
    Value* responses = Member(op, "responses");
    if (!responses || !responses->IsObject()) return;
    if (Value* d = Member(*responses, "default")) Response(*d);
    for (auto& e : responses->GetObject()) {
      // "default" was handled above, and skipping it keeps the callback from seeing its references
      // twice.
      if (std::string_view(e.name.GetString()) != "default") Response(e.value);
    }
  }

  rapidjson::Document& root_;
  Callback cb_;
  std::set<std::string> visited_;
};

std::string Text(const Value* v) {
  return v && v->IsString() ? std::string(v->GetString(), v->GetStringLength()) : std::string();
}

// Absent, empty and non-object maps all count as having no members and so match one another. With
// equal counts, finding each name of `a` in `b` with an equal schema is enough, whatever the
// member order.
bool EqualMap(const Value* a, const Value* b) {
  size_t na = a && a->IsObject() ? a->MemberCount() : 0, nb = b && b->IsObject() ? b->MemberCount() : 0;
  if (na != nb) return false;
  if (na == 0) return true;
  for (const auto& e : a->GetObject()) {
    const Value* other = Member(*b, e.name.GetString());
    if (!other || !EqualSchema(&e.value, other)) return false;
  }
  return true;
}

// Order does not matter: the sizes must agree and each element needs an equal partner on the other
// side. Both directions are checked because [A, A, B] against [A, C, B] would pass the first loop
// and fail on C in the second. Unlike in EqualMap, an absent array differs from an empty one.
bool EqualArray(const Value* a, const Value* b) {
  if (!a && !b) return true;
  if (!a || !b || !a->IsArray() || !b->IsArray()) return false;
  if (a->Size() != b->Size()) return false;
  auto contains = [](const Value& list, const Value& x) {
    for (const auto& e : list.GetArray()) {
      if (EqualSchema(&e, &x)) return true;
    }
    return false;
  };
  for (const auto& e : a->GetArray()) {
    if (!contains(*b, e)) return false;
  }
  for (const auto& e : b->GetArray()) {
    if (!contains(*a, e)) return false;
  }
  return true;
}

bool EqualSchemaOrBool(const Value* a, const Value* b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  // A boolean equals just the same boolean. In particular, `true` does not equal an empty schema,
  // though both would admit any value.
  if (a->IsBool() || b->IsBool()) return a->IsBool() && b->IsBool() && a->GetBool() == b->GetBool();
  return EqualSchema(a, b);
}

bool EqualSchemaOrArray(const Value* a, const Value* b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  if (a->IsArray() != b->IsArray()) return false;
  return a->IsArray() ? EqualArray(a, b) : EqualSchema(a, b);
}

// Brings the two spellings of "type" together: "string" and ["string"] both become a list of one.
// Absent gives an empty list.
std::vector<std::string> Strings(const Value* v) {
  std::vector<std::string> out;
  if (v && v->IsString()) out.push_back(Text(v));
  if (v && v->IsArray()) {
    for (const auto& e : v->GetArray()) out.push_back(Text(&e));
  }
  return out;
}

// Compares the lengths and then the sets, so order is ignored and repeats count only towards the
// length: [a, a, b] equals [a, b, b] but not [a, b].
bool EqualStrings(const Value* a, const Value* b) {
  auto x = Strings(a), y = Strings(b);
  if (x.size() != y.size()) return false;
  std::set<std::string> sx(x.begin(), x.end()), sy(y.begin(), y.end());
  return sx == sy;
}

// For members without an assumed default: a minimum of 0 differs from no minimum.
bool EqualOptional(const Value* a, const Value* b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

// A flag left out is false and a text left out is empty: a document that
// spells the default compares equal to one that omits it.
bool EqualFlag(const Value* a, const Value* b) {
  auto read = [](const Value* v) -> std::optional<bool> {
    if (!v) return false;
    if (v->IsBool()) return v->GetBool();
    // A value that is not a boolean has no flag reading; the pair then falls back to plain value
    // comparison, so the string "false" does not pass for an absent flag.
    return std::nullopt;
  };
  auto x = read(a), y = read(b);
  return x && y ? *x == *y : EqualOptional(a, b);
}

bool EqualText(const Value* a, const Value* b) {
  auto text = [](const Value* v) { return !v || v->IsString(); };
  return text(a) && text(b) ? Text(a) == Text(b) : EqualOptional(a, b);
}

}  // namespace

// References are compared by their text and not followed, so definitions that refer to each other
// in a cycle cannot make this recurse without end. The depth is that of the two values themselves.
bool EqualSchema(const Value* a, const Value* b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  if (Text(Member(*a, "$ref")) != Text(Member(*b, "$ref"))) return false;
  if (!EqualMap(Member(*a, "definitions"), Member(*b, "definitions"))) return false;
  if (!EqualMap(Member(*a, "properties"), Member(*b, "properties"))) return false;
  if (!EqualMap(Member(*a, "patternProperties"), Member(*b, "patternProperties"))) return false;
  for (const char* l : {"allOf", "anyOf", "oneOf"}) {
    if (!EqualArray(Member(*a, l), Member(*b, l))) return false;
  }
  if (!EqualSchema(Member(*a, "not"), Member(*b, "not"))) return false;
  for (const char* sb : {"additionalProperties", "additionalItems"}) {
    if (!EqualSchemaOrBool(Member(*a, sb), Member(*b, sb))) return false;
  }
  if (!EqualSchemaOrArray(Member(*a, "items"), Member(*b, "items"))) return false;
  if (!EqualStrings(Member(*a, "type"), Member(*b, "type"))) return false;
  for (const char* f : {"format", "pattern"}) {
    if (!EqualText(Member(*a, f), Member(*b, f))) return false;
  }
  for (const char* f : {"exclusiveMaximum", "exclusiveMinimum", "uniqueItems"}) {
    if (!EqualFlag(Member(*a, f), Member(*b, f))) return false;
  }
  for (const char* f : {"minimum", "maximum", "multipleOf", "maxLength", "minLength", "maxItems", "minItems",
                        "maxProperties", "minProperties"}) {
    if (!EqualOptional(Member(*a, f), Member(*b, f))) return false;
  }
  if (!EqualStrings(Member(*a, "required"), Member(*b, "required"))) return false;
  auto has = [](const Value& v, const char* m) {
    const Value* x = Member(v, m);
    return x && ((x->IsArray() && !x->Empty()) || (x->IsObject() && x->MemberCount() > 0));
  };
  // Empty or absent enum and dependencies are ignored. A non-empty one on either side makes the
  // schemas unequal, even when a schema is compared with itself, so MergeSpecs renames such a
  // clashing definition rather than sharing it.
  return !has(*a, "enum") && !has(*b, "enum") && !has(*a, "dependencies") && !has(*b, "dependencies");
}

base::Result<rapidjson::Document> ParseSpec(std::string_view json) {
  // The nesting is measured on the text first: as far as the parser gets,
  // it agrees with this scan on where strings begin and end.
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : json) {
    if (in_string) {
      // The character after a backslash is skipped whatever it is, so an escaped quote does not
      // end the string and brackets behind it stay uncounted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // Counts the levels open at once, not brackets in total: "[[],[]]" reaches 2. Level 1000 is
      // accepted and the next one refused, before the parser has built anything.
      if (++depth > kMaxSpecDepth) {
        return base::InvalidArgument(
            fmt::format("the OpenAPI document is nested deeper than {} levels", kMaxSpecDepth));
      }
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  rapidjson::Document d;
  // The iterative flag keeps the parser's state on its own stack instead of the call stack.
  d.Parse<rapidjson::kParseIterativeFlag>(json.data(), json.size());
  if (d.HasParseError() || !d.IsObject()) return base::InvalidArgument("the OpenAPI document is not a JSON object");
  return d;
}

void FilterSpecByPaths(rapidjson::Document& spec, const std::vector<std::string>& prefixes) {
  util::trie::Trie t(prefixes);
  Value* paths = Member(spec, "paths");
  if (!paths || !paths->IsObject()) return;
  auto& alloc = spec.GetAllocator();
  Value kept(rapidjson::kObjectType);
  for (auto& p : paths->GetObject()) {
    std::string_view name(p.name.GetString(), p.name.GetStringLength());
    // Vendor extensions sit among the paths and are kept whatever the prefixes are.
    if (name.starts_with("x-") || t.HasPrefix(name)) {
      kept.AddMember(Value(p.name, alloc), Value(p.value, alloc), alloc);
    }
  }
  *paths = std::move(kept);
  // The paths must be trimmed before this walk, so that `used` holds just what the kept ones
  // reach. The callback returns each reference unchanged, which leaves the text as it is.
  std::set<std::string> used;
  RefWalker(spec, [&used](const std::string& ref) {
    if (std::string_view(ref).starts_with(kDefs)) used.insert(ref.substr(kDefs.size()));
    return ref;
  }).Start();
  Value* defs = Member(spec, "definitions");
  if (!defs || !defs->IsObject()) return;
  Value keep(rapidjson::kObjectType);
  for (auto& d : defs->GetObject()) {
    if (used.contains(std::string(d.name.GetString(), d.name.GetStringLength()))) {
      keep.AddMember(Value(d.name, alloc), Value(d.value, alloc), alloc);
    }
  }
  *defs = std::move(keep);
}

rapidjson::Document CloneSpec(const rapidjson::Document& spec) {
  rapidjson::Document copy;
  // The copy is made with its own allocator, so either document can be changed or destroyed
  // without touching the other.
  copy.CopyFrom(spec, copy.GetAllocator());
  return copy;
}

// The references go first, since the walk finds definitions by their old names; moving the
// definition earlier would hide it and what it refers to. `to` must be free, as AddMember does not
// look for an existing member of that name.
void RenameDefinition(rapidjson::Document& spec, const std::string& from, const std::string& to) {
  const std::string old_ref = std::string(kDefs) + from, new_ref = std::string(kDefs) + to;
  RefWalker(spec, [&](const std::string& ref) { return ref == old_ref ? new_ref : ref; }).Start();
  Value* defs = Member(spec, "definitions");
  if (!defs || !defs->IsObject()) return;
  auto it = defs->FindMember(from.c_str());
  if (it == defs->MemberEnd()) return;
  // Copied out before RemoveMember, which destroys the member and makes the iterator unusable.
  Value moved(it->value, spec.GetAllocator());
  defs->RemoveMember(it);
  defs->AddMember(Value(to.c_str(), spec.GetAllocator()), moved, spec.GetAllocator());
}

base::Status MergeSpecs(rapidjson::Document& dest, const rapidjson::Document& source) {
  rapidjson::Document copy = CloneSpec(source);
  auto& alloc = dest.GetAllocator();
  // A default-constructed document is null; it becomes an empty object so that members can be
  // added.
  if (!dest.IsObject()) dest.SetObject();

  // Renames first (they touch only the copy), so the paths moved below carry
  // the new names.
  std::set<std::string> used;
  Value* dest_defs = Member(dest, "definitions");
  if (dest_defs && dest_defs->IsObject()) {
    for (auto& d : dest_defs->GetObject()) used.emplace(d.name.GetString(), d.name.GetStringLength());
  }
  // Renames are collected here and applied after the loop, because each one removes and adds
  // members of the very object being iterated.
  std::vector<std::pair<std::string, std::string>> renames;
  std::set<std::string> shared;
  if (Value* defs = Member(copy, "definitions"); defs && defs->IsObject()) {
    // A new name also avoids the source's own names: one of those taken by
    // a rename would leave two definitions under it, and renaming that one
    // in turn would move the references of both.
    std::set<std::string> theirs;
    for (auto& d : defs->GetObject()) theirs.emplace(d.name.GetString(), d.name.GetStringLength());
    for (auto& d : defs->GetObject()) {
      std::string name(d.name.GetString(), d.name.GetStringLength());
      const Value* existing = dest_defs ? Member(*static_cast<const Value*>(dest_defs), name.c_str()) : nullptr;
      if (!existing && !used.contains(name)) {
        used.insert(name);
      } else if (existing && EqualSchema(existing, &d.value)) {
        shared.insert(name);
      } else {
        std::string fresh;
        // With N and N_v2 in the destination and a different N in the source, 2 is taken and the
        // result is N_v3. Recording it in `used` keeps later renames from picking it again.
        for (int i = 2;; ++i) {
          fresh = fmt::format("{}_v{}", name, i);
          if (!used.contains(fresh) && !theirs.contains(fresh)) break;
        }
        used.insert(fresh);
        renames.emplace_back(name, fresh);
      }
    }
  }
  for (const auto& [from, to] : renames) RenameDefinition(copy, from, to);

  if (Value* paths = Member(copy, "paths"); paths && paths->IsObject()) {
    Value* dest_paths = Member(dest, "paths");
    if (!dest_paths) {
      dest.AddMember("paths", Value(rapidjson::kObjectType), alloc);
      // Looked up again because AddMember takes the value over and may move the members.
      dest_paths = Member(dest, "paths");
    }
    for (auto& p : paths->GetObject()) {
      if (dest_paths->HasMember(p.name)) {
        // When this returns, paths ahead of the duplicate are already in the destination, while no
        // definition has been copied.
        return base::AlreadyExists(
            fmt::format("Unable to merge: Duplicated path {}", std::string(p.name.GetString(), p.name.GetStringLength())));
      }
      dest_paths->AddMember(Value(p.name, alloc), Value(p.value, alloc), alloc);
    }
  }
  if (Value* defs = Member(copy, "definitions"); defs && defs->IsObject()) {
    if (!Member(dest, "definitions")) dest.AddMember("definitions", Value(rapidjson::kObjectType), alloc);
    // Searched afresh: adding "paths" above may have moved the members and left dest_defs
    // dangling.
    Value* out = Member(dest, "definitions");
    for (auto& d : defs->GetObject()) {
      // After the renames, a name present on both sides means equal schemas; the destination's
      // version stays, with its own descriptions.
      if (!out->HasMember(d.name)) out->AddMember(Value(d.name, alloc), Value(d.value, alloc), alloc);
    }
  }
  return base::OkStatus();
}

}  // namespace unicorv::server::server::openapi
