// The storage account's credentials in cluster secrets.
#include <fmt/format.h>

#include "machinery/api/errors/errors.h"
#include "pkg/volume/azure_file/azure_file.h"

namespace unicorv::pkg::volume::azure_file {

// Returns the account name first and the key second, both guaranteed not to be empty. Any failure
// to read the secret is reported as NotFound, whatever its cause.
base::Result<std::pair<std::string, std::string>> GetAzureCredentials(VolumeHost* host, const std::string& ns,
                                                                      const std::string& secret) {
  auto client = host ? host->GetCorvClient() : nullptr;
  if (!client) return base::FailedPrecondition("Cannot get corv client");
  auto [s, err] = client->CoreV1()->Secrets(ns).Get(secret, {});
  if (!err.IsNull()) return base::NotFound(fmt::format("Couldn't get secret {}/{}", ns, secret));
  std::string name, key;
  // A missing entry leaves its string empty, so the one check below covers both absent and empty
  // values.
  if (auto it = s.Data.find("azurestorageaccountname"); it != s.Data.end()) name = it->second.data;
  if (auto it = s.Data.find("azurestorageaccountkey"); it != s.Data.end()) key = it->second.data;
  if (name.empty() || key.empty()) {
    return base::InvalidArgument(
        fmt::format("Invalid {}/{}, couldn't extract azurestorageaccountname or azurestorageaccountkey", ns, secret));
  }
  return std::make_pair(name, key);
}

// Returns the secret's name for the volume's source to refer to. For account "west1" that is
// "azure-storage-account-west1-secret".
base::Result<std::string> SetAzureCredentials(VolumeHost* host, const std::string& ns, const std::string& account,
                                              const std::string& key) {
  auto client = host ? host->GetCorvClient() : nullptr;
  if (!client) return base::FailedPrecondition("Cannot get corv client");
  v1::Secret s;
  s.ObjectMeta.Namespace = ns;
  s.ObjectMeta.Name = "azure-storage-account-" + account + "-secret";
  s.Type = "Opaque";
  s.Data["azurestorageaccountname"].data = account;
  s.Data["azurestorageaccountkey"].data = key;
  auto [_, err] = client->CoreV1()->Secrets(ns).Create(s);
  // An existing secret counts as success and is not updated, so repeated calls for one account are
  // harmless but a different key passed later is not stored.
  if (!err.IsNull() && !machinery::api::errors::IsAlreadyExists(err)) {
    return base::Internal(fmt::format("Couldn't create secret {}", err.Text()));
  }
  return s.ObjectMeta.Name;
}

}  // namespace unicorv::pkg::volume::azure_file
