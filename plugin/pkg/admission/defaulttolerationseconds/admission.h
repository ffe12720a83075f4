// DefaultTolerationSeconds: a new pod that does not tolerate the node
// conditions "not ready" and "unreachable" (as NoExecute taints) gets a
// toleration of each for a limited time (300 s by default), so its node
// failing evicts it after that time rather than at once.
#pragma once

#include <cstdint>

#include "server/admission/plugins.h"

namespace unicorv::plugin::pkg::admission::defaulttolerationseconds {

namespace sadmission = server::admission;

inline constexpr char kPluginName[] = "DefaultTolerationSeconds";
inline constexpr char kTaintNodeNotReady[] = "node.alpha.corvane.internal/notReady";
inline constexpr char kTaintNodeUnreachable[] = "node.alpha.corvane.internal/unreachable";
inline constexpr int64_t kDefaultSeconds = 300;

// The seconds a new pod gets, from the command line of the process (the
// launcher's --default-not-ready-toleration-seconds and
// --default-unreachable-toleration-seconds). Written while the command line
// is parsed, before any API server is built; read by the plugin's factory.
struct Settings {
  int64_t not_ready_seconds = kDefaultSeconds;
  int64_t unreachable_seconds = kDefaultSeconds;
};
Settings& ProcessSettings();

void Register(sadmission::Plugins& plugins);

class DefaultTolerationSeconds final : public sadmission::Interface {
 public:
  DefaultTolerationSeconds(int64_t not_ready_seconds = kDefaultSeconds,
                           int64_t unreachable_seconds = kDefaultSeconds)
      : not_ready_(not_ready_seconds), unreachable_(unreachable_seconds) {}

  sadmission::Error Admit(const sadmission::request::Context&, const sadmission::Attributes& a) override;
  bool Handles(sadmission::Operation op) const override { return op == sadmission::Operation::kCreate; }

 private:
  const int64_t not_ready_, unreachable_;
};

}  // namespace unicorv::plugin::pkg::admission::defaulttolerationseconds
