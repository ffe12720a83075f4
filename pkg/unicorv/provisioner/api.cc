/*
 * Puts the provision controller's API calls onto a real clientset. Most calls pass straight
 * through to the core v1 client and hand back its result and error unchanged. The two watches do
 * more: they build field selectors that narrow a namespace's stream to one claim, or to one
 * claim's events, and choose the version the stream starts from.
 */
#include "pkg/unicorv/provisioner/api.h"

namespace unicorv::pkg::unicorv::provisioner {

namespace {

class ClientsetAPI final : public API {
 public:
  explicit ClientsetAPI(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  std::pair<v1::PersistentVolumeClaim, Error> GetClaim(const std::string& ns, const std::string& name) override {
    return cs_->CoreV1()->PersistentVolumeClaims(ns).Get(name, {});
  }
  std::pair<v1::PersistentVolumeClaim, Error> UpdateClaim(const v1::PersistentVolumeClaim& claim) override {
    return cs_->CoreV1()->PersistentVolumeClaims(claim.ObjectMeta.Namespace).Update(claim);
  }
  std::pair<v1::PersistentVolume, Error> GetVolume(const std::string& name) override {
    return cs_->CoreV1()->PersistentVolumes().Get(name, {});
  }
  std::pair<v1::PersistentVolume, Error> CreateVolume(const v1::PersistentVolume& volume) override {
    return cs_->CoreV1()->PersistentVolumes().Create(volume);
  }
  Error DeleteVolume(const std::string& name) override { return cs_->CoreV1()->PersistentVolumes().Delete(name, nullptr); }
  std::pair<std::shared_ptr<machinery::watch::Interface>, Error> WatchClaim(
      const v1::PersistentVolumeClaim& claim) override {
    machinery::apis::meta::v1::ListOptions o;
    // Watching from the version the caller holds leaves no gap between its copy of the claim and
    // the first change delivered.
    o.FieldSelector = "metadata.name=" + claim.ObjectMeta.Name;
    o.ResourceVersion = claim.ObjectMeta.ResourceVersion;
    return cs_->CoreV1()->PersistentVolumeClaims(claim.ObjectMeta.Namespace).Watch(std::move(o));
  }
  std::pair<std::shared_ptr<machinery::watch::Interface>, Error> WatchClaimEvents(
      const v1::PersistentVolumeClaim& claim, const std::string& type, const std::string& reason) override {
    auto events = cs_->CoreV1()->Events(claim.ObjectMeta.Namespace);
    machinery::apis::meta::v1::ListOptions o;
    // The UID term keeps out events of an earlier claim that had the same name; type and reason
    // are appended as two more comma-joined terms.
    o.FieldSelector = events
                          .GetFieldSelector(claim.ObjectMeta.Name, claim.ObjectMeta.Namespace,
                                            std::string("PersistentVolumeClaim"), claim.ObjectMeta.UID)
                          .String() +
                      ",type=" + type + ",reason=" + reason;
    // The same options serve the list and then the watch, so both use one selector. With events at
    // versions 5 and 7 listed, the watch starts from 7; with none listed the version stays empty.
    auto [listed, err] = events.List(o);
    if (err) return {nullptr, err};
    // Only what is recorded from now on.
    o.ResourceVersion = listed.Items.empty() ? "" : listed.Items.back().ObjectMeta.ResourceVersion;
    return events.Watch(std::move(o));
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

}  // namespace

std::shared_ptr<API> NewClientsetAPI(std::shared_ptr<client::corvane::Clientset> cs) {
  return std::make_shared<ClientsetAPI>(std::move(cs));
}

}  // namespace unicorv::pkg::unicorv::provisioner
