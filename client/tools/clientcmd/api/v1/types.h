// The file form of the client configuration (apiVersion "v1", kind
// "Config"): the in-memory tables become lists of named elements, written in
// the sorted order of their names. Field tables here give the JSON keys, so
// the generic codecs read and write the file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "machinery/reflect/type.h"
#include "machinery/runtime/schema/group_version.h"
#include "machinery/runtime/types.h"

namespace unicorv::client::tools::clientcmd::api::v1 {

using machinery::reflect::Bytes;
using machinery::runtime::RawExtension;

struct NamedExtension {
  std::string Name;
  RawExtension Extension;
  bool operator==(const NamedExtension&) const = default;
};
UNICORV_DECLARE_RECORD(NamedExtension);

struct Preferences {
  bool Colors = false;
  std::vector<NamedExtension> Extensions;
  bool operator==(const Preferences&) const = default;
};
UNICORV_DECLARE_RECORD(Preferences);

struct Cluster {
  std::string Server;
  bool InsecureSkipTLSVerify = false;
  std::string CertificateAuthority;
  v1::Bytes CertificateAuthorityData;
  std::vector<NamedExtension> Extensions;
  bool operator==(const Cluster&) const = default;
};
UNICORV_DECLARE_RECORD(Cluster);

struct AuthProviderConfig {
  std::string Name;
  // Absent settings are written as null.
  std::optional<std::map<std::string, std::string>> Config;
  bool operator==(const AuthProviderConfig&) const = default;
};
UNICORV_DECLARE_RECORD(AuthProviderConfig);

struct AuthInfo {
  std::string ClientCertificate;
  v1::Bytes ClientCertificateData;
  std::string ClientKey;
  v1::Bytes ClientKeyData;
  std::string Token;
  std::string TokenFile;
  std::string Impersonate;
  std::vector<std::string> ImpersonateGroups;
  std::map<std::string, std::vector<std::string>> ImpersonateUserExtra;
  std::string Username;
  std::string Password;
  std::optional<v1::AuthProviderConfig> AuthProvider;
  std::vector<NamedExtension> Extensions;
  bool operator==(const AuthInfo&) const = default;
};
UNICORV_DECLARE_RECORD(AuthInfo);

struct Context {
  std::string Cluster;
  std::string AuthInfo;
  std::string Namespace;
  std::vector<NamedExtension> Extensions;
  bool operator==(const Context&) const = default;
};
UNICORV_DECLARE_RECORD(Context);

struct NamedCluster {
  std::string Name;
  v1::Cluster Cluster;
  bool operator==(const NamedCluster&) const = default;
};
UNICORV_DECLARE_RECORD(NamedCluster);

struct NamedAuthInfo {
  std::string Name;
  v1::AuthInfo AuthInfo;
  bool operator==(const NamedAuthInfo&) const = default;
};
UNICORV_DECLARE_RECORD(NamedAuthInfo);

struct NamedContext {
  std::string Name;
  v1::Context Context;
  bool operator==(const NamedContext&) const = default;
};
UNICORV_DECLARE_RECORD(NamedContext);

struct Config {
  std::string Kind;
  std::string APIVersion;
  v1::Preferences Preferences;
  std::vector<NamedCluster> Clusters;
  std::vector<NamedAuthInfo> AuthInfos;
  std::vector<NamedContext> Contexts;
  std::string CurrentContext;
  std::vector<NamedExtension> Extensions;
  bool operator==(const Config&) const = default;

  // As on the in-memory form: apiVersion "" when group and version are both
  // empty, the version alone for the empty group, else "group/version".
  void SetGroupVersionKind(const std::string& group, const std::string& version, const std::string& kind) {
    APIVersion = group.empty() ? version : group + "/" + version;
    Kind = kind;
  }
  machinery::runtime::schema::GroupVersionKind GroupVersionKind() const {
    return machinery::runtime::schema::FromAPIVersionAndKind(APIVersion, Kind);
  }
};
UNICORV_DECLARE_RECORD(Config);

}  // namespace unicorv::client::tools::clientcmd::api::v1
