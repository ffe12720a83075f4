// Fake volume plug-ins for the executor, reconciler and volume manager
// tests: a plain one and an attachable one. Each supports the specs whose
// name starts with its prefix, counts what it was asked to do, and fails or
// holds an operation on request.
//
// Thread safety: counters and switches are atomic or under the plug-in's lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::testing {

class FakeVolumePlugin : public virtual VolumePlugin {
 public:
  FakeVolumePlugin(std::string name, std::string prefix) : name_(std::move(name)), prefix_(std::move(prefix)) {}

  bool CanSupport(const Spec& spec) const override { return spec.Name().rfind(prefix_, 0) == 0; }
  base::Result<Spec> ConstructVolumeSpec(const std::string& volume_name, const std::string&) const override;
  std::string GetPluginName() const override { return name_; }
  base::Result<std::string> GetVolumeName(const Spec& spec) const override { return spec.Name(); }
  base::Status Init(VolumeHost*) override { return base::OkStatus(); }
  base::Result<std::unique_ptr<Mounter>> NewMounter(const Spec& spec, std::shared_ptr<const v1::Pod> pod,
                                                    const VolumeOptions&) override;
  base::Result<std::unique_ptr<Unmounter>> NewUnmounter(const std::string& volume_name,
                                                        const std::string& pod_uid) override;
  bool RequiresRemount() const override { return requires_remount; }
  bool SupportsBulkVolumeVerification() const override { return bulk; }
  bool SupportsMountOption() const override { return mount_options; }

  // Switches, set before use.
  bool requires_remount = false, bulk = false, mount_options = false;
  bool no_path = false;  // mounters answer an empty path
  std::atomic<int> fail_setups{0};       // the next n SetUps fail
  std::atomic<bool> fail_new_mounter{false};
  std::atomic<bool> fail_teardown{false};
  std::atomic<int> churned_teardowns{0};  // the next n TearDowns meet a changing mount table
  std::atomic<bool> fail_can_mount{false};
  // While held, SetUp waits.
  void Hold();
  void Release();

  std::atomic<int> setups{0}, teardowns{0}, can_mounts{0};
  std::vector<std::optional<int64_t>> fs_groups() const;

 protected:
  friend class FakeMounter;
  void WaitWhileHeld();
  std::string name_, prefix_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<std::optional<int64_t>> fs_groups_;
};

class FakeAttachablePlugin final : public FakeVolumePlugin, public AttachableVolumePlugin {
 public:
  using FakeVolumePlugin::FakeVolumePlugin;
  base::Result<std::unique_ptr<Attacher>> NewAttacher() override;
  base::Result<std::unique_ptr<Detacher>> NewDetacher() override;
  base::Result<std::vector<std::string>> GetDeviceMountRefs(const std::string&) const override;

  std::atomic<bool> fail_attach{false}, fail_detach{false}, fail_new_attacher{false}, fail_wait{false};
  std::atomic<int> attaches{0}, detaches{0}, waits{0}, device_mounts{0}, device_unmounts{0}, verifies{0};
  // What GetDeviceMountRefs answers.
  std::vector<std::string> refs;
  // Spec names reported detached by VolumesAreAttached / BulkVerifyVolumes;
  // names in `unanswered` are left out of the answer.
  std::set<std::string> detached, unanswered;
  std::set<std::string> unanswered_nodes;  // bulk: nodes without an answer

  // The volume names Detach was given, in order.
  std::vector<std::string> DetachedNames() const {
    std::lock_guard<std::mutex> l(names_mu_);
    return detached_names_;
  }
  void RecordDetach(const std::string& name) {
    std::lock_guard<std::mutex> l(names_mu_);
    detached_names_.push_back(name);
  }

 private:
  mutable std::mutex names_mu_;
  std::vector<std::string> detached_names_;
};

// A host of nothing: no client, no directories (the fakes need none).
struct BareHost final : VolumeHost {
  std::shared_ptr<client::corvane::Clientset> GetCorvClient() const override { return nullptr; }
  std::string GetHostName() const override { return "node-1"; }
};

// A spec of a pod volume with only its name set.
inline std::shared_ptr<const Spec> NamedSpec(const std::string& name) {
  v1::Volume v;
  v.Name = name;
  return std::make_shared<const Spec>(NewSpecFromVolume(v));
}

// A pod with UID `uid` named "pod-<uid>".
inline std::shared_ptr<v1::Pod> PodWithUID(const std::string& uid) {
  auto p = std::make_shared<v1::Pod>();
  p->ObjectMeta.UID = uid;
  p->ObjectMeta.Name = "pod-" + uid;
  return p;
}

}  // namespace unicorv::pkg::volume::testing
