/*
 * Keeps two maps, the registered specs and the explicit settings, and answers a query from the
 * settings first, then from the spec's default. Gates are registered with Add until AddFlag closes
 * the registry and builds the help text. Set then parses the flag's text piece by piece, records
 * each value and runs the special action tied to that name, if there is one. ProcessFeatureGate
 * builds the shared instance on first use.
 */
#include "pkg/features/feature_gate.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "pkg/features/features.h"

namespace unicorv::pkg::features {
namespace {

using base::strings::TrimSpace;

// The boolean words the command line accepts.
bool ParseBool(std::string_view v, bool* out) {
  // The match is exact, so "tRUE" and "yes" are refused; `out` is then left unwritten and must not
  // be read.
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue)
    if (v == t) return *out = true, true;
  for (const char* f : kFalse)
    if (v == f) return *out = false, true;
  return false;
}

}  // namespace

FeatureGate::FeatureGate() {
  known_.emplace(std::string(kAllAlpha), FeatureSpec{false, std::string(kAlpha)});
}

base::Status FeatureGate::Add(const std::map<Feature, FeatureSpec>& features) {
  // The help text lists the gates known when AddFlag ran, so one added later would be missing from
  // it.
  if (closed_) return base::FailedPrecondition("cannot add a feature gate after adding it to the flag set");
  for (const auto& [name, spec] : features) {
    auto it = known_.find(name);
    if (it != known_.end()) {
      if (it->second == spec) continue;
      return base::AlreadyExists(fmt::format("feature gate {} with different spec already exists: {{{} {}}}",
                                             base::strings::Quote(name), it->second.Default,
                                             it->second.PreRelease));
    }
    known_.emplace(name, spec);
  }
  return base::OkStatus();
}

std::string FeatureGate::AddFlag() {
  closed_ = true;
  std::string help =
      "A set of key=value pairs that describe feature gates for alpha/experimental features. Options are:\n";
  std::vector<std::string> lines = KnownFeatures();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) help += "\n";
    help += lines[i];
  }
  return help;
}

bool FeatureGate::Enabled(std::string_view feature) const {
  if (auto it = enabled_.find(feature); it != enabled_.end()) return it->second;
  if (auto it = known_.find(feature); it != known_.end()) return it->second.Default;
  return false;
}

std::vector<std::string> FeatureGate::KnownFeatures() const {
  std::vector<std::string> out;
  for (const auto& [name, spec] : known_) {
    // A generally available gate has an empty stage and prints as "X=true|false (default=true)",
    // without the dash.
    std::string stage = spec.PreRelease.empty() ? "" : spec.PreRelease + " - ";
    out.push_back(fmt::format("{}=true|false ({}default={})", name, stage, spec.Default));
  }
  // Map order is not enough: "Gate" precedes "Gate2" as a key, but "Gate2=" sorts before "Gate="
  // as text.
  std::sort(out.begin(), out.end());
  return out;
}

base::Status FeatureGate::Set(std::string_view value) {
  size_t pos = 0;
  // The `<=` lets an empty text or a trailing comma yield one last empty piece, which is skipped.
  // For "a=true,b=false" (14 characters) `pos` goes 0, 7, 15, and 15 ends the loop.
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    std::string_view piece = value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    pos = comma == std::string_view::npos ? value.size() + 1 : comma + 1;
    // Tested before trimming, so a piece of blanks goes on to the lookup as an empty name and
    // fails as an unrecognized key.
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    // Without "=", `eq` is npos and the whole piece becomes the name, so an unknown bare word is
    // reported as unrecognized, not as lacking a value.
    std::string name(TrimSpace(piece.substr(0, eq)));
    if (!known_.contains(name)) return base::InvalidArgument(fmt::format("unrecognized key: {}", name));
    if (eq == std::string_view::npos) return base::InvalidArgument(fmt::format("missing bool value for {}", name));
    std::string_view v = TrimSpace(piece.substr(eq + 1));
    bool b;
    if (!ParseBool(v, &b)) {
      return base::InvalidArgument(fmt::format("invalid value of {}: {}, err: parsing {}: invalid syntax", name,
                                               v, base::strings::Quote(v)));
    }
    // Recorded before the special action runs, so "AllAlpha", an ALPHA gate itself, already counts
    // as set when the sweep looks for unset ones.
    enabled_[name] = b;
    if (auto special = Special().find(name); special != Special().end()) special->second(*this, b);
  }
  // Logs every setting gathered so far, not just this call's, and only when all pieces were
  // accepted.
  std::string shown;
  for (const auto& [k, v] : enabled_) shown += fmt::format("{}{}:{}", shown.empty() ? "" : " ", k, v);
  base::LogInfo("feature gates: map[{}]", shown);
  return base::OkStatus();
}

const std::map<Feature, FeatureGate::SpecialFunc, std::less<>>& FeatureGate::Special() {
  static const auto* table = new std::map<Feature, SpecialFunc, std::less<>>{
      {std::string(kAllAlpha), [](FeatureGate& g, bool value) { g.SetUnsetAlphaGates(value); }}};
  return *table;
}

void FeatureGate::SetUnsetAlphaGates(bool value) {
  for (const auto& [name, spec] : known_) {
    // The swept value becomes an explicit setting, so a second "AllAlpha" no longer changes that
    // gate, while a later piece naming it still does.
    if (spec.PreRelease == kAlpha && !enabled_.contains(name)) enabled_[name] = value;
  }
}

std::string FeatureGate::String() const {
  // Whole "name=value" texts sort, so "Gate2=true" comes before "Gate=true".
  std::vector<std::string> items;
  for (const auto& [k, v] : enabled_) items.push_back(fmt::format("{}={}", k, v));
  std::sort(items.begin(), items.end());
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

FeatureGate& ProcessFeatureGate() {
  // Initialized once even under concurrent first calls, and never destroyed, so references to it
  // stay valid through process exit.
  static FeatureGate* gate = [] {
    auto* g = new FeatureGate();
    // The generic server's own gates first, then the cluster's table, which
    // repeats those two with identical specs; neither Add can fail here.
    (void)g->Add({{"StreamingProxyRedirects", {true, std::string(kBeta)}},
                  {"AdvancedAuditing", {false, std::string(kAlpha)}}});
    (void)g->Add(ClusterFeatureGates());
    return g;
  }();
  return *gate;
}

}  // namespace unicorv::pkg::features
