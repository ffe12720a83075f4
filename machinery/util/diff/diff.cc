/*
 * Turns two values into text that shows where they part. Records are first encoded to JSON by
 * their TypeInfo. ObjectDiff then cuts the two texts at their first differing byte, while
 * ObjectReflectDiff parses them back into Values and walks both trees together, extending a path
 * as it descends. Failures to encode or parse end up in the returned text, so callers have no
 * separate error to handle.
 */
#include "machinery/util/diff/diff.h"

#include <fmt/format.h>

#include <set>

namespace unicorv::machinery::util::diff {
namespace {

using reflect::Value;

std::string Show(const Value& v) {
  auto json = reflect::ValueToJson(v, false);
  return json.ok() ? *json : "<unprintable>";
}

// Tells whether a key can follow a dot unquoted. An empty key cannot, so Child prints it as [""].
bool IsIdentifier(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

std::string Child(const std::string& path, std::string_view key) {
  if (IsIdentifier(key)) return path + "." + std::string(key);
  // Keys such as "app.unicorv.io/name" print quoted so the path stays readable.
  return path + "[" + Show(Value(std::string(key))) + "]";
}

// A null pointer means the member is absent on that side. At most one side is null: the root call
// passes two values, and each key below comes from at least one of the two maps.
void Walk(const std::string& path, const Value* a, const Value* b, std::string& out) {
  if (a != nullptr && b != nullptr) {
    if (*a == *b) return;
    if (a->is_map() && b->is_map()) {
      // The set visits a key found on both sides once, and its sorting keeps the order of the
      // blocks stable.
      std::set<std::string> keys;
      for (const auto& [k, v] : a->as_map()) keys.insert(k);
      for (const auto& [k, v] : b->as_map()) keys.insert(k);
      for (const std::string& k : keys) Walk(Child(path, k), a->Find(k), b->Find(k), out);
      return;
    }
    if (a->is_list() && b->is_list() && a->as_list().size() == b->as_list().size()) {
      for (size_t i = 0; i < a->as_list().size(); ++i) {
        Walk(fmt::format("{}[{}]", path, i), &a->as_list()[i], &b->as_list()[i], out);
      }
      return;
    }
  }
  // Reached when one side is absent, the kinds differ, two scalars differ, or two lists have
  // different lengths.
  out += fmt::format("{}:\n  a: {}\n  b: {}\n", path, a ? Show(*a) : "<absent>", b ? Show(*b) : "<absent>");
}

base::Result<Value> AsValue(const reflect::TypeInfo* type, const void* v) {
  std::string json;
  UNICORV_RETURN_IF_ERROR(reflect::EncodeJson(type, v, &json));
  Value out;
  UNICORV_RETURN_IF_ERROR(reflect::ParseJsonValue(json, &out));
  return out;
}

}  // namespace

std::string StringDiff(std::string_view a, std::string_view b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  std::string out(a.substr(0, i));
  out += "\n\nA: ";
  out += a.substr(i);
  out += "\n\nB: ";
  out += b.substr(i);
  out += "\n\n";
  return out;
}

std::string ValueDiff(const Value& a, const Value& b) {
  std::string out;
  Walk("object", &a, &b, out);
  return out.empty() ? "<no diffs>" : out;
}

std::string ObjectDiff(const reflect::TypeInfo* type, const void* a, const void* b) {
  std::string ja, jb;
  base::Status sa = reflect::EncodeJson(type, a, &ja);
  base::Status sb = reflect::EncodeJson(type, b, &jb);
  // The error text takes the place of the JSON, so the other side is still shown in full.
  if (!sa.ok()) ja = "<error: " + sa.message() + ">";
  if (!sb.ok()) jb = "<error: " + sb.message() + ">";
  return StringDiff(ja, jb);
}

std::string ObjectReflectDiff(const reflect::TypeInfo* type, const void* a, const void* b) {
  auto va = AsValue(type, a);
  auto vb = AsValue(type, b);
  if (!va.ok() || !vb.ok()) {
    // When both conversions fail, only the error for a is reported.
    return "<cannot compare: " + (va.ok() ? vb.status() : va.status()).message() + ">";
  }
  return ValueDiff(*va, *vb);
}

}  // namespace unicorv::machinery::util::diff
