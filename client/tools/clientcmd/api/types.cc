#include "client/tools/clientcmd/api/types.h"

namespace unicorv::client::tools::clientcmd::api {
namespace {

template <typename T>
bool SameEntries(const std::map<std::string, std::shared_ptr<T>>& a,
                 const std::map<std::string, std::shared_ptr<T>>& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first) return false;
    if (ia->second == ib->second) continue;
    if (!ia->second || !ib->second || !(*ia->second == *ib->second)) return false;
  }
  return true;
}

template <typename T>
void CopyEntries(std::map<std::string, std::shared_ptr<T>>& m) {
  for (auto& [name, entry] : m) {
    if (entry) entry = std::make_shared<T>(*entry);
  }
}

void Take(std::string& dst, const std::string& src) {
  if (!src.empty()) dst = src;
}
void Take(bool& dst, bool src) {
  if (src) dst = true;
}
template <typename T>
void Take(std::vector<T>& dst, const std::vector<T>& src) {
  if (!src.empty()) dst = src;
}
template <typename V>
void Merge(std::map<std::string, V>& dst, const std::map<std::string, V>& src) {
  for (const auto& [k, v] : src) dst.emplace(k, v);
}

}  // namespace

bool AuthInfo::operator==(const AuthInfo& o) const {
  bool same_provider = AuthProvider == o.AuthProvider ||
                       (AuthProvider && o.AuthProvider && *AuthProvider == *o.AuthProvider);
  return same_provider && LocationOfOrigin == o.LocationOfOrigin && ClientCertificate == o.ClientCertificate &&
         ClientCertificateData == o.ClientCertificateData && ClientKey == o.ClientKey &&
         ClientKeyData == o.ClientKeyData && Token == o.Token && TokenFile == o.TokenFile &&
         Impersonate == o.Impersonate && ImpersonateGroups == o.ImpersonateGroups &&
         ImpersonateUserExtra == o.ImpersonateUserExtra && Username == o.Username && Password == o.Password &&
         Extensions == o.Extensions;
}

bool Config::operator==(const Config& o) const {
  return Kind == o.Kind && APIVersion == o.APIVersion && Preferences == o.Preferences &&
         SameEntries(Clusters, o.Clusters) && SameEntries(AuthInfos, o.AuthInfos) &&
         SameEntries(Contexts, o.Contexts) && CurrentContext == o.CurrentContext && Extensions == o.Extensions;
}

void Config::SetGroupVersionKind(const std::string& group, const std::string& version, const std::string& kind) {
  if (group.empty() && version.empty()) {
    APIVersion.clear();
  } else if (group.empty()) {
    APIVersion = version;
  } else {
    APIVersion = group + "/" + version;
  }
  Kind = kind;
}

Config NewConfig() { return Config{}; }

Config DeepCopy(const Config& c) {
  Config out = c;
  CopyEntries(out.Clusters);
  CopyEntries(out.Contexts);
  CopyEntries(out.AuthInfos);
  for (auto& [name, user] : out.AuthInfos) {
    if (user && user->AuthProvider) user->AuthProvider = std::make_shared<AuthProviderConfig>(*user->AuthProvider);
  }
  return out;
}

void Overlay(Cluster& dst, const Cluster& src) {
  Take(dst.LocationOfOrigin, src.LocationOfOrigin);
  Take(dst.Server, src.Server);
  Take(dst.InsecureSkipTLSVerify, src.InsecureSkipTLSVerify);
  Take(dst.CertificateAuthority, src.CertificateAuthority);
  Take(dst.CertificateAuthorityData, src.CertificateAuthorityData);
  Merge(dst.Extensions, src.Extensions);
}

void Overlay(AuthInfo& dst, const AuthInfo& src) {
  Take(dst.LocationOfOrigin, src.LocationOfOrigin);
  Take(dst.ClientCertificate, src.ClientCertificate);
  Take(dst.ClientCertificateData, src.ClientCertificateData);
  Take(dst.ClientKey, src.ClientKey);
  Take(dst.ClientKeyData, src.ClientKeyData);
  Take(dst.Token, src.Token);
  Take(dst.TokenFile, src.TokenFile);
  Take(dst.Impersonate, src.Impersonate);
  Take(dst.ImpersonateGroups, src.ImpersonateGroups);
  Merge(dst.ImpersonateUserExtra, src.ImpersonateUserExtra);
  Take(dst.Username, src.Username);
  Take(dst.Password, src.Password);
  if (src.AuthProvider) {
    if (!dst.AuthProvider) {
      dst.AuthProvider = src.AuthProvider;
    } else if (dst.AuthProvider != src.AuthProvider) {
      Take(dst.AuthProvider->Name, src.AuthProvider->Name);
      Merge(dst.AuthProvider->Config, src.AuthProvider->Config);
    }
  }
  Merge(dst.Extensions, src.Extensions);
}

void Overlay(Context& dst, const Context& src) {
  Take(dst.LocationOfOrigin, src.LocationOfOrigin);
  Take(dst.Cluster, src.Cluster);
  Take(dst.AuthInfo, src.AuthInfo);
  Take(dst.Namespace, src.Namespace);
  Merge(dst.Extensions, src.Extensions);
}

void Overlay(Preferences& dst, const Preferences& src) {
  Take(dst.Colors, src.Colors);
  Merge(dst.Extensions, src.Extensions);
}

void Overlay(Config& dst, const Config& src) {
  Take(dst.Kind, src.Kind);
  Take(dst.APIVersion, src.APIVersion);
  Overlay(dst.Preferences, src.Preferences);
  Merge(dst.Clusters, src.Clusters);
  Merge(dst.AuthInfos, src.AuthInfos);
  Merge(dst.Contexts, src.Contexts);
  Take(dst.CurrentContext, src.CurrentContext);
  Merge(dst.Extensions, src.Extensions);
}

}  // namespace unicorv::client::tools::clientcmd::api
