/*
 * Sets the defaults of the API server's option record, checks a filled record and lists the
 * external names of its fields. Validate gathers errors from the nested records and from the
 * settings that belong to this record itself. NodePortRange parses the same port text again and
 * counts on Validate having accepted it. The tables that follow cover this record and the records
 * nested in it, grouped by the namespace their types live in.
 */
#include "cmd/corv-apiserver/app/options/options.h"

#include <fmt/format.h>

#include "machinery/reflect/options_record.h"
#include "machinery/util/net/ip.h"

namespace unicorv::cmd::corv_apiserver::app::options {

namespace net = ::unicorv::machinery::util::net;

// Starts from the members' own initial values and sets a few more on top. Settings that depend on
// others, such as the generated serving pair and the deserialization cache size, are still open in
// the result; DefaultOptions completes them later.
ServerRunOptions NewServerRunOptions() {
  ServerRunOptions o;
  o.Admission = gopts::NewAdmissionOptions();
  o.Authentication.WithAll();
  o.StorageSerialization = copts::NewStorageSerializationOptions();
  o.Hoard.DefaultStorageMediaType = "application/vnd.corvane.protobuf";
  // Has to come after Admission is assigned above, since that assignment replaces the whole nested
  // record and would discard a list set earlier.
  o.Admission.PluginNames = {"AlwaysAdmit"};
  return o;
}

// Parses the text anew on each call, so a later change to ServiceNodePortRange shows in the next
// result. The parse status is dropped here; call this only on a record that Validate has passed,
// because a bad range is reported there and not here.
net::PortRange ServerRunOptions::NodePortRange() const {
  net::PortRange r;
  (void)r.Set(ServiceNodePortRange);  // checked by Validate
  return r;
}

// Collects errors instead of stopping at the first, so one run can report several bad settings; an
// empty vector means that no check failed. A nested record is examined only through its add(...)
// line, so a new one with checks of its own needs such a line too. The record itself is not
// changed.
std::vector<base::Status> ServerRunOptions::Validate() const {
  std::vector<base::Status> errs;
  // Takes the list by value so that the statuses can be moved out of it; the nested Validate
  // results are temporaries and are not copied on the way.
  auto add = [&](std::vector<base::Status> more) {
    for (auto& s : more) errs.push_back(std::move(s));
  };
  add(Hoard.Validate());
  // Stays unset for an empty string and for text that does not parse, and the size check below
  // runs only when it holds a value. Unparsable text adds the parser's own error as well as the
  // one for an unset range.
  std::optional<net::CIDR> range;
  if (!ServiceClusterIPRange.empty()) {
    auto c = net::ParseCIDR(ServiceClusterIPRange);
    if (c.ok()) {
      range = *c;
    } else {
      errs.push_back(c.status());
    }
  }
  if (!range) errs.push_back(base::InvalidArgument("no --service-cluster-ip-range specified"));
  if (range) {
    int bits = range->net.ipv4 ? 32 : 128;
    // Allows at most 20 host bits, which is 1,048,576 addresses. For IPv4 a /12 leaves 32 - 12 =
    // 20 and passes, while a /11 leaves 21 and is refused. For IPv6 a /108 leaves 128 - 108 = 20
    // and passes, while a /64 leaves 64 and is refused.
    if (bits - range->net.prefix > 20) {
      errs.push_back(base::InvalidArgument("specified --service-cluster-ip-range is too large"));
    }
  }
  net::PortRange ports;
  // The parsed range is kept in ports because the containment check further down needs it.
  if (auto st = ports.Set(ServiceNodePortRange); !st.ok()) errs.push_back(st);
  // Both ends are allowed: 0 and 65535 pass, -1 and 65536 add an error. A value that is too high
  // still goes on to the range check below, so it can add a second error.
  if (CorvaneServiceNodePort < 0 || CorvaneServiceNodePort > 65535) {
    errs.push_back(base::InvalidArgument(fmt::format(
        "--corvane-service-node-port {} must be between 0 and 65535, inclusive. If 0, the Corvane master service "
        "will be of type ClusterIP",
        CorvaneServiceNodePort)));
  }
  // Skipped for 0, which asks for no node port at all. With a range from 30000 to 32767, port
  // 31000 adds nothing and port 8080 adds an error that names both the range and the port.
  if (CorvaneServiceNodePort > 0 && !ports.Contains(CorvaneServiceNodePort)) {
    errs.push_back(base::InvalidArgument(
        fmt::format("corvane service port range {} doesn't contain {}", ports.String(), CorvaneServiceNodePort)));
  }
  add(SecureServing.Validate());
  add(Authentication.Validate());
  add(InsecureServing.Validate());
  if (MasterCount < 1) {
    errs.push_back(base::InvalidArgument(
        fmt::format("--apiserver-count should be a positive number, but value '{}' provided", MasterCount)));
  }
  return errs;
}

// Pairs each member with its external name, written by hand, so a new member needs a line of its
// own. The names are in lower camel case, with a leading run of capitals lowered as a whole:
// CAFile becomes caFile and HTTPTimeoutSeconds becomes httpTimeoutSeconds. Capitals further inside
// stay, as in eventTTLSeconds in the next table.
UNICORV_OPTIONS_RECORD(CorvletClientConfig, (),
    UNICORV_FIELD(Port, "port"),
    UNICORV_FIELD(ReadOnlyPort, "readOnlyPort"),
    UNICORV_FIELD(EnableHttps, "enableHttps"),
    UNICORV_FIELD(PreferredAddressTypes, "preferredAddressTypes"),
    UNICORV_FIELD(CertFile, "certFile"),
    UNICORV_FIELD(KeyFile, "keyFile"),
    UNICORV_FIELD(CAFile, "caFile"),
    UNICORV_FIELD(CertData, "certData"),
    UNICORV_FIELD(KeyData, "keyData"),
    UNICORV_FIELD(CAData, "caData"),
    UNICORV_FIELD(BearerToken, "bearerToken"),
    UNICORV_FIELD(HTTPTimeoutSeconds, "httpTimeoutSeconds"))

UNICORV_OPTIONS_RECORD(ServerRunOptions, (),
    UNICORV_FIELD(GenericServerRunOptions, "genericServerRunOptions"),
    UNICORV_FIELD(Hoard, "hoard"),
    UNICORV_FIELD(SecureServing, "secureServing"),
    UNICORV_FIELD(InsecureServing, "insecureServing"),
    UNICORV_FIELD(Audit, "audit"),
    UNICORV_FIELD(Features, "features"),
    UNICORV_FIELD(Admission, "admission"),
    UNICORV_FIELD(Authentication, "authentication"),
    UNICORV_FIELD(Authorization, "authorization"),
    UNICORV_FIELD(CloudProvider, "cloudProvider"),
    UNICORV_FIELD(StorageSerialization, "storageSerialization"),
    UNICORV_FIELD(APIEnablement, "apiEnablement"),
    UNICORV_FIELD(AllowPrivileged, "allowPrivileged"),
    UNICORV_FIELD(EnableLogsHandler, "enableLogsHandler"),
    UNICORV_FIELD(EventTTLSeconds, "eventTTLSeconds"),
    UNICORV_FIELD(CorvletConfig, "corvletConfig"),
    UNICORV_FIELD(CorvaneServiceNodePort, "corvaneServiceNodePort"),
    UNICORV_FIELD(MasterCount, "masterCount"),
    UNICORV_FIELD(MaxConnectionBytesPerSec, "maxConnectionBytesPerSec"),
    UNICORV_FIELD(ServiceClusterIPRange, "serviceClusterIPRange"),
    UNICORV_FIELD(ServiceNodePortRange, "serviceNodePortRange"),
    UNICORV_FIELD(SSHKeyfile, "sshKeyfile"),
    UNICORV_FIELD(SSHUser, "sshUser"),
    UNICORV_FIELD(ProxyClientCertFile, "proxyClientCertFile"),
    UNICORV_FIELD(ProxyClientKeyFile, "proxyClientKeyFile"),
    UNICORV_FIELD(EnableAggregatorRouting, "enableAggregatorRouting"),
    UNICORV_FIELD(RepairMalformedUpdates, "repairMalformedUpdates"),
    UNICORV_FIELD(LogDirectory, "logDirectory"))

}  // namespace unicorv::cmd::corv_apiserver::app::options

namespace unicorv::server::server::options {
// This is the generic server's record, the one held in the GenericServerRunOptions member above,
// and not the API server's record of the same name; the namespace tells them apart. The names in
// the parentheses have no UNICORV_FIELD line and so no external name here, and empty parentheses
// mean that no member is set apart in this way.
UNICORV_OPTIONS_RECORD(ServerRunOptions, (IgnoredLongRunningRegexp, IgnoredMasterServiceNamespace),
    UNICORV_FIELD(AdvertiseAddress, "advertiseAddress"),
    UNICORV_FIELD(CorsAllowedOriginList, "corsAllowedOriginList"),
    UNICORV_FIELD(ExternalHost, "externalHost"),
    UNICORV_FIELD(MaxRequestsInFlight, "maxRequestsInFlight"),
    UNICORV_FIELD(MaxMutatingRequestsInFlight, "maxMutatingRequestsInFlight"),
    UNICORV_FIELD(MinRequestTimeout, "minRequestTimeout"),
    UNICORV_FIELD(MaxLongRunningRequestsPerUser, "maxLongRunningRequestsPerUser"),
    UNICORV_FIELD(MaxHeldAnswerMB, "maxHeldAnswerMB"),
    UNICORV_FIELD(MaxHeldAnswerMBPerUser, "maxHeldAnswerMBPerUser"),
    UNICORV_FIELD(WriteTimeout, "writeTimeout"),
    UNICORV_FIELD(TargetRAMMB, "targetRAMMB"),
    UNICORV_FIELD(WatchCacheSizes, "watchCacheSizes"))
UNICORV_OPTIONS_RECORD(HoardOptions, (),
    UNICORV_FIELD(StorageConfig, "storageConfig"),
    UNICORV_FIELD(EncryptionProviderConfigFilepath, "encryptionProviderConfigFilepath"),
    UNICORV_FIELD(HoardServersOverrides, "hoardServersOverrides"),
    UNICORV_FIELD(DefaultStorageMediaType, "defaultStorageMediaType"),
    UNICORV_FIELD(DeleteCollectionWorkers, "deleteCollectionWorkers"),
    UNICORV_FIELD(EnableGarbageCollection, "enableGarbageCollection"),
    UNICORV_FIELD(EnableWatchCache, "enableWatchCache"),
    UNICORV_FIELD(DefaultWatchCacheSize, "defaultWatchCacheSize"))
UNICORV_OPTIONS_RECORD(CertKey, (), UNICORV_FIELD(CertFile, "certFile"), UNICORV_FIELD(KeyFile, "keyFile"))
UNICORV_OPTIONS_RECORD(GeneratableKeyCert, (),
    UNICORV_FIELD(CertKey, "certKey"),
    UNICORV_FIELD(CACertFile, "caCertFile"),
    UNICORV_FIELD(CertDirectory, "certDirectory"),
    UNICORV_FIELD(PairName, "pairName"))
UNICORV_OPTIONS_RECORD(SecureServingOptions, (SNICertKeys),
    UNICORV_FIELD(BindAddress, "bindAddress"),
    UNICORV_FIELD(BindPort, "bindPort"),
    UNICORV_FIELD(ServerCert, "serverCert"),
    UNICORV_FIELD(CipherSuites, "cipherSuites"))
UNICORV_OPTIONS_RECORD(AuditLogOptions, (),
    UNICORV_FIELD(Path, "path"),
    UNICORV_FIELD(MaxAge, "maxAge"),
    UNICORV_FIELD(MaxBackups, "maxBackups"),
    UNICORV_FIELD(MaxSize, "maxSize"))
UNICORV_OPTIONS_RECORD(AuditWebhookOptions, (), UNICORV_FIELD(ConfigFile, "configFile"), UNICORV_FIELD(Mode, "mode"))
UNICORV_OPTIONS_RECORD(AuditOptions, (),
    UNICORV_FIELD(PolicyFile, "policyFile"),
    UNICORV_FIELD(LogOptions, "logOptions"),
    UNICORV_FIELD(WebhookOptions, "webhookOptions"))
UNICORV_OPTIONS_RECORD(FeatureOptions, (),
    UNICORV_FIELD(EnableProfiling, "enableProfiling"),
    UNICORV_FIELD(EnableContentionProfiling, "enableContentionProfiling"),
    UNICORV_FIELD(EnableSwaggerUI, "enableSwaggerUI"))
UNICORV_OPTIONS_RECORD(AdmissionOptions, (Plugins), UNICORV_FIELD(PluginNames, "pluginNames"), UNICORV_FIELD(ConfigFile, "configFile"))
UNICORV_OPTIONS_RECORD(RequestHeaderAuthenticationOptions, (),
    UNICORV_FIELD(UsernameHeaders, "usernameHeaders"),
    UNICORV_FIELD(GroupHeaders, "groupHeaders"),
    UNICORV_FIELD(ExtraHeaderPrefixes, "extraHeaderPrefixes"),
    UNICORV_FIELD(ClientCAFile, "clientCAFile"),
    UNICORV_FIELD(AllowedNames, "allowedNames"))
UNICORV_OPTIONS_RECORD(ClientCertAuthenticationOptions, (), UNICORV_FIELD(ClientCA, "clientCA"))
}  // namespace unicorv::server::server::options

namespace unicorv::server::storage::storagebackend {
// Describes the record reached as Hoard.StorageConfig. Codec, Copier and Transformer are set apart
// without external names. DeserializationCacheSize is listed although DefaultOptions can work it
// out from TargetRAMMB: a budget of 6000 gives 2500 entries, while 0 and 60 both give 1000.
UNICORV_OPTIONS_RECORD(Config, (Codec, Copier, Transformer),
    UNICORV_FIELD(Type, "type"),
    UNICORV_FIELD(Prefix, "prefix"),
    UNICORV_FIELD(ServerList, "serverList"),
    UNICORV_FIELD(KeyFile, "keyFile"),
    UNICORV_FIELD(CertFile, "certFile"),
    UNICORV_FIELD(CAFile, "caFile"),
    UNICORV_FIELD(Quorum, "quorum"),
    UNICORV_FIELD(DeserializationCacheSize, "deserializationCacheSize"))
}  // namespace unicorv::server::storage::storagebackend

namespace unicorv::pkg::corvapiserver::options {
// BuiltInAuthenticationOptions, further down in this block, nests one record for each way of
// authenticating. Most of those have their tables here; the ones for client certificates and
// request headers stand with the generic server's options above, because their types belong to
// that namespace.
UNICORV_OPTIONS_RECORD(InsecureServingOptions, (), UNICORV_FIELD(BindAddress, "bindAddress"), UNICORV_FIELD(BindPort, "bindPort"))
UNICORV_OPTIONS_RECORD(AnonymousAuthenticationOptions, (), UNICORV_FIELD(Allow, "allow"))
UNICORV_OPTIONS_RECORD(AnyTokenAuthenticationOptions, (), UNICORV_FIELD(Allow, "allow"))
UNICORV_OPTIONS_RECORD(BootstrapTokenAuthenticationOptions, (), UNICORV_FIELD(Allow, "allow"))
UNICORV_OPTIONS_RECORD(KeystoneAuthenticationOptions, (), UNICORV_FIELD(URL, "url"), UNICORV_FIELD(CAFile, "caFile"))
UNICORV_OPTIONS_RECORD(OIDCAuthenticationOptions, (),
    UNICORV_FIELD(CAFile, "caFile"),
    UNICORV_FIELD(ClientID, "clientID"),
    UNICORV_FIELD(IssuerURL, "issuerURL"),
    UNICORV_FIELD(UsernameClaim, "usernameClaim"),
    UNICORV_FIELD(GroupsClaim, "groupsClaim"))
UNICORV_OPTIONS_RECORD(PasswordFileAuthenticationOptions, (), UNICORV_FIELD(BasicAuthFile, "basicAuthFile"))
UNICORV_OPTIONS_RECORD(ServiceAccountAuthenticationOptions, (), UNICORV_FIELD(KeyFiles, "keyFiles"), UNICORV_FIELD(Lookup, "lookup"))
UNICORV_OPTIONS_RECORD(TokenFileAuthenticationOptions, (), UNICORV_FIELD(TokenFile, "tokenFile"))
UNICORV_OPTIONS_RECORD(WebHookAuthenticationOptions, (),
    UNICORV_FIELD(ConfigFile, "configFile"),
    UNICORV_FIELD(CacheTTLSeconds, "cacheTTLSeconds"))
UNICORV_OPTIONS_RECORD(BuiltInAuthenticationOptions, (),
    UNICORV_FIELD(Anonymous, "anonymous"),
    UNICORV_FIELD(AnyToken, "anyToken"),
    UNICORV_FIELD(BootstrapToken, "bootstrapToken"),
    UNICORV_FIELD(ClientCert, "clientCert"),
    UNICORV_FIELD(Keystone, "keystone"),
    UNICORV_FIELD(OIDC, "oidc"),
    UNICORV_FIELD(PasswordFile, "passwordFile"),
    UNICORV_FIELD(RequestHeader, "requestHeader"),
    UNICORV_FIELD(ServiceAccounts, "serviceAccounts"),
    UNICORV_FIELD(TokenFile, "tokenFile"),
    UNICORV_FIELD(WebHook, "webHook"))
UNICORV_OPTIONS_RECORD(BuiltInAuthorizationOptions, (),
    UNICORV_FIELD(Mode, "mode"),
    UNICORV_FIELD(PolicyFile, "policyFile"),
    UNICORV_FIELD(WebhookConfigFile, "webhookConfigFile"),
    UNICORV_FIELD(WebhookCacheAuthorizedTTLSeconds, "webhookCacheAuthorizedTTLSeconds"),
    UNICORV_FIELD(WebhookCacheUnauthorizedTTLSeconds, "webhookCacheUnauthorizedTTLSeconds"))
UNICORV_OPTIONS_RECORD(CloudProviderOptions, (),
    UNICORV_FIELD(CloudConfigFile, "cloudConfigFile"),
    UNICORV_FIELD(CloudProvider, "cloudProvider"))
UNICORV_OPTIONS_RECORD(StorageSerializationOptions, (),
    UNICORV_FIELD(StorageVersions, "storageVersions"),
    UNICORV_FIELD(DefaultStorageVersions, "defaultStorageVersions"))
UNICORV_OPTIONS_RECORD(APIEnablementOptions, (), UNICORV_FIELD(RuntimeConfig, "runtimeConfig"))
}  // namespace unicorv::pkg::corvapiserver::options
