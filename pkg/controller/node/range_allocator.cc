/*
 * Hands each node one fixed-size IPv4 subnet of a cluster range. CIDRSet turns subnets into
 * indices and holds the used ones as intervals. AllocateOrOccupyCIDR takes an index in the calling
 * thread and queues it; a worker then writes the range to the node and, if that fails, gives the
 * index back unless the server timed out. Meanwhile the node's name stays in in_processing_, and
 * further events for it are dropped. The service range and the ranges of existing nodes have to be
 * marked before Start, or a new node could get a subnet already in use.
 */
#include "pkg/controller/node/range_allocator.h"

#include <fmt/format.h>

#include "base/log.h"
#include "machinery/api/errors/errors.h"
#include "machinery/reflect/json.h"

namespace unicorv::pkg::controller::node {

namespace net = ::unicorv::machinery::util::net;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

namespace {

constexpr int kWorkers = 10;
constexpr int kUpdateRetries = 5;

uint32_t Addr4(const IPNet& n) {
  auto v4 = net::To4(n.ip);
  return v4 ? v4->to_uint() : 0;
}

// Shifting a 32-bit value by 32 or by a negative count is undefined, so both ends are handled
// apart. Prefix 20 gives ~(0xffffffff >> 20) = ~0xfff = 0xfffff000.
uint32_t Mask(int prefix) { return prefix <= 0 ? 0 : prefix >= 32 ? 0xffffffffu : ~(0xffffffffu >> prefix); }

// A shift of 32 or more gives 0.
uint32_t Shr(uint32_t v, int n) { return n >= 32 ? 0 : v >> n; }
uint32_t Shl(uint64_t v, int n) { return n >= 32 ? 0 : static_cast<uint32_t>(v << n); }

// Needs a net whose host bits are already zero: addr is masked, but the network address is
// compared as it stands.
bool Contains(const IPNet& net, uint32_t addr) { return (addr & Mask(net.prefix)) == Addr4(net); }

// Two CIDR ranges are either disjoint or one holds the other, so looking for each start in the
// other range is enough.
bool Overlap(const IPNet& a, const IPNet& b) {
  return Contains(a, Addr4(b) & Mask(a.prefix)) || Contains(b, Addr4(a) & Mask(b.prefix));
}

IPNet Net4(uint32_t addr, int prefix) {
  return IPNet{net::IP(boost::asio::ip::address_v4(addr & Mask(prefix))), prefix, true};
}

base::Result<IPNet> ParseNet(const std::string& text) {
  auto c = net::ParseCIDR(text);
  if (!c.ok()) return c.status();
  if (!c->net.ipv4) return base::InvalidArgument(fmt::format("{} is not an IPv4 range", text));
  return c->net;
}

Error Err(std::string text) { return Error(base::Status(base::Code::kUnknown, std::move(text))); }

}  // namespace

void RecordNodeStatusChange(client::tools::record::EventRecorder* r, const v1::Node& node, const std::string& status) {
  UNICORV_V(2)("Recording status change {} event message for node {}", status, node.ObjectMeta.Name);
  if (!r) return;
  v1::ObjectReference ref;
  ref.Kind = "Node";
  ref.Name = node.ObjectMeta.Name;
  ref.UID = node.ObjectMeta.UID;
  r->Event(machinery::runtime::Object::From(ref), "Normal", status,
           fmt::format("Node {} status is now: {}", node.ObjectMeta.Name, status));
}

CIDRSet::CIDRSet(const IPNet& cluster, int subnet_mask_size)
    : cluster_(cluster),
      cluster_ip_(Addr4(cluster)),
      cluster_mask_size_(cluster.prefix),
      subnet_mask_size_(subnet_mask_size),
      max_cidrs_([&]() -> uint64_t {
        int diff = subnet_mask_size - cluster.prefix;
        // A /16 cluster with /24 subnets gives 1 << 8 = 256. A subnet wider than the cluster range
        // gives 0, an empty set, and the upper bound keeps the shift within 64 bits.
        if (diff < 0 || diff >= 64) return 0;
        return uint64_t{1} << diff;
      }()) {}

IPNet CIDRSet::Subnet(uint64_t index) const {
  return Net4(cluster_ip_ | Shl(index, 32 - subnet_mask_size_), subnet_mask_size_);
}

std::map<uint64_t, uint64_t>::const_iterator CIDRSet::Holding(uint64_t i) const {
  // The intervals are disjoint, so only the last one starting at or before i can hold it. With
  // 0..3 and 8..9 used, i = 5 steps back to 0..3, which ends too early, and the result is end.
  auto it = used_.upper_bound(i);
  if (it == used_.begin()) return used_.end();
  --it;
  return it->second >= i ? it : used_.end();
}

bool CIDRSet::Used(uint64_t index) const {
  base::MutexLock l(mu_);
  return Holding(index) != used_.end();
}

// Use is not counted: marking a range twice leaves one interval, and a single release frees it.
// Both ends are inclusive.
void CIDRSet::Mark(uint64_t first, uint64_t last, bool used) {
  // Cut [first, last] out of every interval, then add it back if used.
  std::vector<std::pair<uint64_t, uint64_t>> keep;
  auto it = used_.upper_bound(last);
  // Goes backwards from the last interval that starts at or before last and stops at the first
  // that ends before the range. Releasing 3..5 out of 0..9 keeps 0..2 and 6..9.
  while (it != used_.begin()) {
    auto prev = std::prev(it);
    if (prev->second < first) break;
    if (prev->first < first) keep.emplace_back(prev->first, first - 1);
    if (prev->second > last) keep.emplace_back(last + 1, prev->second);
    it = used_.erase(prev);
  }
  for (auto [a, b] : keep) used_[a] = b;
  if (!used) return;
  // Merge with neighbours so that the intervals stay few.
  uint64_t a = first, b = last;
  if (auto n = used_.find(b + 1); n != used_.end()) {
    b = n->second;
    used_.erase(n);
  }
  if (a > 0) {
    if (auto p = Holding(a - 1); p != used_.end()) {
      a = p->first;
      used_.erase(p);
    }
  }
  used_[a] = b;
}

base::Result<IPNet> CIDRSet::AllocateNext() {
  base::MutexLock l(mu_);
  // Searching from next_candidate_ rather than 0 puts off reuse of a released subnet until the
  // search has wrapped. An empty set skips the loop, so no modulo by 0 is reached.
  uint64_t tried = 0, i = next_candidate_;
  while (tried < max_cidrs_) {
    auto h = Holding(i);
    if (h == used_.end()) {
      next_candidate_ = (i + 1) % max_cidrs_;
      Mark(i, i, true);
      return Subnet(i);
    }
    // Skip the whole used interval (up to the end of the set).
    uint64_t skip = h->second - i + 1;
    // Each pass counts the used indices it jumps over. With all 4 of a set used and a start at 2,
    // the counts are 2 and then 4 after wrapping to 0; 6 is at least 4, so the search ends.
    tried += skip;
    i = (h->second + 1) % max_cidrs_;
  }
  return base::ResourceExhausted("CIDR allocation failed; there are no remaining CIDRs left to allocate in the accepted range");
}

base::Result<uint64_t> CIDRSet::IndexFor(uint32_t addr) const {
  uint64_t i = Shr(cluster_ip_ ^ addr, 32 - subnet_mask_size_);
  if (i >= max_cidrs_) {
    return base::OutOfRange(fmt::format("CIDR: {} is out of the range of CIDR allocator", Net4(addr, subnet_mask_size_).String()));
  }
  return i;
}

base::Result<std::pair<uint64_t, uint64_t>> CIDRSet::Indices(const IPNet& c) const {
  if (!c.ipv4 || !Overlap(c, cluster_)) {
    return base::OutOfRange(fmt::format("cidr {} is out the range of cluster cidr {}", c.String(), cluster_.String()));
  }
  if (cluster_mask_size_ >= c.prefix) {
    if (max_cidrs_ == 0) return base::OutOfRange("the set holds no subnets");
    return std::pair<uint64_t, uint64_t>{0, max_cidrs_ - 1};
  }
  uint32_t begin = Addr4(c) & Mask(subnet_mask_size_);
  uint32_t end = (Addr4(c) | ~Mask(c.prefix)) & Mask(subnet_mask_size_);
  auto b = IndexFor(begin);
  if (!b.ok()) return b.status();
  auto e = IndexFor(end);
  if (!e.ok()) return e.status();
  return std::pair<uint64_t, uint64_t>{*b, *e};
}

base::Status CIDRSet::Occupy(const IPNet& cidr) {
  auto r = Indices(cidr);
  if (!r.ok()) return r.status();
  base::MutexLock l(mu_);
  Mark(r->first, r->second, true);
  return base::OkStatus();
}

base::Status CIDRSet::Release(const IPNet& cidr) {
  auto r = Indices(cidr);
  if (!r.ok()) return r.status();
  base::MutexLock l(mu_);
  Mark(r->first, r->second, false);
  return base::OkStatus();
}

RangeAllocator::RangeAllocator(std::shared_ptr<API> api, const IPNet& cluster, int subnet_mask_size,
                               std::shared_ptr<client::tools::record::EventRecorder> recorder)
    : api_(std::move(api)), recorder_(std::move(recorder)), cluster_(cluster), cidrs_(cluster, subnet_mask_size) {}

RangeAllocator::~RangeAllocator() {
  {
    base::MutexLock l(mu_);
    closed_ = true;
    changed_.NotifyAll();
  }
  workers_.clear();  // joins
}

void RangeAllocator::Start(int workers) {
  for (int i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      for (;;) {
        Work w;
        {
          base::MutexLock l(mu_);
          changed_.Wait(l, [&]() REQUIRES(mu_) { return closed_ || !work_.empty(); });
          // Tested before the queue is used, so work still queued at shutdown is dropped
          // unwritten.
          if (closed_) return;
          w = work_.front();
          work_.pop_front();
        }
        (void)UpdateCIDRAllocation(w);
      }
    });
  }
}

void RangeAllocator::WaitIdle() {
  base::MutexLock l(mu_);
  // Both are needed: a worker takes its entry off work_ before it writes, while the name stays in
  // in_processing_ until the write is over.
  changed_.Wait(l, [&]() REQUIRES(mu_) { return work_.empty() && in_processing_.empty(); });
}

bool RangeAllocator::InsertNodeToProcessing(const std::string& node) {
  base::MutexLock l(mu_);
  return in_processing_.insert(node).second;
}

void RangeAllocator::RemoveNodeFromProcessing(const std::string& node) {
  base::MutexLock l(mu_);
  in_processing_.erase(node);
  changed_.NotifyAll();
}

void RangeAllocator::MarkWritten(const v1::Node& node) {
  base::MutexLock l(mu_);
  written_[node.ObjectMeta.Name] = node.ObjectMeta.UID;
}

void RangeAllocator::RecordStatusChange(const v1::Node& node, const std::string& status) {
  RecordNodeStatusChange(recorder_.get(), node, status);
}

void RangeAllocator::FilterOutServiceRange(const IPNet& service) {
  // Disjoint ranges are a normal setup, but Occupy would report them as an error.
  if (!Overlap(cluster_, service)) return;
  if (auto s = cidrs_.Occupy(service); !s.ok()) {
    base::LogError("Error filtering out service cidr {}: {}", service.String(), s.message());
  }
}

Error RangeAllocator::OccupyCIDR(const v1::Node& node) {
  // Frees the name on each return path. NewRangeAllocator calls this method without having
  // inserted the name, and erasing an absent one does nothing.
  struct Done {
    RangeAllocator* a;
    const std::string& n;
    ~Done() { a->RemoveNodeFromProcessing(n); }
  } done{this, node.ObjectMeta.Name};
  if (node.Spec.PodCIDR.empty()) return {};
  auto c = ParseNet(node.Spec.PodCIDR);
  if (!c.ok()) return Err(fmt::format("failed to parse node {}, CIDR {}", node.ObjectMeta.Name, node.Spec.PodCIDR));
  if (auto s = cidrs_.Occupy(*c); !s.ok()) return Err(fmt::format("failed to mark cidr as occupied: {}", s.message()));
  return {};
}

Error RangeAllocator::AllocateOrOccupyCIDR(const v1::Node& node) {
  const auto& name = node.ObjectMeta.Name;
  if (!InsertNodeToProcessing(name)) {
    UNICORV_V(2)("Node {} is already in a process of CIDR assignment.", name);
    return {};
  }
  if (!node.Spec.PodCIDR.empty()) return OccupyCIDR(node);
  {
    base::MutexLock l(mu_);
    // A range once set never changes: a copy without one is from before it.
    if (auto w = written_.find(name); w != written_.end() && w->second == node.ObjectMeta.UID) {
      in_processing_.erase(name);
      changed_.NotifyAll();
      UNICORV_V(4)("Node {} was seen before its range was written; it has one", name);
      return {};
    }
  }
  auto c = cidrs_.AllocateNext();
  if (!c.ok()) {
    RemoveNodeFromProcessing(name);
    RecordStatusChange(node, "CIDRNotAvailable");
    return Err(fmt::format("failed to allocate cidr: {}", c.status().message()));
  }
  UNICORV_V(10)("Putting node {} with CIDR {} into the work queue", name, c->String());
  base::MutexLock l(mu_);
  // From here the worker has to free the name; an empty Error to the caller means queued, not
  // written.
  work_.push_back({*c, name});
  changed_.NotifyAll();
  return {};
}

Error RangeAllocator::ReleaseCIDR(const v1::Node& node) {
  {
    base::MutexLock l(mu_);
    // The UID must match, or a late delete of an old node would forget the range written to a new
    // one of the same name.
    if (auto w = written_.find(node.ObjectMeta.Name); w != written_.end() && w->second == node.ObjectMeta.UID) {
      written_.erase(w);
    }
  }
  if (node.Spec.PodCIDR.empty()) return {};
  auto c = ParseNet(node.Spec.PodCIDR);
  if (!c.ok()) {
    return Err(fmt::format("Failed to parse CIDR {} on Node {}: {}", node.Spec.PodCIDR, node.ObjectMeta.Name,
                           c.status().message()));
  }
  UNICORV_V(4)("release CIDR {}", node.Spec.PodCIDR);
  if (auto s = cidrs_.Release(*c); !s.ok()) {
    return Err(fmt::format("Error when releasing CIDR {}: {}", node.Spec.PodCIDR, s.message()));
  }
  return {};
}

Error RangeAllocator::UpdateCIDRAllocation(const Work& w) {
  // The name is freed on return, after MarkWritten has run on the paths that found or wrote a
  // range. A stale copy therefore meets either in_processing_ or written_, with no gap between
  // them.
  struct Done {
    RangeAllocator* a;
    const std::string& n;
    ~Done() { a->RemoveNodeFromProcessing(n); }
  } done{this, w.node};
  v1::Node node;
  Error err;
  for (int attempt = 0; attempt < kUpdateRetries; ++attempt) {
    auto [got, gerr] = api_->Get(w.node, "");
    if (gerr) {
      err = gerr;
      node = v1::Node{};
      base::LogError("Failed while getting node {} to retry updating Node.Spec.PodCIDR: {}", w.node, gerr.Text());
      continue;
    }
    node = got;
    if (!node.Spec.PodCIDR.empty()) {
      base::LogError("Node {} already has allocated CIDR {}. Releasing assigned one if different.", w.node,
                     node.Spec.PodCIDR);
      // Equal text means the allocated range is already on the node, for instance when an earlier
      // attempt landed despite its error, so it must stay marked.
      if (node.Spec.PodCIDR != w.cidr.String()) {
        if (auto s = cidrs_.Release(w.cidr); !s.ok()) base::LogError("Error when releasing CIDR {}", w.cidr.String());
      }
      MarkWritten(node);
      return {};
    }
    node.Spec.PodCIDR = w.cidr.String();
    auto [_, uerr] = api_->UpdateNode(node);
    err = uerr;
    if (!uerr) {
      MarkWritten(node);
      break;
    }
    base::LogError("Failed while updating Node.Spec.PodCIDR ({} retries left): {}", kUpdateRetries - 1 - attempt,
                   uerr.Text());
  }
  if (err) {
    RecordStatusChange(node, "CIDRAssignmentFailed");
    // A write that timed out on the server may still have landed. Its range stays marked, since
    // giving it out again could put one subnet on two nodes.
    if (!machinery::api::errors::IsServerTimeout(err)) {
      base::LogError("CIDR assignment for node {} failed: {}. Releasing allocated CIDR", w.node, err.Text());
      if (auto s = cidrs_.Release(w.cidr); !s.ok()) {
        base::LogError("Error releasing allocated CIDR for node {}: {}", w.node, s.message());
      }
    }
  }
  return err;
}

base::Result<std::unique_ptr<CIDRAllocator>> NewRangeAllocator(
    std::shared_ptr<API> api, const IPNet& cluster, const std::optional<IPNet>& service, int subnet_mask_size,
    const std::vector<v1::Node>& nodes, std::shared_ptr<client::tools::record::EventRecorder> recorder) {
  if (!cluster.ipv4) return base::InvalidArgument(fmt::format("cluster CIDR {} is not IPv4", cluster.String()));
  // Subnets are carved with 32-bit arithmetic: a longer mask names no subnet.
  if (subnet_mask_size > 32) {
    return base::InvalidArgument(fmt::format("node CIDR mask size {} is longer than the 32 bits of cluster CIDR {}",
                                             subnet_mask_size, cluster.String()));
  }
  auto a = std::make_unique<RangeAllocator>(std::move(api), cluster, subnet_mask_size, std::move(recorder));
  if (service) {
    a->FilterOutServiceRange(*service);
  } else {
    base::LogInfo("No Service CIDR provided. Skipping filtering out service addresses.");
  }
  for (const auto& n : nodes) {
    if (n.Spec.PodCIDR.empty()) {
      base::LogInfo("Node {} has no CIDR, ignoring", n.ObjectMeta.Name);
      continue;
    }
    base::LogInfo("Node {} has CIDR {}, occupying it in CIDR map", n.ObjectMeta.Name, n.Spec.PodCIDR);
    if (auto err = a->OccupyCIDR(n)) return err.ToStatus();
  }
  a->Start(kWorkers);
  return std::unique_ptr<CIDRAllocator>(std::move(a));
}

}  // namespace unicorv::pkg::controller::node
