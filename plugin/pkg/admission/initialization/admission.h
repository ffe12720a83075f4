// Initializers: a new object whose resource an initializer configuration
// names gets those initializers as pending in metadata.initializers, so
// storage keeps it hidden from ordinary reads until every initializer has
// removed itself. Setting initializers on a create, or changing them on an
// update, needs the "initialize" verb on the resource; an initialized
// object never gets initializers again.
#pragma once

#include <memory>
#include <stop_token>

#include "pkg/apis/admissionregistration/types.h"
#include "plugin/pkg/admission/listers/listers.h"
#include "server/admission/configuration/managers.h"
#include "server/admission/initializer/initializer.h"
#include "server/admission/plugins.h"

namespace unicorv::plugin::pkg::admission::initialization {

namespace sadmission = server::admission;
namespace authorizer = server::authorization::authorizer;
namespace configuration = server::admission::configuration;
namespace registration = ::unicorv::pkg::apis::admissionregistration;
namespace listers = ::unicorv::plugin::pkg::admission::listers;

inline constexpr char kPluginName[] = "Initializers";

void Register(sadmission::Plugins& plugins);

// Where the merged initializer configuration comes from.
class ConfigSource {
 public:
  virtual ~ConfigSource() = default;
  virtual configuration::Configured<registration::InitializerConfiguration> Initializers() = 0;
};

class Plugin final : public sadmission::Interface,
                     public sadmission::initializer::WantsAuthorizer,
                     public listers::WantsSources {
 public:
  Plugin() = default;
  ~Plugin() override;

  sadmission::Error Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) override;
  bool Handles(sadmission::Operation op) const override {
    return op == sadmission::Operation::kCreate || op == sadmission::Operation::kUpdate;
  }

  void SetAuthorizer(authorizer::AuthorizerPtr a) override { authorizer_ = std::move(a); }
  // Starts polling the sources' initializer configurations until the
  // plugin goes.
  void SetSources(std::shared_ptr<listers::Sources> sources) override;
  void SetConfigSource(std::shared_ptr<ConfigSource> source) { source_ = std::move(source); }
  // "missing authorizer", else "missing initializer configuration source".
  sadmission::Error Validate() const override;

 private:
  sadmission::Error AdmitCreate(const sadmission::request::Context& ctx, const sadmission::Attributes& a);
  sadmission::Error AdmitUpdate(const sadmission::request::Context& ctx, const sadmission::Attributes& a);
  bool MayInitialize(const sadmission::request::Context& ctx, const sadmission::Attributes& a) const;

  authorizer::AuthorizerPtr authorizer_;
  std::shared_ptr<ConfigSource> source_;
  std::stop_source stop_;
};

}  // namespace unicorv::plugin::pkg::admission::initialization
