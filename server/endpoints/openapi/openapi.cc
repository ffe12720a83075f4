/*
 * Derives names for an API description: operation ids and tags from an operation name and its
 * path, and dotted definition names from type names with slashes. This is string rewriting without
 * shared state, except for a map from type name to group, version and kind, which DefinitionNamer
 * fills on construction and then only reads.
 */
#include "server/endpoints/openapi/openapi.h"

#include <algorithm>
#include <tuple>

#include "base/strings/text.h"

namespace unicorv::server::endpoints::openapi {

namespace {
// The shortest listed verb that starts the operation name ("deletecollection"
// yields "delete").
std::optional<std::string_view> VerbPrefix(std::string_view op) {
  static const char* const kVerbs[] = {"get",   "log",     "read", "replace", "patch",  "delete", "deletecollection",
                                       "watch", "connect", "proxy", "list",   "create", "patch"};
  // Views a string literal, so the result stays valid after the return.
  std::optional<std::string_view> best;
  for (const char* v : kVerbs) {
    std::string_view verb(v);
    if (op.starts_with(verb) && (!best || verb.size() < best->size())) best = verb;
  }
  return best;
}
}  // namespace

// Drops characters other than letters, digits and underscores and raises the next kept one, so
// cert-manager.io becomes certManagerIo. A digit at index 0 is dropped as well.
std::string ToValidOperationID(std::string_view s, bool capitalize) {
  std::string out;
  bool next_upper = capitalize;
  for (size_t i = 0; i < s.size(); ++i) {
    // The character functions are undefined for negative values, so bytes above 127 must pass
    // through unsigned char.
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool keep = std::isalpha(c) || c == '_' || (std::isdigit(c) && i > 0);
    if (!keep) {
      next_upper = true;
      continue;
    }
    out += next_upper ? static_cast<char>(std::toupper(c)) : static_cast<char>(c);
    next_upper = false;
  }
  return out;
}

// For listNamespacedPod under /api/v1 the id is listCoreV1NamespacedPod and the tag core_v1. A
// path such as /version supplies only the tag and leaves the id without a group.
base::Result<OperationIDAndTags> GetOperationIDAndTags(std::string_view operation, std::string_view path) {
  auto verb = VerbPrefix(operation);
  if (!verb) {
    return base::InvalidArgument("operation names should start with a verb. Cannot determine operation verb from " +
                                 std::string(operation));
  }
  std::string_view rest = operation.substr(verb->size());
  std::string prefix(*verb);
  std::vector<std::string> parts;
  std::string_view trimmed = base::strings::Trim(path, "/");
  for (std::string_view p : base::strings::Split(trimmed, '/')) parts.emplace_back(p);
  // Turns api, v1 into apis, core, v1, so the branch below handles both path forms.
  if (!parts.empty() && parts[0] == "api") {
    parts.erase(parts.begin());
    parts.insert(parts.begin(), {"apis", "core"});
  }
  OperationIDAndTags out;
  if (parts.size() >= 2 && parts[0] == "apis") {
    std::string group = parts[1];
    if (group.ends_with(".cvz.internal")) group.resize(group.size() - std::string_view(".cvz.internal").size());
    prefix += ToValidOperationID(group, true);
    std::string tag = ToValidOperationID(group, false);
    if (parts.size() > 2) {
      prefix += ToValidOperationID(parts[2], true);
      tag += "_" + ToValidOperationID(parts[2], false);
    }
    out.tags = {tag};
  } else if (!parts.empty()) {
    out.tags = {ToValidOperationID(parts[0], false)};
  }
  out.id = prefix + ToValidOperationID(rest, true);
  return out;
}

DefinitionNamer::DefinitionNamer(const machinery::runtime::Scheme& scheme, CanonicalName canonical) {
  // Several kinds can share one type, so a name maps to a list.
  for (const auto& [gvk, type] : scheme.AllKnownTypes()) kinds_[canonical(type)].push_back(gvk);
  // Sorted so that the output does not depend on the order in which the scheme lists its types.
  for (auto& [name, list] : kinds_) {
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      return std::tie(a.Group, a.Version, a.Kind) < std::tie(b.Group, b.Version, b.Kind);
    });
  }
}

// Only the first segment is reversed, and only if it has a dot: cvz.internal/api/v1.Pod becomes
// internal.cvz.api.v1.Pod.
DefinitionNamer::Definition DefinitionNamer::GetDefinitionName(std::string_view name) const {
  std::vector<std::string_view> parts = base::strings::Split(name, '/');
  std::vector<std::string> out;
  if (!parts.empty() && parts[0].find('.') != std::string_view::npos) {
    std::vector<std::string_view> words = base::strings::Split(parts[0], '.');
    std::reverse(words.begin(), words.end());
    out.push_back(base::strings::Join(words, "."));
  } else if (!parts.empty()) {
    out.emplace_back(parts[0]);
  }
  for (size_t i = 1; i < parts.size(); ++i) out.emplace_back(parts[i]);
  Definition d{base::strings::Join(out, "."), std::nullopt};
  // Looked up by the name as given, not the rewritten one, because the keys are what canonical
  // returned. An unknown name gets no extensions; a known one gets a list even for a single kind.
  if (auto it = kinds_.find(name); it != kinds_.end()) {
    machinery::reflect::ValueList list;
    for (const auto& k : it->second) {
      list.emplace_back(machinery::reflect::ValueMap{{"group", k.Group}, {"version", k.Version}, {"kind", k.Kind}});
    }
    d.extensions = machinery::reflect::Value(machinery::reflect::ValueMap{{"x-corvane-group-version-kind", list}});
  }
  return d;
}

}  // namespace unicorv::server::endpoints::openapi
