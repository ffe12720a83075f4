// The cluster API server's option record: every setting the assembly of the
// servers reads. NewServerRunOptions gives the defaults; the launcher writes
// some fields and lets the user set any other by its dotted path of field
// names (`Authorization.Mode`), so the names and nesting here are part of
// the interface. Run completes the defaults and validates before building.
#pragma once

#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/status.h"
#include "machinery/reflect/type.h"
#include "machinery/util/net/port_range.h"
#include "pkg/corvapiserver/options/options.h"
#include "server/server/options/admission_audit.h"
#include "server/server/options/run.h"
#include "server/server/options/serving.h"
#include "server/server/options/storage.h"

namespace unicorv::cmd::corv_apiserver::app::options {

namespace gopts = ::unicorv::server::server::options;
namespace copts = ::unicorv::pkg::corvapiserver::options;

// How the server reaches node agents.
struct CorvletClientConfig {
  int Port = 10250;
  int ReadOnlyPort = 10255;
  bool EnableHttps = true;
  std::vector<std::string> PreferredAddressTypes = {"Hostname", "InternalDNS", "InternalIP", "ExternalDNS",
                                                     "ExternalIP"};
  std::string CertFile, KeyFile, CAFile;
  std::string CertData, KeyData, CAData;  // PEM in place of the files
  std::string BearerToken;
  int64_t HTTPTimeoutSeconds = 5;
};

struct ServerRunOptions {
  gopts::ServerRunOptions GenericServerRunOptions = gopts::NewServerRunOptions();
  gopts::HoardOptions Hoard;
  gopts::SecureServingOptions SecureServing = copts::NewSecureServingOptions();
  copts::InsecureServingOptions InsecureServing = copts::NewInsecureServingOptions();
  gopts::AuditOptions Audit;
  gopts::FeatureOptions Features;
  gopts::AdmissionOptions Admission;
  copts::BuiltInAuthenticationOptions Authentication;
  copts::BuiltInAuthorizationOptions Authorization;
  copts::CloudProviderOptions CloudProvider;
  copts::StorageSerializationOptions StorageSerialization;
  copts::APIEnablementOptions APIEnablement;
  bool AllowPrivileged = false;
  bool EnableLogsHandler = true;
  int64_t EventTTLSeconds = 3600;
  CorvletClientConfig CorvletConfig;
  int CorvaneServiceNodePort = 0;
  int MasterCount = 1;
  int64_t MaxConnectionBytesPerSec = 0;
  std::string ServiceClusterIPRange;         // CIDR text; "" none
  std::string ServiceNodePortRange = "30000-32767";
  std::string SSHKeyfile;
  std::string SSHUser;
  std::string ProxyClientCertFile;
  std::string ProxyClientKeyFile;
  bool EnableAggregatorRouting = false;
  // Metadata updates take the stored uid, creation and deletion times where
  // the new record leaves them out, instead of refusing the update.
  bool RepairMalformedUpdates = true;
  // Where /logs serves from.
  std::string LogDirectory = "/var/log";

  // Every fault found, in a fixed order; empty when valid.
  std::vector<base::Status> Validate() const;
  machinery::util::net::PortRange NodePortRange() const;
};

// The defaults. Authorization is "Node,RBAC" and anonymous requests are
// refused unless switched on; the insecure listener is on loopback only.
ServerRunOptions NewServerRunOptions();

UNICORV_DECLARE_RECORD(CorvletClientConfig);
UNICORV_DECLARE_RECORD(ServerRunOptions);

}  // namespace unicorv::cmd::corv_apiserver::app::options

// Field tables of the generic and built-in option records, for setting them
// by path.
namespace unicorv::server::server::options {
UNICORV_DECLARE_RECORD(ServerRunOptions);
UNICORV_DECLARE_RECORD(HoardOptions);
UNICORV_DECLARE_RECORD(CertKey);
UNICORV_DECLARE_RECORD(GeneratableKeyCert);
UNICORV_DECLARE_RECORD(SecureServingOptions);
UNICORV_DECLARE_RECORD(AuditLogOptions);
UNICORV_DECLARE_RECORD(AuditWebhookOptions);
UNICORV_DECLARE_RECORD(AuditOptions);
UNICORV_DECLARE_RECORD(FeatureOptions);
UNICORV_DECLARE_RECORD(AdmissionOptions);
UNICORV_DECLARE_RECORD(RequestHeaderAuthenticationOptions);
UNICORV_DECLARE_RECORD(ClientCertAuthenticationOptions);
}  // namespace unicorv::server::server::options
namespace unicorv::server::storage::storagebackend {
UNICORV_DECLARE_RECORD(Config);
}
namespace unicorv::pkg::corvapiserver::options {
UNICORV_DECLARE_RECORD(InsecureServingOptions);
UNICORV_DECLARE_RECORD(AnonymousAuthenticationOptions);
UNICORV_DECLARE_RECORD(AnyTokenAuthenticationOptions);
UNICORV_DECLARE_RECORD(BootstrapTokenAuthenticationOptions);
UNICORV_DECLARE_RECORD(KeystoneAuthenticationOptions);
UNICORV_DECLARE_RECORD(OIDCAuthenticationOptions);
UNICORV_DECLARE_RECORD(PasswordFileAuthenticationOptions);
UNICORV_DECLARE_RECORD(ServiceAccountAuthenticationOptions);
UNICORV_DECLARE_RECORD(TokenFileAuthenticationOptions);
UNICORV_DECLARE_RECORD(WebHookAuthenticationOptions);
UNICORV_DECLARE_RECORD(BuiltInAuthenticationOptions);
UNICORV_DECLARE_RECORD(BuiltInAuthorizationOptions);
UNICORV_DECLARE_RECORD(CloudProviderOptions);
UNICORV_DECLARE_RECORD(StorageSerializationOptions);
UNICORV_DECLARE_RECORD(APIEnablementOptions);
}  // namespace unicorv::pkg::corvapiserver::options
