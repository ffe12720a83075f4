// PodNodeSelector: a new pod's node selector gets its namespace's node
// selector (the namespace's "scheduler.alpha.corvane.internal/node-selector"
// annotation, else the cluster default of the configuration), and must then
// stay within the namespace's whitelist from the configuration.
//
// Configuration (YAML):
//   podNodeSelectorPluginConfig:
//     clusterDefaultNodeSelector: "env=prod"
//     <namespace>: "<whitelist, k=v,...>"
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/status.h"
#include "server/admission/handler.h"
#include "server/admission/initializer/initializer.h"
#include "server/admission/plugins.h"

namespace unicorv::plugin::pkg::admission::podnodeselector {

namespace sadmission = server::admission;
namespace initializer = server::admission::initializer;

inline constexpr char kPluginName[] = "PodNodeSelector";
inline constexpr char kNamespaceNodeSelectorAnnotation[] = "scheduler.alpha.corvane.internal/node-selector";
inline constexpr char kClusterDefaultKey[] = "clusterDefaultNodeSelector";

void Register(sadmission::Plugins& plugins);

// Selectors by namespace name (and the cluster default under its key);
// none: empty. Errors for YAML that is not of that shape.
base::Result<std::map<std::string, std::string>> ReadConfig(const std::optional<std::string>& config);

class PodNodeSelector final : public sadmission::Interface,
                              public initializer::WantsExternalCorvClientSet,
                              public initializer::WantsExternalCorvInformerFactory {
 public:
  explicit PodNodeSelector(std::map<std::string, std::string> selectors)
      : handler_({sadmission::Operation::kCreate}), selectors_(std::move(selectors)) {}

  sadmission::Error Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) override;
  bool Handles(sadmission::Operation op) const override { return handler_.Handles(op); }

  void SetExternalCorvClientSet(std::shared_ptr<initializer::ExternalClientSet> client) override { client_ = std::move(client); }
  void SetExternalCorvInformerFactory(std::shared_ptr<initializer::ExternalInformerFactory> factory) override;
  // "missing namespaceLister", else "missing client".
  sadmission::Error Validate() const override;
  void SetNamespaceLister(std::shared_ptr<const initializer::NamespaceLister> lister, std::function<bool()> synced);

 private:
  sadmission::Handler handler_;
  const std::map<std::string, std::string> selectors_;
  std::shared_ptr<initializer::ExternalClientSet> client_;
  std::shared_ptr<const initializer::NamespaceLister> lister_;
};

}  // namespace unicorv::plugin::pkg::admission::podnodeselector
