// First: these plugin headers name "server::admission" and "server::audit",
// which resolve wrongly once the namespace unicorv::server::server is seen.
#include "server/plugin/pkg/audit/log/backend.h"
#include "server/plugin/pkg/audit/log/writer.h"
#include "server/plugin/pkg/audit/webhook/webhook.h"
// (keep the plugin headers above)
#include "server/server/options/admission_audit.h"

#include <fmt/format.h>

#include "server/admission/config.h"
#include "server/audit/policy/reader.h"
#include "server/audit/union.h"
#include "server/server/plugins.h"
#include "server/util/feature/feature_gate.h"

namespace unicorv::server::server::options {
namespace {

// The gate is read at each call and not cached, so ApplyTo sees its value at that moment.
bool Advanced() { return util::feature::DefaultFeatureGate().Enabled(util::feature::kAdvancedAuditing); }

// The first backend is stored as it is; a later one is joined behind it, so log then webhook
// becomes a union in that order. A backend already in the configuration is kept, which means
// applying the options twice adds the backends twice.
void AppendBackend(Config& c, audit::BackendPtr b) {
  c.AuditBackend = c.AuditBackend ? audit::Union({c.AuditBackend, std::move(b)}) : std::move(b);
}

}  // namespace

// The registry is filled here because AddFlags lists its names in the help text. Copies of the
// record share the one registry through the pointer.
AdmissionOptions NewAdmissionOptions() {
  AdmissionOptions o;
  o.Plugins = std::make_shared<admission::Plugins>();
  RegisterAllAdmissionPlugins(*o.Plugins);
  return o;
}

// The flags are bound to the addresses of this record's members, so the record must stay in place
// until parsing is done. The help text is built now: plugins registered later do not appear in it,
// and a null registry gives an empty list.
void AdmissionOptions::AddFlags(util::flag::FlagSet& fs) {
  fs.StringSlice(&PluginNames, "admission-control",
                 "Ordered list of plug-ins to do admission control of resources into cluster. Comma-delimited list "
                 "of: " +
                     fmt::format("{}", fmt::join(Plugins ? Plugins->Registered() : std::vector<std::string>{}, ", ")) +
                     ".");
  fs.String(&ConfigFile, "admission-control-config-file", "File with admission control configuration.");
}

// The configuration is written only after the whole chain has been built, so an error leaves it
// unchanged.
base::Status AdmissionOptions::ApplyTo(Config& c, std::shared_ptr<admission::initializer::ExternalClientSet> client,
                                       std::shared_ptr<admission::initializer::ExternalInformerFactory> informers,
                                       std::vector<std::shared_ptr<const admission::PluginInitializer>> extra) const {
  auto configs = admission::ReadAdmissionConfiguration(PluginNames, ConfigFile);
  if (!configs.ok()) {
    return base::InvalidArgument(fmt::format("failed to read plugin config: {}", configs.status().message()));
  }
  // Added last so that the extra initializers come first. The authorizer is taken from the
  // configuration at this point and must already be set there.
  extra.push_back(std::make_shared<admission::initializer::PluginInitializer>(std::move(client), std::move(informers),
                                                                            c.Authorizer));
  admission::PluginInitializers chain(std::move(extra));
  // Without a registry the names are looked up in an empty one.
  auto plugins = Plugins ? Plugins : std::make_shared<admission::Plugins>();
  auto built = plugins->NewFromPlugins(PluginNames, **configs, chain);
  if (!built.ok()) return built.status();
  c.AdmissionControl = *built;
  return base::OkStatus();
}

void AuditOptions::AddFlags(util::flag::FlagSet& fs) {
  fs.String(&PolicyFile, "audit-policy-file",
            "Path to the file that defines the audit policy configuration. Requires the 'AdvancedAuditing' feature "
            "gate. With AdvancedAuditing, a profile is required to enable auditing.");
  fs.String(&LogOptions.Path, "audit-log-path",
            "If set, all requests coming to the apiserver will be logged to this file.  '-' means standard out.");
  fs.Int(&LogOptions.MaxAge, "audit-log-maxage",
         "The maximum number of days to retain old audit log files based on the timestamp encoded in their "
         "filename.");
  fs.Int(&LogOptions.MaxBackups, "audit-log-maxbackup", "The maximum number of old audit log files to retain.");
  // Zero does not mean unlimited here: ApplyTo turns it into 100 megabytes.
  fs.Int(&LogOptions.MaxSize, "audit-log-maxsize",
         "The maximum size in megabytes of the audit log file before it gets rotated.");
  fs.String(&WebhookOptions.ConfigFile, "audit-webhook-config-file",
            "Path to a corvconfig formatted file that defines the audit webhook configuration. Requires the "
            "'AdvancedAuditing' feature gate.");
  fs.String(&WebhookOptions.Mode, "audit-webhook-mode",
            "Strategy for sending audit events. Blocking indicates sending events should block server responses. "
            "Batch causes the webhook to buffer and send events asynchronously. Known modes are batch,blocking.");
}

// The parts are applied in turn and the first error returns at once, so whatever earlier parts
// stored in the configuration stays there. A webhook error, for instance, comes after the policy
// checker and the log writer are set.
base::Status AuditOptions::ApplyTo(Config& c) const {
  if (!PolicyFile.empty()) {
    // The gate is tested before the file is opened, so with the feature off the answer is the same
    // whether or not the file is readable.
    if (!Advanced()) {
      return base::FailedPrecondition("feature 'AdvancedAuditing' must be enabled to set an audit policy");
    }
    auto policy = audit::policy::LoadPolicyFromFile(PolicyFile);
    if (!policy.ok()) {
      return base::InvalidArgument(fmt::format("loading audit policy file: {}", policy.status().message()));
    }
    c.AuditPolicyChecker = audit::policy::NewChecker(*policy);
  }
  if (!LogOptions.Path.empty()) {
    std::shared_ptr<audit::Writer> w;
    if (LogOptions.Path == "-") {
      w = plugin::pkg::audit::log::StdoutWriter();
    } else {
      plugin::pkg::audit::log::RotatingFileOptions ro;
      ro.path = LogOptions.Path;
      // Shifting by 20 turns megabytes into bytes: 100 becomes 104857600. The value is widened
      // first because 2048 megabytes and more would not fit a 32-bit int.
      ro.max_size_bytes = static_cast<int64_t>(LogOptions.MaxSize == 0 ? 100 : LogOptions.MaxSize) << 20;
      ro.max_backups = LogOptions.MaxBackups;
      ro.max_age_days = LogOptions.MaxAge;
      w = std::make_shared<plugin::pkg::audit::log::RotatingFile>(ro);
    }
    c.LegacyAuditWriter = w;
    // Unlike the policy and the webhook, a log path without the feature is no error: only the
    // legacy writer is set. With the feature on, the legacy writer and the backend share one
    // writer object, and so one file.
    if (Advanced()) AppendBackend(c, plugin::pkg::audit::log::NewBackend(w));
  }
  if (!WebhookOptions.ConfigFile.empty()) {
    if (!Advanced()) {
      return base::FailedPrecondition("feature 'AdvancedAuditing' must be enabled to set an audit webhook");
    }
    auto b = plugin::pkg::audit::webhook::NewBackend(WebhookOptions.ConfigFile, WebhookOptions.Mode);
    if (!b.ok()) return base::InvalidArgument(fmt::format("initializing audit webhook: {}", b.status().message()));
    // Runs after the log block, which places the webhook behind the log in the union.
    AppendBackend(c, *b);
  }
  return base::OkStatus();
}

}  // namespace unicorv::server::server::options
