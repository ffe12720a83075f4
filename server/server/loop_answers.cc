/*
 * Decides from the method, raw query and path alone whether a request is a plain read of one named
 * core object. Any doubt yields false.
 */
#include "server/server/loop_answers.h"

#include <array>
#include <string_view>

#include "base/strings/text.h"

namespace unicorv::server::server {

namespace {

// Kinds whose GET reads its store and nothing else (no proxy, no probe of
// another component).
constexpr std::array<std::string_view, 12> kNamespaced = {
    "pods",      "configmaps",  "secrets",        "services",       "endpoints",  "serviceaccounts",
    "events",    "limitranges", "resourcequotas", "podtemplates",   "replicationcontrollers",
    "persistentvolumeclaims"};
constexpr std::array<std::string_view, 3> kClusterScoped = {"nodes", "namespaces", "persistentvolumes"};

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view v) {
  for (std::string_view s : set) {
    if (s == v) return true;
  }
  return false;
}

// Options that change only how the answer is written.
bool PlainQuery(std::string_view q) {
  if (q.empty()) return true;
  for (std::string_view part : base::strings::Split(q, '&')) {
    std::string_view name = part.substr(0, part.find('='));
    // Names are compared without decoding, so an escaped spelling of an allowed option is refused
    // too.
    if (name != "pretty" && name != "export" && name != "exact" && name != "includeUninitialized") return false;
  }
  return true;
}

}  // namespace

bool AnswersOnLoop(const base::http::ServerRequest& r) {
  if (r.msg.method() != base::http::bh::verb::get || !PlainQuery(r.raw_query)) return false;
  std::string_view p = r.path;
  if (!p.starts_with("/api/v1/")) return false;
  p.remove_prefix(8);
  auto parts = base::strings::Split(p, '/');
  for (std::string_view s : parts) {
    // "namespaces//pods/p" also splits into four parts, so empty ones must be refused before
    // counting.
    if (s.empty()) return false;
  }
  // "namespaces/ns/pods/p" has four parts with the kind third; "nodes/n" has two with the kind
  // first. Three parts, as in the list "namespaces/ns/pods", match neither.
  if (parts.size() == 4) return parts[0] == "namespaces" && In(kNamespaced, parts[2]);
  if (parts.size() == 2) return In(kClusterScoped, parts[0]);
  return false;
}

}  // namespace unicorv::server::server
