/*
 * Reads secrets and storage classes through the API client, turning an API error into a status.
 * The lookups that take a client check it for null before any call, while NodeOrAPISecrets asks
 * the node first and needs the client only when that fails.
 */
#include "pkg/volume/util/api_lookup.h"

#include <fmt/format.h>

namespace unicorv::pkg::volume::util {

namespace {

std::map<std::string, std::string> Entries(const v1::Secret& secret) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : secret.Data) out[k] = v.data;
  return out;
}

}  // namespace

base::Result<std::map<std::string, std::string>> GetSecretForPod(
    const v1::Pod& pod, const std::string& name, const std::shared_ptr<client::corvane::Clientset>& client) {
  if (!client) return base::FailedPrecondition("Cannot get corv client");
  auto [secret, err] = client->CoreV1()->Secrets(pod.ObjectMeta.Namespace).Get(name, {});
  if (!err.IsNull()) return err.ToStatus();
  return Entries(secret);
}

VolumeHost::SecretFunc NodeOrAPISecrets(const VolumeHost& host) {
  // Both are fetched once, here, so the function keeps the client alive and does not notice if the
  // host later gets another.
  return [node = host.GetSecretFunc(), client = host.GetCorvClient()](
             const std::string& ns, const std::string& name) -> base::Result<v1::Secret> {
    // A host without a secret function counts as a failed read, so the client is still tried.
    auto kept = node ? node(ns, name) : base::Result<v1::Secret>(base::FailedPrecondition("Cannot get corv client"));
    // Any node error leads to the API, not only a missing secret. Without a client the node's own
    // error is returned.
    if (kept.ok() || !client) return kept;
    auto [secret, err] = client->CoreV1()->Secrets(ns).Get(name, {});
    if (!err.IsNull()) return err.ToStatus();
    return secret;
  };
}

base::Result<std::map<std::string, std::string>> GetSecretForPV(const std::string& ns, const std::string& name,
                                                                 const std::string& type,
                                                                 const std::shared_ptr<client::corvane::Clientset>& client) {
  if (!client) return base::FailedPrecondition("Cannot get corv client");
  auto [secret, err] = client->CoreV1()->Secrets(ns).Get(name, {});
  if (!err.IsNull()) return err.ToStatus();
  // Checked after the read, so a secret that does not exist gives the API's error and not this
  // one.
  if (secret.Type != type) return base::InvalidArgument(fmt::format("Cannot get secret of type {}", type));
  return Entries(secret);
}

std::string GetPersistentVolumeClass(const v1::PersistentVolume& pv) {
  const auto& ann = pv.ObjectMeta.Annotations;
  // An annotation that is present but empty still wins, so GetClassForVolume then reports no class
  // even if the spec names one.
  if (auto it = ann.find("volume.beta.corvane.internal/storage-class"); it != ann.end()) return it->second;
  return pv.Spec.StorageClassName;
}

base::Result<pkg::apis::storage::StorageClass> GetClassForVolume(
    const std::shared_ptr<client::corvane::Clientset>& client, const v1::PersistentVolume& pv) {
  if (!client) return base::FailedPrecondition("Cannot get corv client");
  std::string name = GetPersistentVolumeClass(pv);
  // Stops here so that the API is not asked for a class with an empty name.
  if (name.empty()) return base::InvalidArgument("Volume has no storage class");
  auto [cls, err] = client->StorageV1()->StorageClasses().Get(name, {});
  if (!err.IsNull()) return err.ToStatus();
  return cls;
}

}  // namespace unicorv::pkg::volume::util
