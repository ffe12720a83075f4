// The admission and audit option records of a generic server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "server/admission/initializer/initializer.h"
#include "server/admission/interfaces.h"
#include "server/admission/plugins.h"
#include "server/server/config.h"
#include "server/util/flag/flagset.h"

namespace unicorv::server::server::options {

// The ordered plugin names, the admission configuration file and the
// registry they are built from (this server's own).
struct AdmissionOptions {
  std::vector<std::string> PluginNames;
  std::string ConfigFile;
  std::shared_ptr<admission::Plugins> Plugins;

  void AddFlags(util::flag::FlagSet& fs);
  // Builds the chain into the configuration. The client set and informer
  // factory over the loopback configuration come from the server assembly;
  // `extra` initializers run before the generic one.
  base::Status ApplyTo(Config& c, std::shared_ptr<admission::initializer::ExternalClientSet> client,
                       std::shared_ptr<admission::initializer::ExternalInformerFactory> informers,
                       std::vector<std::shared_ptr<const admission::PluginInitializer>> extra = {}) const;
};
// An empty list over a registry holding the library's NamespaceLifecycle.
AdmissionOptions NewAdmissionOptions();

struct AuditLogOptions {
  std::string Path;  // "-": standard output
  int MaxAge = 0, MaxBackups = 0, MaxSize = 0;
};
struct AuditWebhookOptions {
  std::string ConfigFile;
  std::string Mode = "batch";
};
struct AuditOptions {
  std::string PolicyFile;
  AuditLogOptions LogOptions;
  AuditWebhookOptions WebhookOptions;

  void AddFlags(util::flag::FlagSet& fs);
  // The policy checker, the legacy audit writer and the event backends (log
  // first, then webhook); the policy and the webhook need "AdvancedAuditing".
  base::Status ApplyTo(Config& c) const;
};

}  // namespace unicorv::server::server::options
