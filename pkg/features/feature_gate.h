// The process-wide registry of feature gates: named on/off switches, each with
// a default and a pre-release stage, that the user may set explicitly with a
// "name=value,name=value" text.
//
// Thread safety: no lock. Add, Set and AddFlag run during start-up on the
// starting thread; afterwards any number of threads may call Enabled.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace unicorv::pkg::features {

using Feature = std::string;

inline constexpr std::string_view kAlpha = "ALPHA";
inline constexpr std::string_view kBeta = "BETA";
inline constexpr std::string_view kGA = "";

struct FeatureSpec {
  bool Default = false;
  std::string PreRelease;  // "ALPHA", "BETA" or empty (generally available)
  friend bool operator==(const FeatureSpec&, const FeatureSpec&) = default;
};

// The gate every new registry starts with; setting it sets every ALPHA gate
// that has no explicit setting yet.
inline constexpr std::string_view kAllAlpha = "AllAlpha";

inline constexpr std::string_view kFlagName = "feature-gates";

class FeatureGate {
 public:
  // A new gate that knows only "AllAlpha".
  FeatureGate();

  // Adds gates. A name known with an equal spec is accepted unchanged; one
  // known with another spec fails, the entries before it staying added. Fails
  // once the flag has been registered.
  base::Status Add(const std::map<Feature, FeatureSpec>& features);

  // Closes the gate for Add and returns the help text of the
  // "feature-gates" flag, which the caller registers with its flag parser
  // bound to Set.
  std::string AddFlag();

  // The explicit setting, else the default; false for an unknown name.
  bool Enabled(std::string_view feature) const;

  // "Name=true|false (STAGE - default=x)" per known gate, sorted.
  std::vector<std::string> KnownFeatures() const;

  // Applies "a=true, b=false". Pieces before a failing one keep their effect.
  base::Status Set(std::string_view value);

  // The explicit settings "name=bool", sorted, joined with ",".
  std::string String() const;
  static std::string_view Type() { return "mapStringBool"; }

 private:
  // What an explicit setting of a feature does beyond being recorded; one
  // table for every gate.
  using SpecialFunc = void (*)(FeatureGate&, bool);
  static const std::map<Feature, SpecialFunc, std::less<>>& Special();
  void SetUnsetAlphaGates(bool value);

  std::map<Feature, FeatureSpec, std::less<>> known_;
  std::map<Feature, bool, std::less<>> enabled_;
  bool closed_ = false;
};

// The one gate of the process. The generic server's own gates
// ("StreamingProxyRedirects", "AdvancedAuditing") are in it from the start.
FeatureGate& ProcessFeatureGate();

}  // namespace unicorv::pkg::features
