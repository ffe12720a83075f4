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

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

}  // namespace

std::shared_ptr<API> NewClientsetAPI(std::shared_ptr<client::corvane::Clientset> cs) {
  return std::make_shared<ClientsetAPI>(std::move(cs));
}

}  // namespace unicorv::pkg::unicorv::provisioner
