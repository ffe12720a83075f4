// The client configuration in memory: named clusters, users and contexts,
// the current context, preferences and opaque extensions.
//
// Entries are held by reference: a loaded file, a merged result and a
// resolved entry may share one record, and a change through one holder is
// seen by all. Equality (for write-back and validation) is by value.
//
// Thread safety: plain values; no lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "machinery/runtime/schema/group_version.h"
#include "machinery/runtime/types.h"

namespace unicorv::client::tools::clientcmd::api {

// An opaque extension: the raw JSON it was read from, or absent for null.
using Extension = std::optional<machinery::runtime::Unknown>;
using Extensions = std::map<std::string, Extension>;

struct Preferences {
  bool Colors = false;
  api::Extensions Extensions;
  bool operator==(const Preferences&) const = default;
};

struct Cluster {
  std::string LocationOfOrigin;  // never written into a document
  std::string Server;
  bool InsecureSkipTLSVerify = false;
  std::string CertificateAuthority;
  std::string CertificateAuthorityData;  // PEM bytes
  api::Extensions Extensions;
  bool operator==(const Cluster&) const = default;
};

struct AuthProviderConfig {
  std::string Name;
  std::map<std::string, std::string> Config;
  bool operator==(const AuthProviderConfig&) const = default;
};

struct AuthInfo {
  std::string LocationOfOrigin;
  std::string ClientCertificate;
  std::string ClientCertificateData;
  std::string ClientKey;
  std::string ClientKeyData;
  std::string Token;
  std::string TokenFile;
  std::string Impersonate;
  std::vector<std::string> ImpersonateGroups;
  std::map<std::string, std::vector<std::string>> ImpersonateUserExtra;
  std::string Username;
  std::string Password;
  std::shared_ptr<AuthProviderConfig> AuthProvider;
  api::Extensions Extensions;
  bool operator==(const AuthInfo& o) const;
};

struct Context {
  std::string LocationOfOrigin;
  std::string Cluster;
  std::string AuthInfo;
  std::string Namespace;
  api::Extensions Extensions;
  bool operator==(const Context&) const = default;
};

struct Config {
  std::string Kind;
  std::string APIVersion;
  api::Preferences Preferences;
  std::map<std::string, std::shared_ptr<Cluster>> Clusters;
  std::map<std::string, std::shared_ptr<AuthInfo>> AuthInfos;
  std::map<std::string, std::shared_ptr<Context>> Contexts;
  std::string CurrentContext;
  api::Extensions Extensions;
  bool operator==(const Config& o) const;  // deep: entries by value

  // apiVersion from group and version: "" when both are empty, the version
  // alone for the empty group, else "group/version".
  void SetGroupVersionKind(const std::string& group, const std::string& version, const std::string& kind);
  // The kind back from apiVersion and Kind; an apiVersion that does not
  // parse gives the kind alone.
  machinery::runtime::schema::GroupVersionKind GroupVersionKind() const {
    return machinery::runtime::schema::FromAPIVersionAndKind(APIVersion, Kind);
  }
};

Config NewConfig();

// A copy whose entries are copies too (a shallow copy shares them).
Config DeepCopy(const Config& c);

// Merging by overlay: `dst` takes every non-empty value of `src` (a text,
// list or table of length at least one, a flag that is on); a table gains
// the keys it lacks, holding the source's very entry; references are
// overlaid recursively, or shared when `dst` has none. Never clears a value.
void Overlay(Cluster& dst, const Cluster& src);
void Overlay(AuthInfo& dst, const AuthInfo& src);
void Overlay(Context& dst, const Context& src);
void Overlay(Preferences& dst, const Preferences& src);
void Overlay(Config& dst, const Config& src);

}  // namespace unicorv::client::tools::clientcmd::api
