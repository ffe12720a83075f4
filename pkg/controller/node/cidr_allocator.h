// What the node lifecycle controller asks of a pod address-range allocator:
// give a node a range (or record the one it has) and take it back.
#pragma once

#include <string>

#include "client/tools/record/event.h"
#include "machinery/util/errors/errors.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::controller::node {

inline constexpr char kRangeAllocator[] = "RangeAllocator";
inline constexpr char kCloudAllocator[] = "CloudAllocator";

class CIDRAllocator {
 public:
  virtual ~CIDRAllocator() = default;
  virtual machinery::util::errors::Error AllocateOrOccupyCIDR(const pkg::api::v1::Node& node) = 0;
  virtual machinery::util::errors::Error ReleaseCIDR(const pkg::api::v1::Node& node) = 0;
};

// The "Node <name> status is now: <status>" event both allocators record
// when a node cannot get a range (a no-op without a recorder).
void RecordNodeStatusChange(client::tools::record::EventRecorder* r, const pkg::api::v1::Node& node,
                            const std::string& status);

}  // namespace unicorv::pkg::controller::node
