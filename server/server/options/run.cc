/*
 * Holds the step between command-line flags and the server's Config for run limits, feature
 * switches and request authentication. The New functions seed a record from a default-constructed
 * Config, the flag methods bind its fields to a FlagSet, and parsing then overwrites them in
 * place. DefaultAdvertiseAddress can fill in the advertise address from the secure serving
 * options. It has to run before ServerRunOptions::ApplyTo, which copies that address into the
 * Config as it stands. The authentication records do not write to this Config: one yields its own
 * optional settings, the other just holds a file path.
 */
#include "server/server/options/run.h"

#include <fmt/format.h>

#include "machinery/util/net/ip.h"
#include "server/util/feature/feature_gate.h"

namespace unicorv::server::server::options {

namespace net = machinery::util::net;

// The values come from a fresh Config and replace the record's own member initialisers, so a
// changed default in Config reaches the flags registered later. Fields not copied here, such as
// TargetRAMMB, keep the value given in the struct.
ServerRunOptions NewServerRunOptions() {
  Config defaults;
  ServerRunOptions o;
  o.MaxRequestsInFlight = defaults.MaxRequestsInFlight;
  o.MaxMutatingRequestsInFlight = defaults.MaxMutatingRequestsInFlight;
  o.MinRequestTimeout = defaults.MinRequestTimeout;
  o.MaxLongRunningRequestsPerUser = defaults.MaxLongRunningRequestsPerUser;
  o.MaxHeldAnswerMB = defaults.MaxHeldAnswerMB;
  o.MaxHeldAnswerMBPerUser = defaults.MaxHeldAnswerMBPerUser;
  o.WriteTimeout = defaults.WriteTimeout;
  return o;
}

// The flags hold pointers into this record, so it must stay alive and in place until parsing is
// done. MaxLongRunningRequestsPerUser, the held-answer limits and WriteTimeout get no flag here
// and keep the values they were constructed with.
void ServerRunOptions::AddUniversalFlags(util::flag::FlagSet& fs) {
  fs.String(&AdvertiseAddress, "advertise-address",
            "The IP address on which to advertise the apiserver to members of the cluster. This address must be "
            "reachable by the rest of the cluster. If blank, the --bind-address will be used. If --bind-address is "
            "unspecified, the host's default interface will be used.");
  fs.StringSlice(&CorsAllowedOriginList, "cors-allowed-origins",
                 "List of allowed origins for CORS, comma separated.  An allowed origin can be a regular expression "
                 "to support subdomain matching. If this list is empty CORS will not be enabled.");
  fs.Int(&TargetRAMMB, "target-ram-mb",
         "Memory limit for apiserver in MB (used to configure sizes of caches, etc.)");
  fs.String(&ExternalHost, "external-hostname",
            "The hostname to use when generating externalized URLs for this master (e.g. Swagger API Docs).");
  // The value lands in a field that ApplyTo does not read, so command lines that still pass this
  // flag parse but change nothing in the Config.
  fs.String(&IgnoredLongRunningRegexp, "long-running-request-regexp",
            "A regular expression matching long running requests which should be excluded from maximum inflight "
            "request handling.");
  fs.MarkDeprecated("long-running-request-regexp",
                    "regular expression matching of long-running requests is no longer supported");
  fs.String(&IgnoredMasterServiceNamespace, "master-service-namespace",
            "DEPRECATED: the namespace from which the corvane master services should be injected into pods.");
  fs.Int(&MaxRequestsInFlight, "max-requests-inflight",
         "The maximum number of non-mutating requests in flight at a given time. When the server exceeds this, it "
         "rejects requests. Zero for no limit.");
  fs.Int(&MaxMutatingRequestsInFlight, "max-mutating-requests-inflight",
         "The maximum number of mutating requests in flight at a given time. When the server exceeds this, it "
         "rejects requests. Zero for no limit.");
  fs.Int(&MinRequestTimeout, "min-request-timeout",
         "An optional field indicating the minimum number of seconds a handler must keep a request open before "
         "timing it out. Currently only honored by the watch request handler, which picks a randomized value above "
         "this number as the connection timeout, to spread out load.");
  fs.StringSlice(&WatchCacheSizes, "watch-cache-sizes",
                 "List of watch cache sizes for every resource (pods, nodes, etc.), comma separated. The individual "
                 "override format: resource#size, where size is a number. It takes effect when watch-cache is "
                 "enabled.");
  // The gate is shared by the process, not owned by this record: parsing this flag changes
  // features for all code that consults the default gate.
  auto& gate = util::feature::DefaultFeatureGate();
  std::string help = gate.AddFlag();
  // The lambdas refer to the gate itself rather than a copy, so reading the flag back shows the
  // gate's current state, including changes made by other means.
  fs.Var({[&gate](std::string_view v) { return gate.Set(v); }, [&gate] { return gate.String(); },
          std::string(util::feature::FeatureGate::Type())},
         std::string(pkg::features::kFlagName), std::move(help));
}

// Overwrites the Config fields without checking them. TargetRAMMB and WatchCacheSizes are not
// carried over, so code that needs them has to read this record.
void ServerRunOptions::ApplyTo(Config& c) const {
  c.CorsAllowedOriginList = CorsAllowedOriginList;
  c.ExternalAddress = ExternalHost;
  c.MaxRequestsInFlight = MaxRequestsInFlight;
  c.MaxMutatingRequestsInFlight = MaxMutatingRequestsInFlight;
  c.MinRequestTimeout = MinRequestTimeout;
  c.MaxLongRunningRequestsPerUser = MaxLongRunningRequestsPerUser;
  c.MaxHeldAnswerMB = MaxHeldAnswerMB;
  c.MaxHeldAnswerMBPerUser = MaxHeldAnswerMBPerUser;
  c.WriteTimeout = WriteTimeout;
  // Copied as text, so an address filled in by DefaultAdvertiseAddress after this call would not
  // reach the Config.
  c.PublicAddress = AdvertiseAddress;
}

base::Status ServerRunOptions::DefaultAdvertiseAddress(const SecureServingOptions* secure) {
  // Without secure options there is no bind address to derive from, so the field is left as it is,
  // before any parsing.
  if (secure == nullptr) return base::OkStatus();
  auto ip = net::ParseIP(AdvertiseAddress);
  // The field holds an IP address or nothing: a text that is neither is a
  // mistake to tell, not an absent address to choose in its place.
  if (!ip && !AdvertiseAddress.empty()) {
    return base::InvalidArgument(fmt::format("advertise address: invalid IP address: {}", AdvertiseAddress));
  }
  if (ip && !ip->is_unspecified()) return base::OkStatus();
  // This also checks the bind address, so a malformed one surfaces here, wrapped in the
  // Unavailable error below.
  auto chosen = secure->DefaultExternalAddress();
  if (!chosen.ok()) {
    return base::Unavailable(fmt::format(
        "Unable to find suitable network address.error='{}'. Try to set the AdvertiseAddress directly or provide a "
        "valid BindAddress to fix this.",
        chosen.status().message()));
  }
  AdvertiseAddress = chosen->to_string();
  return base::OkStatus();
}

FeatureOptions NewFeatureOptions() {
  Config defaults;
  // Filled by position with three bools, so reordering the struct's fields would still compile but
  // swap the switches.
  return {defaults.EnableProfiling, defaults.EnableContentionProfiling, defaults.EnableSwaggerUI};
}

void FeatureOptions::AddFlags(util::flag::FlagSet& fs) {
  fs.Bool(&EnableProfiling, "profiling", "Enable profiling via web interface host:port/debug/pprof/");
  fs.Bool(&EnableContentionProfiling, "contention-profiling",
          "Enable lock contention profiling, if profiling is enabled");
  fs.Bool(&EnableSwaggerUI, "enable-swagger-ui", "Enables swagger ui on the apiserver at /swagger-ui");
}

// Each switch is copied on its own. Contention profiling on with profiling off reaches the Config
// as exactly that pair; the dependency named in the flag's help is not applied here.
void FeatureOptions::ApplyTo(Config& c) const {
  c.EnableProfiling = EnableProfiling;
  c.EnableContentionProfiling = EnableContentionProfiling;
  c.EnableSwaggerUI = EnableSwaggerUI;
}

void RequestHeaderAuthenticationOptions::AddFlags(util::flag::FlagSet& fs) {
  fs.StringSlice(&UsernameHeaders, "requestheader-username-headers",
                 "List of request headers to inspect for usernames. X-Remote-User is common.");
  fs.StringSlice(&GroupHeaders, "requestheader-group-headers",
                 "List of request headers to inspect for groups. X-Remote-Group is suggested.");
  fs.StringSlice(&ExtraHeaderPrefixes, "requestheader-extra-headers-prefix",
                 "List of request header prefixes to inspect. X-Remote-Extra- is suggested.");
  fs.String(&ClientCAFile, "requestheader-client-ca-file",
            "Root certificate bundle to use to verify client certificates on incoming requests before trusting "
            "usernames in headers specified by --requestheader-username-headers");
  fs.StringSlice(&AllowedNames, "requestheader-allowed-names",
                 "List of client certificate common names to allow to provide usernames in headers specified by "
                 "--requestheader-username-headers. If empty, any client certificate validated by the authorities "
                 "in --requestheader-client-ca-file is allowed.");
}

std::optional<RequestHeaderAuthenticationOptions::Config>
RequestHeaderAuthenticationOptions::ToAuthenticationRequestHeaderConfig() const {
  // The CA file alone decides whether header authentication is configured: username headers given
  // without it still yield no settings.
  if (ClientCAFile.empty()) return std::nullopt;
  // Filled by position, and several neighbours share a type, so the order must follow the nested
  // Config. Its ClientCA receives the file's path, not its contents.
  return Config{UsernameHeaders, GroupHeaders, ExtraHeaderPrefixes, ClientCAFile, AllowedNames};
}

void ClientCertAuthenticationOptions::AddFlags(util::flag::FlagSet& fs) {
  fs.String(&ClientCA, "client-ca-file",
            "If set, any request presenting a client certificate signed by one of the authorities in the "
            "client-ca-file is authenticated with an identity corresponding to the CommonName of the client "
            "certificate.");
}

}  // namespace unicorv::server::server::options
