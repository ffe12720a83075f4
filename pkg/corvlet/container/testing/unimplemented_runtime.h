// A runtime that answers Unimplemented to everything: tests derive from it
// and override only what the code under test calls.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/corvlet/container/runtime.h"

namespace unicorv::pkg::corvlet::container::testing {

// Gives tests a full Runtime in which nearly every call fails through one shared helper, so a call
// the test did not plan for shows up as an error. Type() returns the name given at construction,
// and SyncPod returns an empty result instead of an error. A derived class overrides just the
// calls its test needs.
class UnimplementedRuntime : public Runtime {
 public:
  explicit UnimplementedRuntime(std::string type = "test") : type_(std::move(type)) {}

  base::Result<std::string> PullImage(const ImageSpec&, const std::vector<v1::Secret>&) override { return No(); }
  base::Result<std::string> GetImageRef(const ImageSpec&) override { return No(); }
  base::Result<std::vector<Image>> ListImages() override { return No(); }
  base::Status RemoveImage(const ImageSpec&) override { return No(); }
  // The return type is qualified because inside the class the plain name ImageStats means this
  // method, not the type.
  base::Result<container::ImageStats> ImageStats() override { return No(); }
  std::string Type() const override { return type_; }
  base::Result<VersionPtr> Version() override { return No(); }
  base::Result<VersionPtr> APIVersion() override { return No(); }
  base::Result<RuntimeStatus> Status() override { return No(); }
  base::Result<std::vector<PodPtr>> GetPods(bool) override { return No(); }
  // PodSyncResult is no Status, so the helper does not fit here. The empty result lists no steps
  // and its Error() is OK: a test that expects a failed sync must override this.
  PodSyncResult SyncPod(const v1::Pod&, const v1::PodStatus&, const PodStatus&, const std::vector<v1::Secret>&,
                        client::util::flowcontrol::Backoff&) override {
    return {};
  }
  base::Status KillPod(const v1::Pod*, const Pod&, std::optional<int64_t>) override { return No(); }
  base::Result<PodStatusPtr> GetPodStatus(const std::string&, const std::string&, const std::string&) override {
    return No();
  }
  base::Result<std::string> GetNetNS(const ContainerID&) override { return No(); }
  base::Status GarbageCollect(const ContainerGCPolicy&, bool, bool) override { return No(); }
  base::Status GetContainerLogs(const v1::Pod&, const ContainerID&, const v1::PodLogOptions&,
                                machinery::util::framer::Writer&, machinery::util::framer::Writer&) override {
    return No();
  }
  base::Status DeleteContainer(const ContainerID&) override { return No(); }
  base::Result<ContainerID> GetPodContainerID(const Pod&) override { return No(); }
  base::Status UpdatePodCIDR(const std::string&) override { return No(); }

 private:
  // One Status serves both kinds of signature, since a Result<T> converts from it. Tests should
  // tell this error by its code.
  static base::Status No() { return base::Unimplemented(""); }

  std::string type_;
};

}  // namespace unicorv::pkg::corvlet::container::testing
