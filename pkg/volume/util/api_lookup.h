// Objects the volume plug-ins read through the API client: a secret in a
// pod's namespace, a typed secret of a persistent volume's storage and a
// volume's storage class.
//
// Thread safety: none keeps state.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/status.h"
#include "client/corvane/clientset.h"
#include "pkg/apis/storage/types.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::util {

// The entries, as text, of the secret `name` in the pod's namespace, of any
// type ("Cannot get corv client" without a client).
base::Result<std::map<std::string, std::string>> GetSecretForPod(
    const v1::Pod& pod, const std::string& name, const std::shared_ptr<client::corvane::Clientset>& client);

// Secrets by namespace and name for a node's plug-ins: the node's own copy
// when it keeps one (it keeps only the secrets its pods name, while they are
// there), else read through the host's API client, since a persistent
// volume's secret is named by no pod and a volume may be torn down after its
// pod has gone.
VolumeHost::SecretFunc NodeOrAPISecrets(const VolumeHost& host);

// The secret's entries as text; its type must be `type` ("Cannot get
// secret of type <type>" otherwise).
base::Result<std::map<std::string, std::string>> GetSecretForPV(const std::string& ns, const std::string& name,
                                                                 const std::string& type,
                                                                 const std::shared_ptr<client::corvane::Clientset>& client);

// The volume's class name: the beta annotation, else its class name.
std::string GetPersistentVolumeClass(const v1::PersistentVolume& pv);
// The class itself ("Volume has no storage class" without a name).
base::Result<pkg::apis::storage::StorageClass> GetClassForVolume(
    const std::shared_ptr<client::corvane::Clientset>& client, const v1::PersistentVolume& pv);

}  // namespace unicorv::pkg::volume::util
