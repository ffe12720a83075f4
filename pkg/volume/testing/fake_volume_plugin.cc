/*
 * Hands out mounters, unmounters, attachers and detachers that do no real mounting and only report
 * back to the plug-in that made them. Each holds a bare pointer to that plug-in, reads its
 * switches to decide whether to fail, and raises its counters, so a test steers and checks
 * everything through the plug-in. The plug-in must therefore outlive the objects it hands out.
 */
#include "pkg/volume/testing/fake_volume_plugin.h"

#include <fmt/format.h>

#include "pkg/util/mount/mount.h"

namespace unicorv::pkg::volume::testing {

// One class plays both roles, so a mounter and an unmounter made for the same volume name answer
// the same path.
class FakeMounter final : public Mounter, public Unmounter {
 public:
  FakeMounter(FakeVolumePlugin* p, std::string name) : p_(p), name_(std::move(name)) {}
  std::string GetPath() const override { return p_->no_path ? "" : "/fake/" + p_->name_ + "/" + name_; }
  base::Result<Metrics> GetMetrics() override { return Metrics{}; }
  base::Status CanMount() override {
    p_->can_mounts++;
    return p_->fail_can_mount ? base::FailedPrecondition("no helper program") : base::OkStatus();
  }
  Attributes GetAttributes() const override { return {}; }
  base::Status SetUp(std::optional<int64_t> fs_group) override {
    // Must stay outside the lock below: WaitWhileHeld takes mu_ itself, and a std::mutex cannot be
    // locked twice by one thread.
    p_->WaitWhileHeld();
    {
      std::lock_guard l(p_->mu_);
      // Recorded before the failure check, so failed calls show too: with fail_setups at 2, three
      // calls leave three groups but setups at 1.
      p_->fs_groups_.push_back(fs_group);
    }
    if (p_->fail_setups > 0) {
      p_->fail_setups--;
      return base::Internal("set-up failed");
    }
    p_->setups++;
    return base::OkStatus();
  }
  base::Status SetUpAt(const std::string&, std::optional<int64_t> g) override { return SetUp(g); }
  base::Status TearDown() override {
    // Checked ahead of churned_teardowns, so a failing tear-down does not use up one of the
    // churned ones.
    if (p_->fail_teardown) return base::Internal("tear-down failed");
    if (p_->churned_teardowns > 0) {
      p_->churned_teardowns--;
      // As a plug-in reading the mount table while mounts come and go.
      auto changing = [n = 0]() mutable -> base::Result<std::string> {
        return fmt::format("tmpfs /churn{} tmpfs rw 0 0\n", n++);
      };
      auto table = ::unicorv::pkg::util::mount::ListMountTable("/proc/mounts", changing);
      // The listing's own status is the answer, and teardowns is not raised on this path.
      return table.status();
    }
    p_->teardowns++;
    return base::OkStatus();
  }
  base::Status TearDownAt(const std::string&) override { return TearDown(); }

 private:
  FakeVolumePlugin* p_;
  std::string name_;
};

namespace {
// Attacher, detacher and bulk verifier in one, all working on the counters and name sets of the
// same plug-in.
class FakeOps final : public Attacher, public Detacher, public BulkVolumeVerifier {
 public:
  explicit FakeOps(FakeAttachablePlugin* p) : p_(p) {}
  base::Result<std::string> Attach(const Spec& spec, const std::string&) override {
    if (p_->fail_attach) return base::Internal("attach failed");
    p_->attaches++;
    return "/dev/fake-" + spec.Name();
  }
  base::Result<std::map<const Spec*, bool>> VolumesAreAttached(const std::vector<std::shared_ptr<const Spec>>& specs,
                                                               const std::string&) override {
    p_->verifies++;
    std::map<const Spec*, bool> out;
    for (const auto& s : specs) {
      // With specs a, b and c, detached {b} and unanswered {c}, the answer is a true, b false and
      // no entry for c. The keys are the caller's own spec pointers.
      if (!p_->unanswered.count(s->Name())) out[s.get()] = !p_->detached.count(s->Name());
    }
    return out;
  }
  base::Result<Answer> BulkVerifyVolumes(
      const std::map<std::string, std::vector<std::shared_ptr<const Spec>>>& by_node) override {
    p_->verifies++;
    Answer out;
    for (const auto& [node, specs] : by_node) {
      if (p_->unanswered_nodes.count(node)) continue;
      // Creates the node's entry even if none of its specs is answered, so such a node has an
      // empty map, while one in unanswered_nodes is absent.
      auto& m = out[node];
      for (const auto& s : specs) {
        if (!p_->unanswered.count(s->Name())) m[s.get()] = !p_->detached.count(s->Name());
      }
    }
    return out;
  }
  base::Result<std::string> WaitForAttach(const Spec& spec, const std::string& device,
                                          std::chrono::milliseconds) override {
    // Counted before the failure check, so failed waits are included, whereas attaches counts
    // successes alone.
    p_->waits++;
    if (p_->fail_wait) return base::DataLoss("no device");
    // Without a device path, falls back to the one Attach gives for the same spec.
    return device.empty() ? "/dev/fake-" + spec.Name() : device;
  }
  base::Result<std::string> GetDeviceMountPath(const Spec& spec) override { return "/fake/global/" + spec.Name(); }
  base::Status MountDevice(const Spec&, const std::string&, const std::string&) override {
    p_->device_mounts++;
    return base::OkStatus();
  }
  base::Status Detach(const std::string& name, const std::string&) override {
    // Recorded before the failure check: DetachedNames lists failed attempts as well, detaches
    // only the successful ones.
    p_->RecordDetach(name);
    if (p_->fail_detach) return base::Internal("detach failed");
    p_->detaches++;
    return base::OkStatus();
  }
  base::Status UnmountDevice(const std::string&) override {
    p_->device_unmounts++;
    return base::OkStatus();
  }

 private:
  FakeAttachablePlugin* p_;
};
}  // namespace

// Rebuilds the spec from the volume name alone; the second argument plays no part.
base::Result<Spec> FakeVolumePlugin::ConstructVolumeSpec(const std::string& volume_name, const std::string&) const {
  v1::Volume v;
  v.Name = volume_name;
  return NewSpecFromVolume(v);
}

base::Result<std::unique_ptr<Mounter>> FakeVolumePlugin::NewMounter(const Spec& spec, std::shared_ptr<const v1::Pod>,
                                                                    const VolumeOptions&) {
  if (fail_new_mounter) return base::Internal("no mounter");
  return std::unique_ptr<Mounter>(std::make_unique<FakeMounter>(this, spec.Name()));
}

base::Result<std::unique_ptr<Unmounter>> FakeVolumePlugin::NewUnmounter(const std::string& volume_name,
                                                                        const std::string&) {
  return std::unique_ptr<Unmounter>(std::make_unique<FakeMounter>(this, volume_name));
}

void FakeVolumePlugin::Hold() {
  std::lock_guard l(mu_);
  held_ = true;
}
void FakeVolumePlugin::Release() {
  {
    std::lock_guard l(mu_);
    held_ = false;
  }
  // Wakes all waiting SetUps; notifying after the lock is dropped lets them take it without
  // waiting for this thread.
  cv_.notify_all();
}
void FakeVolumePlugin::WaitWhileHeld() {
  std::unique_lock l(mu_);
  // The condition is checked again under mu_ after each wake, so a spurious wake, or a new Hold
  // before the waiter runs, keeps it waiting.
  cv_.wait(l, [this] { return !held_; });
}
// Returns a copy made under the lock, so a test may read it while SetUps run on other threads.
std::vector<std::optional<int64_t>> FakeVolumePlugin::fs_groups() const {
  std::lock_guard l(mu_);
  return fs_groups_;
}

base::Result<std::unique_ptr<Attacher>> FakeAttachablePlugin::NewAttacher() {
  if (fail_new_attacher) return base::Internal("no attacher");
  return std::unique_ptr<Attacher>(std::make_unique<FakeOps>(this));
}
base::Result<std::unique_ptr<Detacher>> FakeAttachablePlugin::NewDetacher() {
  return std::unique_ptr<Detacher>(std::make_unique<FakeOps>(this));
}
base::Result<std::vector<std::string>> FakeAttachablePlugin::GetDeviceMountRefs(const std::string&) const {
  return refs;
}

}  // namespace unicorv::pkg::volume::testing
