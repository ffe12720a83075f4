// The Azure file volume plug-in: Azure file shares mounted over SMB (the
// "cifs" file system) straight onto each pod's volume directory, with the
// storage account's name and key from a secret in the pod's namespace.
// The credentials reach the mount program in a file only the node's root
// can read (mode 0600, removed once mounted), never on its command line,
// and errors are given with the key masked. Claims of an "azure-file"
// class get new shares through the Azure provider; the account's key is
// stored in a secret of the claim's namespace.
#pragma once

#include <memory>
#include <string>

#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::azure_file {

inline constexpr char kPluginName[] = "corvane.internal/azure-file";

struct Settings {
  // The file service's domain: shares are "//<account>.<domain>/<share>".
  std::string file_domain = "file.core.windows.net";
};

std::shared_ptr<VolumePlugin> ProbeVolumePlugin(Settings settings = {});

// The secret's account name and key ("azurestorageaccountname",
// "azurestorageaccountkey"), and the secret written for a new share:
// "azure-storage-account-<account>-secret", an existing one kept as it is.
base::Result<std::pair<std::string, std::string>> GetAzureCredentials(VolumeHost* host, const std::string& ns,
                                                                      const std::string& secret);
base::Result<std::string> SetAzureCredentials(VolumeHost* host, const std::string& ns, const std::string& account,
                                              const std::string& key);

}  // namespace unicorv::pkg::volume::azure_file
