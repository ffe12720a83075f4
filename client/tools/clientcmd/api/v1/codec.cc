#include "client/tools/clientcmd/api/v1/codec.h"

#include <fmt/format.h>

#include "base/strings/quote.h"
#include "machinery/reflect/json.h"
#include "machinery/reflect/yaml.h"
#include "machinery/runtime/serializer/json/json.h"

namespace unicorv::client::tools::clientcmd::api::v1 {
namespace {

namespace runtime = machinery::runtime;

api::Extensions ExtensionsIn(const std::vector<NamedExtension>& list) {
  api::Extensions out;
  for (const auto& e : list) {
    const auto& raw = e.Extension.Raw;
    api::Extension ext;
    if (!raw.data.empty() && raw.data != "null") {
      runtime::Unknown u;
      u.Raw = raw;
      u.ContentType = "application/json";
      ext = std::move(u);
    }
    out[e.Name] = std::move(ext);
  }
  return out;
}

std::vector<NamedExtension> ExtensionsOut(const api::Extensions& m) {
  std::vector<NamedExtension> out;
  for (const auto& [name, ext] : m) {
    NamedExtension e{.Name = name};
    if (ext) e.Extension.Raw = ext->Raw;
    out.push_back(std::move(e));
  }
  return out;
}

std::string BytesIn(const Bytes& b) { return b.data; }
Bytes BytesOut(const std::string& s) { return s.empty() ? Bytes() : Bytes(s); }

}  // namespace

api::Config ToInternal(const Config& in) {
  api::Config out = api::NewConfig();
  out.CurrentContext = in.CurrentContext;
  out.Preferences.Colors = in.Preferences.Colors;
  out.Preferences.Extensions = ExtensionsIn(in.Preferences.Extensions);
  for (const auto& nc : in.Clusters) {
    auto c = std::make_shared<api::Cluster>();
    c->Server = nc.Cluster.Server;
    c->InsecureSkipTLSVerify = nc.Cluster.InsecureSkipTLSVerify;
    c->CertificateAuthority = nc.Cluster.CertificateAuthority;
    c->CertificateAuthorityData = BytesIn(nc.Cluster.CertificateAuthorityData);
    c->Extensions = ExtensionsIn(nc.Cluster.Extensions);
    out.Clusters[nc.Name] = std::move(c);
  }
  for (const auto& nu : in.AuthInfos) {
    const AuthInfo& a = nu.AuthInfo;
    auto u = std::make_shared<api::AuthInfo>();
    u->ClientCertificate = a.ClientCertificate;
    u->ClientCertificateData = BytesIn(a.ClientCertificateData);
    u->ClientKey = a.ClientKey;
    u->ClientKeyData = BytesIn(a.ClientKeyData);
    u->Token = a.Token;
    u->TokenFile = a.TokenFile;
    u->Impersonate = a.Impersonate;
    u->ImpersonateGroups = a.ImpersonateGroups;
    u->ImpersonateUserExtra = a.ImpersonateUserExtra;
    u->Username = a.Username;
    u->Password = a.Password;
    if (a.AuthProvider) {
      u->AuthProvider = std::make_shared<api::AuthProviderConfig>();
      u->AuthProvider->Name = a.AuthProvider->Name;
      if (a.AuthProvider->Config) u->AuthProvider->Config = *a.AuthProvider->Config;
    }
    u->Extensions = ExtensionsIn(a.Extensions);
    out.AuthInfos[nu.Name] = std::move(u);
  }
  for (const auto& nx : in.Contexts) {
    auto x = std::make_shared<api::Context>();
    x->Cluster = nx.Context.Cluster;
    x->AuthInfo = nx.Context.AuthInfo;
    x->Namespace = nx.Context.Namespace;
    x->Extensions = ExtensionsIn(nx.Context.Extensions);
    out.Contexts[nx.Name] = std::move(x);
  }
  out.Extensions = ExtensionsIn(in.Extensions);
  return out;
}

Config FromInternal(const api::Config& in) {
  Config out;
  out.CurrentContext = in.CurrentContext;
  out.Preferences.Colors = in.Preferences.Colors;
  out.Preferences.Extensions = ExtensionsOut(in.Preferences.Extensions);
  // The tables are ordered maps, so every list comes out sorted by name.
  for (const auto& [name, c] : in.Clusters) {
    if (!c) continue;
    out.Clusters.push_back({name, Cluster{.Server = c->Server,
                                          .InsecureSkipTLSVerify = c->InsecureSkipTLSVerify,
                                          .CertificateAuthority = c->CertificateAuthority,
                                          .CertificateAuthorityData = BytesOut(c->CertificateAuthorityData),
                                          .Extensions = ExtensionsOut(c->Extensions)}});
  }
  for (const auto& [name, u] : in.AuthInfos) {
    if (!u) continue;
    AuthInfo a{.ClientCertificate = u->ClientCertificate,
               .ClientCertificateData = BytesOut(u->ClientCertificateData),
               .ClientKey = u->ClientKey,
               .ClientKeyData = BytesOut(u->ClientKeyData),
               .Token = u->Token,
               .TokenFile = u->TokenFile,
               .Impersonate = u->Impersonate,
               .ImpersonateGroups = u->ImpersonateGroups,
               .ImpersonateUserExtra = u->ImpersonateUserExtra,
               .Username = u->Username,
               .Password = u->Password,
               .Extensions = ExtensionsOut(u->Extensions)};
    if (u->AuthProvider) {
      AuthProviderConfig p{.Name = u->AuthProvider->Name};
      if (!u->AuthProvider->Config.empty()) p.Config = u->AuthProvider->Config;
      a.AuthProvider = std::move(p);
    }
    out.AuthInfos.push_back({name, std::move(a)});
  }
  for (const auto& [name, x] : in.Contexts) {
    if (!x) continue;
    out.Contexts.push_back({name, Context{.Cluster = x->Cluster,
                                          .AuthInfo = x->AuthInfo,
                                          .Namespace = x->Namespace,
                                          .Extensions = ExtensionsOut(x->Extensions)}});
  }
  out.Extensions = ExtensionsOut(in.Extensions);
  return out;
}

base::Status Decode(std::string_view data, api::Config* out) {
  std::string json;
  UNICORV_RETURN_IF_ERROR(machinery::reflect::YamlToJson(data, &json));
  Config file;
  UNICORV_RETURN_IF_ERROR(machinery::reflect::FromJson(json, &file));
  std::string version = file.APIVersion.empty() ? kVersion : file.APIVersion;
  std::string kind = file.Kind.empty() ? kKind : file.Kind;
  if (version != kVersion || kind != kKind) {
    // The scheme's refusal, quoted as it quotes: the texts come from the file.
    return base::InvalidArgument(fmt::format("no kind {} is registered for version {}", base::strings::Quote(kind),
                                             base::strings::Quote(version)));
  }
  *out = ToInternal(file);
  return base::OkStatus();
}

base::Result<std::string> Encode(const api::Config& config) {
  Config file = FromInternal(config);
  file.APIVersion = kVersion;
  file.Kind = kKind;
  UNICORV_ASSIGN_OR_RETURN(std::string json, machinery::reflect::ToJson(file));
  return machinery::runtime::serializer::json::JSONToYAML(json);
}

}  // namespace unicorv::client::tools::clientcmd::api::v1
