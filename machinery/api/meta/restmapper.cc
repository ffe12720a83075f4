/*
 * Translates between kinds and resource names using tables held in memory. Add guesses a plural
 * and a singular from a kind's name and records both, and the lookups read those tables.
 * ResourcesFor and KindsFor normalise the partial resource, gather the matches and sort them by
 * the caller's default group versions; ResourceFor and KindFor run these list forms and refuse
 * more than one match. RESTMappings goes the other way, from a kind to its resource and scope, and
 * RESTMappingFor takes its first result.
 */
#include "machinery/api/meta/restmapper.h"

#include <algorithm>
#include <cctype>

#include "fmt/format.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"

namespace unicorv::machinery::api::meta {
namespace {

// Holds the four scope texts unchanged; NamespaceScope and RootScope own the instances and hand
// out pointers to them.
class Scope : public RESTScope {
 public:
  // The order is name, parameter, argument, description. They are all strings, so swapped
  // arguments would still compile.
  Scope(std::string name, std::string param, std::string arg, std::string desc)
      : name_(std::move(name)), param_(std::move(param)), arg_(std::move(arg)), desc_(std::move(desc)) {}
  std::string ArgumentName() const override { return arg_; }
  std::string Name() const override { return name_; }
  std::string ParamDescription() const override { return desc_; }
  std::string ParamName() const override { return param_; }

 private:
  std::string name_, param_, arg_, desc_;
};

// Coerce treats this version as no version given, and RESTMappings passes over it in a caller's
// list.
constexpr char kInternalVersion[] = "__internal";

// Lower case with ASCII mapping; kind names are ASCII identifiers.
schema::GroupVersionResource Coerce(schema::GroupVersionResource r) {
  // Add stores resources in lower case, so THING must become thing before any comparison. The
  // group and the version keep their case and have to match as registered.
  r.Resource = base::strings::ToLower(r.Resource);
  // Once cleared, a partial with this version takes the any-version search instead of looking for
  // a version of that name.
  if (r.Version == kInternalVersion) r.Version.clear();
  return r;
}

// Builds an error from a status and a text with none of the mapping error types, so IsNoMatchError
// is false for it and callers can tell it from an unknown name.
Error PlainError(std::string msg) { return Error(base::InvalidArgument(std::move(msg))); }

// An empty list gives "[]".
template <typename T, typename F>
std::string ListForm(const std::vector<T>& v, F f) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += " ";
    out += f(v[i]);
  }
  return out + "]";
}

std::string KindsForm(const std::vector<schema::GroupVersionKind>& v) {
  return ListForm(v, [](const schema::GroupVersionKind& k) { return k.String(); });
}
std::string ResourcesForm(const std::vector<schema::GroupVersionResource>& v) {
  return ListForm(v, [](const schema::GroupVersionResource& r) { return RecordForm(r); });
}

// The wording follows from which lists hold entries: ResourceFor fills only resources and KindFor
// only kinds. Both may be empty too, which the last line covers.
std::string AmbiguousText(const std::string& partial, const std::vector<schema::GroupVersionResource>& rs,
                          const std::vector<schema::GroupVersionKind>& ks) {
  if (!rs.empty() && !ks.empty()) {
    return fmt::format("{} matches multiple resources {} and kinds {}", partial, ResourcesForm(rs), KindsForm(ks));
  }
  if (!ks.empty()) return fmt::format("{} matches multiple kinds {}", partial, KindsForm(ks));
  if (!rs.empty()) return fmt::format("{} matches multiple resources {}", partial, ResourcesForm(rs));
  return fmt::format("{} matches multiple resources or kinds", partial);
}

}  // namespace

// Empty fields keep their separating spaces, so a partial with only the resource things reads "{
// things}" with two spaces. Tests compare this text exactly.
std::string RecordForm(const schema::GroupVersionResource& r) {
  return "{" + r.Group + " " + r.Version + " " + r.Resource + "}";
}

// The local static is built once, on the first call, even when threads race for it. Each call
// returns the same address, so scopes may be compared by pointer; callers must not delete it.
const RESTScope* NamespaceScope() {
  static const Scope s("namespace", "namespaces", "namespace",
                      "object name and auth scope, such as for teams and projects");
  return &s;
}

const RESTScope* RootScope() {
  static const Scope s("root", "", "", "");
  return &s;
}

std::string AmbiguousResourceError::Text() const {
  return AmbiguousText(RecordForm(PartialResource), MatchingResources, MatchingKinds);
}

std::string AmbiguousKindError::Text() const {
  return AmbiguousText(PartialKind.String(), MatchingResources, MatchingKinds);
}

Error MakeError(std::shared_ptr<const util::errors::ErrorValue> v) { return Error(std::move(v)); }

// A null error holds neither type, so a successful result gives false.
bool IsNoMatchError(const Error& err) {
  return err.As<NoResourceMatchError>() != nullptr || err.As<NoKindMatchError>() != nullptr;
}

std::pair<schema::GroupVersionResource, schema::GroupVersionResource> UnsafeGuessKindToResource(
    const schema::GroupVersionKind& kind) {
  // Returns two wholly empty records, dropping the group and version as well. The switch below
  // calls back(), which needs at least one character.
  if (kind.Kind.empty()) return {{}, {}};
  std::string singular = base::strings::ToLower(kind.Kind);
  schema::GroupVersionResource single{kind.Group, kind.Version, singular};
  static const char kUnpluralised[] = "endpoints";
  // The size test comes first because the subtraction would wrap for a shorter name. For
  // fooendpoints it gives 12 - 9 = 3, and the text from position 3 equals the suffix.
  if (singular.size() >= sizeof(kUnpluralised) - 1 &&
      singular.compare(singular.size() - (sizeof(kUnpluralised) - 1), std::string::npos, kUnpluralised) == 0) {
    return {single, single};
  }
  std::string plural;
  switch (singular.back()) {
    case 's':
      plural = singular + "es";
      break;
    case 'y':
      // The final y is cut before the ending is added: networkpolicy becomes networkpolic, then
      // networkpolicies.
      plural = singular.substr(0, singular.size() - 1) + "ies";
      break;
    default:
      plural = singular + "s";
  }
  return {{kind.Group, kind.Version, plural}, single};
}

DefaultRESTMapper::DefaultRESTMapper(std::vector<schema::GroupVersion> default_group_versions,
                                     VersionInterfacesFunc f)
    : default_group_versions_(std::move(default_group_versions)), interfaces_func_(std::move(f)) {}

// Adding a kind again overwrites its entries, scope included. Two kinds of one group version whose
// guessed plurals are equal share a key, and the later one takes over that plural.
void DefaultRESTMapper::Add(const GVK& kind, const RESTScope* scope) {
  auto [plural, singular] = UnsafeGuessKindToResource(kind);
  singular_to_plural_[singular] = plural;
  plural_to_singular_[plural] = singular;
  // Both spellings lead to the kind, so KindsFor needs no plural rule of its own. For endpoints
  // they are the same key.
  resource_to_kind_[singular] = kind;
  resource_to_kind_[plural] = kind;
  kind_to_plural_resource_[kind] = plural;
  kind_to_scope_[kind] = scope;
}

// Gives the position in the default list, smaller being preferred. With g/v1beta2 before g/v1beta1
// the ranks are 0 and 1, and an unlisted group version gets 2, the size of the list.
int DefaultRESTMapper::Rank(const std::string& group, const std::string& version) const {
  int rank = static_cast<int>(default_group_versions_.size());  // unknown versions last
  for (size_t i = 0; i < default_group_versions_.size(); ++i) {
    if (default_group_versions_[i].Group == group && default_group_versions_[i].Version == version) {
      // There is no break: in a list v1, v2, v1 the rank of v1 ends as 2, so v2 with rank 1 sorts
      // ahead of it.
      rank = static_cast<int>(i);  // the last position counts
    }
  }
  return rank;
}

// The tables are unordered maps, so matches arrive in no fixed order. Comparing by name within a
// group version, by rank across them and by text last makes the result depend on the contents
// alone.
void DefaultRESTMapper::SortKinds(std::vector<GVK>* v) const {
  std::stable_sort(v->begin(), v->end(), [this](const GVK& a, const GVK& b) {
    if (a == b) return false;
    if (a.Group == b.Group && a.Version == b.Version) return a.Kind < b.Kind;
    int ra = Rank(a.Group, a.Version), rb = Rank(b.Group, b.Version);
    if (ra != rb) return ra < rb;
    // Both outside the default list: a consistent order by text.
    return std::tie(a.Group, a.Version) < std::tie(b.Group, b.Version);
  });
}

void DefaultRESTMapper::SortResources(std::vector<GVR>* v) const {
  std::stable_sort(v->begin(), v->end(), [this](const GVR& a, const GVR& b) {
    if (a == b) return false;
    if (a.Group == b.Group && a.Version == b.Version) return a.Resource < b.Resource;
    int ra = Rank(a.Group, a.Version), rb = Rank(b.Group, b.Version);
    if (ra != rb) return ra < rb;
    return std::tie(a.Group, a.Version) < std::tie(b.Group, b.Version);
  });
}

// Returns plurals whichever spelling was asked for. Whether group and version are set picks one of
// four searches; an empty group means any, so the group whose name is empty cannot be singled out
// here.
MapResult<std::vector<schema::GroupVersionResource>> DefaultRESTMapper::ResourcesFor(const GVR& input) const {
  GVR r = Coerce(input);
  if (r.Resource.empty()) return {{}, PlainError("a resource must be present, got: " + RecordForm(r))};
  std::vector<GVR> out;
  auto add = [&out](const GVR& plural) {
    if (std::find(out.begin(), out.end(), plural) == out.end()) out.push_back(plural);
  };
  bool has_group = !r.Group.empty(), has_version = !r.Version.empty();
  if (has_group && has_version) {
    for (const auto& [plural, singular] : plural_to_singular_) {
      if (singular == r || plural == r) {
        add(plural);
        break;
      }
    }
  } else if (has_group) {
    auto name_matches = [&](const GVR& plural, const GVR& singular) {
      return plural.Resource == r.Resource || singular.Resource == r.Resource;
    };
    for (const auto& [plural, singular] : plural_to_singular_) {
      if ((plural.Group == r.Group && plural.Resource == r.Resource) ||
          (singular.Group == r.Group && singular.Resource == r.Resource)) {
        add(plural);
      }
    }
    // Prefixes count only when no exact group matched: extensions finds extensions.corv, but not
    // if a group called extensions itself holds the resource.
    if (out.empty()) {
      for (const auto& [plural, singular] : plural_to_singular_) {
        // A registered group shorter than the requested one compares unequal, so the prefix works
        // in one direction only.
        if (plural.Group.compare(0, r.Group.size(), r.Group) == 0 && name_matches(plural, singular)) add(plural);
      }
    }
  } else if (has_version) {
    for (const auto& [plural, singular] : plural_to_singular_) {
      if ((plural.Version == r.Version && plural.Resource == r.Resource) ||
          (singular.Version == r.Version && singular.Resource == r.Resource)) {
        add(plural);
      }
    }
  } else {
    for (const auto& [plural, singular] : plural_to_singular_) {
      if (plural.Resource == r.Resource || singular.Resource == r.Resource) add(plural);
    }
  }
  if (out.empty()) return {{}, MakeError(std::make_shared<NoResourceMatchError>(r))};
  SortResources(&out);
  return {std::move(out), {}};
}

// Makes the same four searches as ResourcesFor over resource_to_kind_. That table has an entry per
// spelling, so a full partial needs a single hash lookup.
MapResult<std::vector<schema::GroupVersionKind>> DefaultRESTMapper::KindsFor(const GVR& input) const {
  GVR r = Coerce(input);
  if (r.Resource.empty()) return {{}, PlainError("a resource must be present, got: " + RecordForm(r))};
  std::vector<GVK> out;
  auto add = [&out](const GVK& k) {
    if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  };
  bool has_group = !r.Group.empty(), has_version = !r.Version.empty();
  if (has_group && has_version) {
    auto it = resource_to_kind_.find(r);
    if (it != resource_to_kind_.end()) add(it->second);
  } else if (has_group) {
    for (const auto& [res, kind] : resource_to_kind_) {
      if (res.Group == r.Group && res.Resource == r.Resource) add(kind);
    }
    if (out.empty()) {
      for (const auto& [res, kind] : resource_to_kind_) {
        if (res.Group.compare(0, r.Group.size(), r.Group) == 0 && res.Resource == r.Resource) add(kind);
      }
    }
  } else if (has_version) {
    for (const auto& [res, kind] : resource_to_kind_) {
      if (res.Version == r.Version && res.Resource == r.Resource) add(kind);
    }
  } else {
    for (const auto& [res, kind] : resource_to_kind_) {
      if (res.Resource == r.Resource) add(kind);
    }
  }
  if (out.empty()) return {{}, MakeError(std::make_shared<NoResourceMatchError>(input))};
  SortKinds(&out);
  return {std::move(out), {}};
}

// ResourcesFor turns an empty result into an error, so a size other than 1 here means several
// matches. The preferred order does not settle it: things in two versions fails, with both listed
// in that order.
MapResult<schema::GroupVersionResource> DefaultRESTMapper::ResourceFor(const GVR& input) const {
  auto all = ResourcesFor(input);
  if (!all.ok()) return {{}, all.error};
  if (all.value.size() == 1) return {all.value[0], {}};
  auto e = std::make_shared<AmbiguousResourceError>();
  e->PartialResource = input;
  e->MatchingResources = std::move(all.value);
  return {{}, MakeError(std::move(e))};
}

MapResult<schema::GroupVersionKind> DefaultRESTMapper::KindFor(const GVR& input) const {
  auto all = KindsFor(input);
  if (!all.ok()) return {{}, all.error};
  if (all.value.size() == 1) return {all.value[0], {}};
  // The question was a resource, hence this error type; filling only MatchingKinds makes its text
  // list kinds.
  auto e = std::make_shared<AmbiguousResourceError>();
  e->PartialResource = input;
  e->MatchingKinds = std::move(all.value);
  return {{}, MakeError(std::move(e))};
}

// Asks across all groups and versions and compares only the names, so thing found in two versions
// is one answer. Each failure returns the input as the value.
MapResult<std::string> DefaultRESTMapper::ResourceSingularizer(const std::string& resource) const {
  auto all = ResourcesFor(GVR{"", "", resource});
  if (!all.ok()) return {resource, all.error};
  std::string answer;
  bool found = false;
  for (const GVR& plural : all.value) {
    auto it = plural_to_singular_.find(plural);
    // ResourcesFor is virtual, so an override may return plurals this table does not have; they
    // are passed over.
    if (it == plural_to_singular_.end()) continue;
    if (!found) {
      answer = it->second.Resource;
      found = true;
    } else if (it->second.Resource != answer) {
      return {resource, PlainError(fmt::format("multiple possible singular resources ({}) found for {}",
                                               ResourcesForm(all.value), resource))};
    }
  }
  if (!found) return {resource, PlainError(fmt::format("no singular of resource {} has been defined", resource))};
  return {answer, {}};
}

MapResult<std::vector<RESTMapping>> DefaultRESTMapper::RESTMappings(const schema::GroupKind& gk,
                                                                    const std::vector<std::string>& versions) const {
  std::vector<GVK> candidates;
  bool version_given = false;
  for (const std::string& v : versions) {
    if (v.empty() || v == kInternalVersion) continue;
    version_given = true;
    GVK k{gk.Group, v, gk.Kind};
    if (kind_to_plural_resource_.count(k)) {
      candidates.push_back(k);
      // The first requested version that is registered wins, so naming versions yields at most one
      // candidate. It need not be in the default list.
      break;
    }
  }
  // Runs only when no usable version was named. A request for v9 alone does not fall back to the
  // defaults and ends in NoKindMatchError.
  if (!version_given) {
    for (const auto& gv : default_group_versions_) {
      if (gv.Group == gk.Group) candidates.push_back(GVK{gk.Group, gv.Version, gk.Kind});
    }
  }
  if (candidates.empty()) return {{}, MakeError(std::make_shared<NoKindMatchError>(GVK{gk.Group, "", gk.Kind}))};
  std::vector<RESTMapping> out;
  for (const GVK& k : candidates) {
    auto res = kind_to_plural_resource_.find(k);
    // Candidates from the default list were not checked against the table, so versions lacking
    // this kind drop out here.
    if (res == kind_to_plural_resource_.end()) continue;
    auto scope = kind_to_scope_.find(k);
    std::string gv = k.GroupVersionOf().String();
    if (scope == kind_to_scope_.end()) {
      return {{}, PlainError(fmt::format("the provided version {} and kind {} cannot be mapped to a supported scope",
                                         base::strings::Quote(gv), base::strings::Quote(k.Kind)))};
    }
    VersionInterfaces vi;
    // Without a callback, the mapping keeps null convertor and accessor pointers.
    if (interfaces_func_) {
      auto r = interfaces_func_(k.GroupVersionOf());
      if (!r.ok()) {
        // One failing group version ends the whole call and discards mappings already gathered;
        // only the text of the cause is kept.
        return {{}, PlainError(fmt::format("the provided version {} has no relevant versions: {}",
                                           base::strings::Quote(gv), r.error.Text()))};
      }
      vi = std::move(r.value);
    }
    out.push_back(RESTMapping{res->second.Resource, k, scope->second, vi.ObjectConvertor, vi.MetadataAccessor});
  }
  if (out.empty()) {
    // Reached when the group has default versions but none holds the kind. The kind's name, in its
    // own case, stands in the resource field.
    return {{}, MakeError(std::make_shared<NoResourceMatchError>(GVR{gk.Group, "", gk.Kind}))};
  }
  return {std::move(out), {}};
}

MapResult<RESTMapping> DefaultRESTMapper::RESTMappingFor(const schema::GroupKind& gk,
                                                        const std::vector<std::string>& versions) const {
  auto all = RESTMappings(gk, versions);
  if (!all.ok()) return {{}, all.error};
  // RESTMappings succeeds only with at least one entry, so index 0 exists. It is the first in
  // default order when no version was named.
  return {std::move(all.value[0]), {}};
}

// The entries follow the hash table, so their order is not fixed once there are two or more.
std::string DefaultRESTMapper::String() const {
  std::string entries;
  for (const auto& [k, r] : kind_to_plural_resource_) {
    if (!entries.empty()) entries += " ";
    entries += k.String() + ":" + RecordForm(r);
  }
  return "DefaultRESTMapper{kindToPluralResource=map[" + entries + "]}";
}

std::shared_ptr<DefaultRESTMapper> NewDefaultRESTMapperFromScheme(
    std::vector<schema::GroupVersion> default_group_versions, VersionInterfacesFunc interfaces,
    std::string_view import_path_prefix, const std::set<std::string>& ignored_kinds,
    const std::set<std::string>& root_scoped_kinds, const KnownTypesFunc& known_types) {
  // The list is copied rather than moved, because the loop below still reads it.
  auto mapper = std::make_shared<DefaultRESTMapper>(default_group_versions, std::move(interfaces));
  for (const auto& gv : default_group_versions) {
    for (const auto& [kind, module_path] : known_types(gv)) {
      if (module_path.find(import_path_prefix) == std::string::npos) continue;
      if (ignored_kinds.count(kind)) continue;
      const RESTScope* scope = root_scoped_kinds.count(kind) ? RootScope() : NamespaceScope();
      mapper->Add(gv.WithKind(kind), scope);
    }
  }
  return mapper;
}

}  // namespace unicorv::machinery::api::meta
