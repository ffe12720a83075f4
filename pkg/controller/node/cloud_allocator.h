// The cloud allocator: a node's pod range is the first alias range the GCE
// provider reports for the node's instance. It keeps no state of its own
// and never releases a range; the cloud owns them.
#pragma once

#include <memory>

#include "base/clock/clock.h"
#include "base/status.h"
#include "client/tools/record/event.h"
#include "pkg/cloudprovider/cloud.h"
#include "pkg/controller/node/api.h"
#include "pkg/controller/node/cidr_allocator.h"

namespace unicorv::pkg::cloudprovider::gce {
class GCECloud;
}

namespace unicorv::pkg::controller::node {

class CloudAllocator final : public CIDRAllocator {
 public:
  CloudAllocator(std::shared_ptr<API> api, cloudprovider::gce::GCECloud* cloud,
                 std::shared_ptr<client::tools::record::EventRecorder> recorder, base::clock::Clock* clock);
  Error AllocateOrOccupyCIDR(const v1::Node& node) override;
  Error ReleaseCIDR(const v1::Node& node) override;

 private:
  std::shared_ptr<API> api_;
  cloudprovider::gce::GCECloud* cloud_;
  std::shared_ptr<client::tools::record::EventRecorder> recorder_;
  base::clock::Clock* clock_;
};

// Refused unless `cloud` is the GCE provider: no other reports alias ranges.
base::Result<std::unique_ptr<CIDRAllocator>> NewCloudAllocator(
    std::shared_ptr<API> api, cloudprovider::Interface* cloud,
    std::shared_ptr<client::tools::record::EventRecorder> recorder, base::clock::Clock* clock = nullptr);

}  // namespace unicorv::pkg::controller::node
