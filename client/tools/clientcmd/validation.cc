/*
 * Checks one cluster and one user record and turns what is wrong into a single status. Apart from
 * the unset cluster, the two Validate functions collect their findings instead of stopping at the
 * first, and an empty list means no complaint. NewErrConfigurationInvalid folds such a list into
 * one error, keeping "no configuration" as a kind of its own, which IsEmptyConfig recognises.
 */
#include "client/tools/clientcmd/validation.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/strings/quote.h"
#include "base/strings/text.h"

namespace unicorv::client::tools::clientcmd {
namespace {

// Opened only to prove it is readable.
base::Status Readable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoStatus(errno, "open " + path);
  ::close(fd);
  return base::OkStatus();
}

base::Status Finding(std::string text) { return base::InvalidArgument(std::move(text)); }

}  // namespace

base::Status NewErrConfigurationInvalid(const std::vector<base::Status>& errors) {
  if (errors.empty()) return base::OkStatus();
  // Only a lone "nothing provided" counts as empty. Next to any other finding it becomes part of
  // the general error, which is a different kind.
  if (errors.size() == 1 && base::Is(errors[0], kErrNoConfigurationProvided)) {
    return base::Status(kErrEmptyConfig);
  }
  std::string text;
  if (errors.size() == 1) {
    text = errors[0].message();
  } else {
    std::vector<std::string> parts;
    for (const auto& e : errors) parts.push_back(e.message());
    text = "[" + base::strings::Join(parts, ", ") + "]";
  }
  return base::Status(kErrConfigurationInvalid, "invalid configuration: " + text);
}

bool IsEmptyConfig(const base::Status& s) {
  // Accepts the bare finding as well as its wrapped form, so a caller can ask before or after
  // NewErrConfigurationInvalid.
  return base::Is(s, kErrEmptyConfig) || base::Is(s, kErrNoConfigurationProvided);
}

base::Status ErrContextNotFound(const std::string& name) {
  return Finding("context was not found for specified context: " + name);
}

std::vector<base::Status> ValidateClusterInfo(const std::string& name, const api::Cluster& cluster,
                                              bool empty_means_unset) {
  // Returned alone and with its own kind, so that a caller can tell an untouched cluster from a
  // faulty one. Without the flag the same empty record gets a plain finding instead: with an empty
  // name, "default cluster has no server defined".
  if (empty_means_unset && cluster == api::Cluster{}) return {base::Status(kErrClusterWithoutServer)};
  std::vector<base::Status> out;
  if (cluster.Server.empty()) {
    out.push_back(Finding(name.empty() ? "default cluster has no server defined"
                                       : "no server found for cluster " + base::strings::Quote(name)));
  }
  if (!cluster.CertificateAuthority.empty() && !cluster.CertificateAuthorityData.empty()) {
    out.push_back(Finding(fmt::format(
        "certificate-authority-data and certificate-authority are both specified for {}. "
        "certificate-authority-data will override.",
        name)));
  }
  // The file is opened even when inline data is given as well, so an unreadable file next to such
  // data yields two findings.
  if (!cluster.CertificateAuthority.empty()) {
    base::Status s = Readable(cluster.CertificateAuthority);
    if (!s.ok()) {
      out.push_back(Finding(fmt::format("unable to read certificate-authority {} for {} due to {}",
                                        cluster.CertificateAuthority, name, s.message())));
    }
  }
  return out;
}

std::vector<base::Status> ValidateAuthInfo(const std::string& name, const api::AuthInfo& user) {
  std::vector<base::Status> out;
  std::vector<std::string> methods;
  if (!user.Token.empty()) methods.push_back("token");
  // Either half of the username and password pair counts. A token plus a username thus makes two
  // methods, reported as "found [token basicAuth]".
  if (!user.Username.empty() || !user.Password.empty()) methods.push_back("basicAuth");

  // A client certificate is not added to the methods, so it may accompany a token. The key fields
  // are examined only when a certificate is given, as a path or as data.
  if (!user.ClientCertificate.empty() || !user.ClientCertificateData.empty()) {
    if (!user.ClientCertificate.empty() && !user.ClientCertificateData.empty()) {
      out.push_back(Finding(
          fmt::format("client-cert-data and client-cert are both specified for {}. client-cert-data will override.",
                      name)));
    }
    if (!user.ClientKey.empty() && !user.ClientKeyData.empty()) {
      out.push_back(Finding(fmt::format(
          "client-key-data and client-key are both specified for {}; client-key-data will override", name)));
    }
    if (user.ClientKey.empty() && user.ClientKeyData.empty()) {
      out.push_back(Finding(fmt::format(
          "client-key-data or client-key must be specified for {} to use the clientCert authentication method.",
          name)));
    }
    if (!user.ClientCertificate.empty()) {
      base::Status s = Readable(user.ClientCertificate);
      if (!s.ok()) {
        out.push_back(Finding(
            fmt::format("unable to read client-cert {} for {} due to {}", user.ClientCertificate, name, s.message())));
      }
    }
    if (!user.ClientKey.empty()) {
      base::Status s = Readable(user.ClientKey);
      if (!s.ok()) {
        out.push_back(
            Finding(fmt::format("unable to read client-key {} for {} due to {}", user.ClientKey, name, s.message())));
      }
    }
  }
  if (methods.size() > 1) {
    out.push_back(Finding(fmt::format("more than one authentication method found for {}; found [{}], only one is allowed",
                                      name, base::strings::Join(methods, " "))));
  }
  // Groups and extras only qualify an impersonated user, so they are reported without one; a user
  // without them is fine.
  if ((!user.ImpersonateGroups.empty() || !user.ImpersonateUserExtra.empty()) && user.Impersonate.empty()) {
    out.push_back(
        Finding(fmt::format("requesting groups or user-extra for {} without impersonating a user", name)));
  }
  return out;
}

}  // namespace unicorv::client::tools::clientcmd
