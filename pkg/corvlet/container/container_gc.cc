/*
 * Ties one runtime to one policy; the two collecting methods differ in the last flag they pass to
 * the runtime's GarbageCollect. Whether the sources are ready is asked again on each call, so a
 * collector made before they are ready picks up the change by itself.
 */
#include "pkg/corvlet/container/container_gc.h"

#include "machinery/apis/meta/v1/time.h"

namespace unicorv::pkg::corvlet::container {
namespace {

class RealContainerGC final : public ContainerGC {
 public:
  RealContainerGC(Runtime* runtime, ContainerGCPolicy policy, SourcesReadyProvider* sources_ready)
      : runtime_(runtime), policy_(policy), sources_ready_(sources_ready) {}

  base::Status GarbageCollect() override {
    return runtime_->GarbageCollect(policy_, sources_ready_->AllReady(), false);
  }
  base::Status DeleteAllUnusedContainers() override {
    return runtime_->GarbageCollect(policy_, sources_ready_->AllReady(), true);
  }

 private:
  Runtime* const runtime_;
  const ContainerGCPolicy policy_;
  SourcesReadyProvider* const sources_ready_;
};

}  // namespace

base::Result<std::unique_ptr<ContainerGC>> NewContainerGC(Runtime* runtime, const ContainerGCPolicy& policy,
                                                          SourcesReadyProvider* sources_ready) {
  // Zero is accepted. The check stands here because the policy is fixed once the collector exists.
  if (policy.MinAge < Duration::zero()) {
    return base::InvalidArgument("invalid minimum garbage collection age: " +
                                 machinery::apis::meta::v1::Duration{policy.MinAge.count()}.String());
  }
  return std::unique_ptr<ContainerGC>(std::make_unique<RealContainerGC>(runtime, policy, sources_ready));
}

}  // namespace unicorv::pkg::corvlet::container
