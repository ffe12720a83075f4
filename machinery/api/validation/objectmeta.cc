/*
 * Checks the parts of object metadata whose types are fixed, such as names, annotations and
 * finalizers, while the header's templates walk the record and call these functions per field. The
 * name checks return plain messages; the list-building rules wrap such messages into errors at the
 * caller's path. An empty result means the value passed. The one piece of shared state is the
 * repair switch, which the three-argument update rule reads at each call.
 */
#include "machinery/api/validation/objectmeta.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "machinery/apis/meta/v1/validation/validation.h"

namespace unicorv::machinery::api::validation {

using util::validation::field::Forbidden;
using util::validation::field::Invalid;
using util::validation::field::TooLong;

namespace {

// A generateName prefix usually ends in '-', to which a random suffix is
// appended; check it as if that suffix were there.
std::string MaskTrailingDash(std::string_view name, bool prefix) {
  // Only the last character changes, so "web-" is checked as "weba" and "web--" as "web-a".
  std::string n(name);
  if (prefix && !n.empty() && n.back() == '-') n.back() = 'a';
  return n;
}

// Relaxed order is enough because the flag publishes no other data.
std::atomic<bool> g_repair{true};

}  // namespace

void SetRepairMalformedUpdates(bool on) { g_repair.store(on, std::memory_order_relaxed); }
bool RepairMalformedUpdates() { return g_repair.load(std::memory_order_relaxed); }

Messages NameIsDNSSubdomain(std::string_view name, bool prefix) {
  return util::validation::IsDNS1123Subdomain(MaskTrailingDash(name, prefix));
}

Messages NameIsDNSLabel(std::string_view name, bool prefix) {
  return util::validation::IsDNS1123Label(MaskTrailingDash(name, prefix));
}

Messages NameIsDNS1035Label(std::string_view name, bool prefix) {
  return util::validation::IsDNS1035Label(MaskTrailingDash(name, prefix));
}

// Gives at most one message per forbidden text, however often it occurs: "a/b/c%" yields two, the
// slash first.
Messages IsValidPathSegmentPrefix(std::string_view name) {
  Messages out;
  for (std::string_view bad : {"/", "%"}) {
    if (name.find(bad) != std::string_view::npos) out.push_back("may not contain '" + std::string(bad) + "'");
  }
  return out;
}

Messages IsValidPathSegmentName(std::string_view name) {
  for (std::string_view reserved : {".", ".."}) {
    if (name == reserved) return {"may not be '" + std::string(reserved) + "'"};
  }
  return IsValidPathSegmentPrefix(name);
}

// A prefix of "." or ".." passes, since the suffix appended later makes it a different name.
Messages ValidatePathSegmentName(std::string_view name, bool prefix) {
  return prefix ? IsValidPathSegmentPrefix(name) : IsValidPathSegmentName(name);
}

ErrorList ValidateNonnegativeField(int64_t value, const Path& path) {
  if (value >= 0) return {};
  return {Invalid(path, value, "must be greater than or equal to 0")};
}

ErrorList ValidateAnnotations(const std::map<std::string, std::string>& annotations, const Path& path) {
  ErrorList errs;
  int64_t total = 0;
  for (const auto& [k, v] : annotations) {
    std::string lower(k);
    // Lower-cased for the check only, so capitals in a key are no fault; errors still show the key
    // as written. The unsigned char matters because tolower is undefined for negative values other
    // than EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const std::string& m : util::validation::IsQualifiedName(lower)) errs.push_back(Invalid(path, k, m));
    total += static_cast<int64_t>(k.size() + v.size());
  }
  // The limit covers all keys and values of the map together; exactly 262144 bytes still passes.
  if (total > kTotalAnnotationSizeLimitBytes) errs.push_back(TooLong(path, "", kTotalAnnotationSizeLimitBytes));
  return errs;
}

ErrorList ValidateLabels(const std::map<std::string, std::string>& labels, const Path& path) {
  // The metadata records' own label rules, so both layers judge labels alike.
  return apis::meta::v1::validation::ValidateLabels(labels, path);
}

ErrorList ValidateFinalizerName(std::string_view name, const Path& path) {
  ErrorList errs;
  for (const std::string& m : util::validation::IsQualifiedName(name)) errs.push_back(Invalid(path, name, m));
  return errs;
}

ErrorList ValidateFinalizers(const std::vector<std::string>& finalizers, const Path& path) {
  ErrorList errs;
  bool orphan = false, foreground = false;
  for (const std::string& f : finalizers) {
    util::validation::field::Append(errs, ValidateFinalizerName(f, path));
    orphan = orphan || f == "orphan";
    foreground = foreground || f == "foregroundDeletion";
  }
  // Either name alone is accepted; the clash is reported once, after the per-name errors, with the
  // whole list as the value.
  if (orphan && foreground) {
    errs.push_back(Invalid(path, MakeBadValue(finalizers), "finalizer orphan and foregroundDeletion cannot be both set"));
  }
  return errs;
}

ErrorList ValidateNoNewFinalizers(const std::vector<std::string>& now, const std::vector<std::string>& before,
                                  const Path& path) {
  // Compared as sets, so dropping, reordering or repeating stored finalizers is allowed. Going
  // from {a} to {c, b, a, c}, the message lists b and c, sorted and once each.
  std::set<std::string> old(before.begin(), before.end());
  std::set<std::string> added;
  for (const std::string& f : now) {
    if (!old.count(f)) added.insert(f);
  }
  if (added.empty()) return {};
  return {Forbidden(path, "no new finalizers can be added if the object is being deleted, found new finalizers " +
                              StringsLiteral({added.begin(), added.end()}))};
}

bool IsDisallowedOwner(const runtime::schema::GroupVersionKind& gvk) {
  // The empty group is the core one, so an Event kind in a named group may still own objects.
  return gvk.Group.empty() && gvk.Version == "v1" && gvk.Kind == "Event";
}

std::string StringsLiteral(const std::vector<std::string>& v) {
  std::string out = "[]string{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += util::validation::field::Quote(v[i]);
  }
  return out + "}";
}

}  // namespace unicorv::machinery::api::validation
