// Pod address ranges for nodes. The range allocator carves one subnet per
// node out of the cluster range (a set of used subnet indices with a search
// start that moves past the last allocation) and writes it to the node on
// worker threads. IPv4 only: a range of another family, or a node mask
// longer than 32 bits, is refused.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "client/tools/record/event.h"
#include "machinery/util/net/ip.h"
#include "pkg/controller/node/api.h"
#include "pkg/controller/node/cidr_allocator.h"

namespace unicorv::pkg::controller::node {

using machinery::util::net::IPNet;

// The subnets of an IPv4 cluster range. Thread safety: any thread.
class CIDRSet {
 public:
  CIDRSet(const IPNet& cluster, int subnet_mask_size);
  base::Result<IPNet> AllocateNext();
  base::Status Occupy(const IPNet& cidr);
  base::Status Release(const IPNet& cidr);
  uint64_t MaxCIDRs() const { return max_cidrs_; }
  bool Used(uint64_t index) const;

 private:
  base::Result<std::pair<uint64_t, uint64_t>> Indices(const IPNet& cidr) const;
  base::Result<uint64_t> IndexFor(uint32_t addr) const;
  IPNet Subnet(uint64_t index) const;
  // The first used interval holding i, or end.
  std::map<uint64_t, uint64_t>::const_iterator Holding(uint64_t i) const REQUIRES(mu_);
  void Mark(uint64_t first, uint64_t last, bool used) REQUIRES(mu_);

  const IPNet cluster_;
  const uint32_t cluster_ip_;
  const int cluster_mask_size_;
  const int subnet_mask_size_;
  const uint64_t max_cidrs_;
  mutable base::Mutex mu_;
  uint64_t next_candidate_ GUARDED_BY(mu_) = 0;
  // Used indices as disjoint intervals: first -> last, inclusive.
  std::map<uint64_t, uint64_t> used_ GUARDED_BY(mu_);
};

class RangeAllocator final : public CIDRAllocator {
 public:
  RangeAllocator(std::shared_ptr<API> api, const IPNet& cluster, int subnet_mask_size,
                 std::shared_ptr<client::tools::record::EventRecorder> recorder);
  ~RangeAllocator() override;
  Error AllocateOrOccupyCIDR(const v1::Node& node) override;
  Error ReleaseCIDR(const v1::Node& node) override;
  CIDRSet& set() { return cidrs_; }
  // Marks the service range as used when it overlaps the cluster range.
  void FilterOutServiceRange(const IPNet& service);
  Error OccupyCIDR(const v1::Node& node);
  // Workers that write allocated ranges to nodes.
  void Start(int workers);
  // Blocks until no allocation is queued or being written (for tests).
  void WaitIdle();

 private:
  struct Work {
    IPNet cidr;
    std::string node;
  };
  Error UpdateCIDRAllocation(const Work& w);
  bool InsertNodeToProcessing(const std::string& node);
  void RemoveNodeFromProcessing(const std::string& node);
  void MarkWritten(const v1::Node& node);
  void RecordStatusChange(const v1::Node& node, const std::string& status);

  std::shared_ptr<API> api_;
  std::shared_ptr<client::tools::record::EventRecorder> recorder_;
  const IPNet cluster_;
  CIDRSet cidrs_;
  base::Mutex mu_;
  base::CondVar changed_;
  std::set<std::string> in_processing_ GUARDED_BY(mu_);
  // Node name -> UID of each node whose range is written. The informer may
  // still hand over a copy from before the write once the node has left
  // in_processing_; a second range for it would be taken and given back,
  // and the next new node would skip a subnet.
  std::map<std::string, std::string> written_ GUARDED_BY(mu_);
  std::deque<Work> work_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<std::jthread> workers_;
};

// Builds the range allocator: the service range filtered out, the ranges of
// `nodes` occupied, 10 workers started.
base::Result<std::unique_ptr<CIDRAllocator>> NewRangeAllocator(
    std::shared_ptr<API> api, const IPNet& cluster, const std::optional<IPNet>& service, int subnet_mask_size,
    const std::vector<v1::Node>& nodes, std::shared_ptr<client::tools::record::EventRecorder> recorder);

}  // namespace unicorv::pkg::controller::node
