/*
 * Tests the subnet set on its own and the allocator against a fake API server. Allocated ranges
 * are written by worker threads, so the tests use WaitPodCIDR to see a write and WaitIdle to let
 * the worker finish before they look at the set or at recorded calls. The expected subnets depend
 * on a search that goes on from the last allocation, so the order of calls within a test matters.
 * GatedAPI holds a worker inside its read to make an overlap of events repeatable.
 */
#include "pkg/controller/node/range_allocator.h"

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "pkg/controller/node/fake_api.h"

namespace unicorv::pkg::controller::node {
namespace {

using testing::FakeAPI;
using testing::FakeRecorder;

// Uses the parse result unchecked, so text has to be a valid CIDR.
IPNet Net(const char* text) { return machinery::util::net::ParseCIDR(text)->net; }

std::string Next(CIDRSet& s) {
  // An error becomes text too, so one comparison covers both outcomes.
  auto r = s.AllocateNext();
  return r.ok() ? r->String() : "error: " + r.status().message();
}

TEST(CIDRSet, AllocatesInOrderAndWrapsAfterRelease) {
  CIDRSet s(Net("10.244.0.0/16"), 24);
  EXPECT_EQ(s.MaxCIDRs(), 256u);
  EXPECT_EQ(Next(s), "10.244.0.0/24");
  EXPECT_EQ(Next(s), "10.244.1.0/24");
  // Index 0 is free again, but the next search starts at 2.
  ASSERT_TRUE(s.Release(Net("10.244.0.0/24")).ok());
  EXPECT_EQ(Next(s), "10.244.2.0/24");
  // Takes the other 253 subnets; after index 255 the search start is (255 + 1) % 256 = 0.
  for (int i = 3; i < 256; ++i) ASSERT_EQ(Next(s), "10.244." + std::to_string(i) + ".0/24");
  EXPECT_EQ(Next(s), "10.244.0.0/24");  // back only after every later index
  EXPECT_EQ(Next(s), "error: CIDR allocation failed; there are no remaining CIDRs left to allocate in the accepted range");
}

TEST(CIDRSet, OccupyRanges) {
  struct Case {
    const char* cluster;
    int subnet;
    const char* occupy;
    // The listed indices sit at the edges of a range: a /20 holds 2^(24 - 20) = 16 subnets of /24,
    // here 128 to 143, so 127 and 144 must stay free.
    std::vector<uint64_t> used, free;
    std::string err;
  } cases[] = {
      {"10.244.0.0/16", 24, "10.244.128.0/20", {128, 143}, {127, 144}, ""},
      {"10.244.0.0/16", 24, "10.244.5.7/28", {5}, {4, 6}, ""},  // smaller than a subnet
      {"10.244.0.0/16", 24, "10.0.0.0/8", {0, 255}, {}, ""},    // holds the cluster range
      {"10.244.0.0/16", 24, "192.168.0.0/24", {}, {0, 255}, "is out the range of cluster cidr 10.244.0.0/16"},
      {"10.244.0.0/24", 24, "10.244.0.0/24", {0}, {}, ""},  // one subnet: the whole range
  };
  for (const auto& c : cases) {
    CIDRSet s(Net(c.cluster), c.subnet);
    auto st = s.Occupy(Net(c.occupy));
    if (c.err.empty()) {
      EXPECT_TRUE(st.ok()) << c.occupy << ": " << st.message();
    } else {
      EXPECT_NE(st.message().find(c.err), std::string::npos) << st.message();
    }
    for (auto i : c.used) EXPECT_TRUE(s.Used(i)) << c.occupy << " " << i;
    for (auto i : c.free) EXPECT_FALSE(s.Used(i)) << c.occupy << " " << i;
  }
  // 8 - 16 is negative, so the set gets no subnets and AllocateNext fails without searching.
  CIDRSet none(Net("10.0.0.0/16"), 8);  // a subnet wider than the range
  EXPECT_EQ(none.MaxCIDRs(), 0u);
  EXPECT_FALSE(none.AllocateNext().ok());
}

TEST(CIDRSet, ServiceRangeIsFilteredOut) {
  auto api = std::make_shared<FakeAPI>();
  auto filtered = [&](const char* service) {
    std::optional<IPNet> svc;
    if (service) svc = Net(service);
    // No nodes are passed, so each index found used comes from the service range alone.
    auto a = NewRangeAllocator(api, Net("10.244.0.0/16"), svc, 24, {}, nullptr);
    EXPECT_TRUE(a.ok());
    auto* r = static_cast<RangeAllocator*>(a->get());
    std::vector<uint64_t> used;
    for (uint64_t i = 0; i < 256; ++i) {
      if (r->set().Used(i)) used.push_back(i);
    }
    return used;
  };
  EXPECT_EQ(filtered("10.244.128.0/20").size(), 16u);
  EXPECT_EQ(filtered("10.244.128.0/20").front(), 128u);
  EXPECT_TRUE(filtered("10.96.0.0/12").empty());
  EXPECT_TRUE(filtered(nullptr).empty());
  // A service range that holds the whole cluster range leaves no subnet to allocate, yet
  // construction succeeds.
  EXPECT_EQ(filtered("10.0.0.0/8").size(), 256u);
}

v1::Node MakeNode(const std::string& name, const std::string& cidr = "") {
  v1::Node n;
  n.ObjectMeta.Name = name;
  n.Spec.PodCIDR = cidr;
  return n;
}

TEST(RangeAllocator, WritesRangesToNodes) {
  auto api = std::make_shared<FakeAPI>();
  auto rec = std::make_shared<FakeRecorder>();
  api->PutNode(MakeNode("has", "10.244.0.0/24"));
  api->PutNode(MakeNode("a"));
  api->PutNode(MakeNode("raced"));
  // A /22 has just four /24 subnets, indices 0 to 3, and the node called "has" takes 0 at
  // construction.
  auto made = NewRangeAllocator(api, Net("10.244.0.0/22"), std::nullopt, 24, {MakeNode("has", "10.244.0.0/24")}, rec);
  ASSERT_TRUE(made.ok());
  auto* r = static_cast<RangeAllocator*>(made->get());
  EXPECT_TRUE(r->set().Used(0));
  ASSERT_FALSE(r->AllocateOrOccupyCIDR(MakeNode("a")));
  EXPECT_EQ(api->WaitPodCIDR("a"), "10.244.1.0/24");
  // The write can be seen before the worker has freed the name, so waiting for the range alone is
  // not enough.
  r->WaitIdle();
  // A node that got a range elsewhere keeps it; the allocated one goes back.
  api->PutNode(MakeNode("raced", "10.244.3.0/24"));
  ASSERT_FALSE(r->AllocateOrOccupyCIDR(MakeNode("raced")));
  r->WaitIdle();
  EXPECT_FALSE(r->set().Used(2));
  // Full: the node is told.
  api->PutNode(MakeNode("b"));
  api->PutNode(MakeNode("c"));
  // The search stands at 3, which b takes. For c it wraps to 0, skips the used 0..1 and takes the
  // released 2, which fills the set.
  ASSERT_FALSE(r->AllocateOrOccupyCIDR(MakeNode("b")));
  r->WaitIdle();
  ASSERT_FALSE(r->AllocateOrOccupyCIDR(MakeNode("c")));
  r->WaitIdle();
  // This fails in the calling thread, before the API is asked, so d need not exist on the server
  // and no wait is needed.
  auto err = r->AllocateOrOccupyCIDR(MakeNode("d"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to allocate cidr: CIDR allocation failed; there are no remaining CIDRs left to allocate "
                        "in the accepted range");
  EXPECT_EQ(rec->Reasons().back(), "CIDRNotAvailable");
  // Release: a range outside the cluster range is an error.
  EXPECT_FALSE(r->ReleaseCIDR(MakeNode("a", "10.244.1.0/24")));
  EXPECT_FALSE(r->set().Used(1));
  auto rel = r->ReleaseCIDR(MakeNode("x", "192.168.0.0/24"));
  ASSERT_TRUE(rel);
  EXPECT_NE(rel.Text().find("Error when releasing CIDR 192.168.0.0/24: cidr 192.168.0.0/24 is out the range"),
            std::string::npos);
}

TEST(RangeAllocator, ACopyFromBeforeTheWriteTakesNoSecondRange) {
  auto api = std::make_shared<FakeAPI>();
  auto node = [](const std::string& name, const std::string& uid) {
    auto n = MakeNode(name);
    n.ObjectMeta.UID = uid;
    return n;
  };
  api->PutNode(node("a", "uid-1"));
  auto made = NewRangeAllocator(api, Net("10.244.0.0/16"), std::nullopt, 24, {}, nullptr);
  ASSERT_TRUE(made.ok());
  auto* r = static_cast<RangeAllocator*>(made->get());
  ASSERT_FALSE(r->AllocateOrOccupyCIDR(node("a", "uid-1")));
  EXPECT_EQ(api->WaitPodCIDR("a"), "10.244.0.0/24");
  r->WaitIdle();
  // The informer's copy from before the write comes after it.
  ASSERT_FALSE(r->AllocateOrOccupyCIDR(node("a", "uid-1")));
  r->WaitIdle();
  // A single update shows that the second call returned without queueing work.
  EXPECT_EQ(api->NodeUpdates().size(), 1u);
  EXPECT_FALSE(r->set().Used(1));
  api->PutNode(node("b", "uid-2"));
  ASSERT_FALSE(r->AllocateOrOccupyCIDR(node("b", "uid-2")));
  // Index 1 shows that the stale copy did not move the search start either.
  EXPECT_EQ(api->WaitPodCIDR("b"), "10.244.1.0/24");
  r->WaitIdle();
  // Deleted and made again under the same name: a new node, a new range.
  auto gone = node("a", "uid-1");
  // ReleaseCIDR needs the range to free index 0; the matching UID makes it forget uid-1.
  gone.Spec.PodCIDR = "10.244.0.0/24";
  ASSERT_FALSE(r->ReleaseCIDR(gone));
  api->PutNode(node("a", "uid-3"));
  ASSERT_FALSE(r->AllocateOrOccupyCIDR(node("a", "uid-3")));
  // Index 0 is free, but the search has gone on to 2.
  EXPECT_EQ(api->WaitPodCIDR("a"), "10.244.2.0/24");
  r->WaitIdle();
}

TEST(RangeAllocator, FailedWriteReleasesTheRangeUnlessTheServerTimedOut) {
  namespace apierrors = ::unicorv::machinery::api::errors;
  struct Case {
    const char* name;
    Error err;
    bool kept;  // a timed-out write may have landed: its range stays taken
  } cases[] = {
      {"refused", Error(base::Unavailable("update refused")), false},
      {"server time-out", apierrors::ToError(apierrors::NewServerTimeout({"", "nodes"}, "update", 1)), true},
  };
  for (const auto& c : cases) {
    auto api = std::make_shared<FakeAPI>();
    auto rec = std::make_shared<FakeRecorder>();
    api->PutNode(MakeNode("a"));
    // Five failures use up the five attempts of UpdateCIDRAllocation, so no write succeeds.
    api->FailNodeUpdates(5, c.err);
    auto made = NewRangeAllocator(api, Net("10.244.0.0/16"), std::nullopt, 24, {}, rec);
    ASSERT_TRUE(made.ok());
    auto* r = static_cast<RangeAllocator*>(made->get());
    // Returns no error, as the range is only queued at this point; the failure shows up as an
    // event.
    ASSERT_FALSE(r->AllocateOrOccupyCIDR(MakeNode("a")));
    r->WaitIdle();
    EXPECT_EQ(api->NodeUpdates().size(), 5u) << c.name;
    EXPECT_EQ(r->set().Used(0), c.kept) << c.name;
    EXPECT_EQ(rec->Reasons(), std::vector<std::string>{"CIDRAssignmentFailed"}) << c.name;
  }
}

// The fake server behind a gate: every node read waits until it opens.
class GatedAPI final : public API {
 public:
  explicit GatedAPI(std::shared_ptr<FakeAPI> api) : api_(std::move(api)) {}
  void WaitForRead() {
    // Returns once a worker is inside Get, which means its range is taken and its name is in
    // processing.
    base::MutexLock l(mu_);
    changed_.Wait(l, [&]() REQUIRES(mu_) { return reads_ > 0; });
  }
  void Open() {
    base::MutexLock l(mu_);
    open_ = true;
    changed_.NotifyAll();
  }

  std::pair<v1::Node, Error> Get(const std::string& name, const std::string& rv) override {
    {
      base::MutexLock l(mu_);
      // Counted before the wait, or WaitForRead would not see a blocked read. Waiting gives up
      // mu_, so Open can get in.
      ++reads_;
      changed_.NotifyAll();
      changed_.Wait(l, [&]() REQUIRES(mu_) { return open_; });
    }
    return api_->Get(name, rv);
  }
  Error Patch(const std::string& name, const std::string& patch) override { return api_->Patch(name, patch); }
  std::pair<std::vector<v1::Pod>, Error> ListPodsOnNode(const std::string& node) override {
    return api_->ListPodsOnNode(node);
  }
  Error DeletePod(const std::string& ns, const std::string& name, std::optional<int64_t> grace) override {
    return api_->DeletePod(ns, name, grace);
  }
  std::pair<v1::Pod, Error> UpdatePodStatus(const v1::Pod& pod) override { return api_->UpdatePodStatus(pod); }
  std::pair<v1::Node, Error> UpdateNodeStatus(const v1::Node& node) override { return api_->UpdateNodeStatus(node); }
  std::pair<std::vector<v1::Node>, Error> ListNodes() override { return api_->ListNodes(); }
  Error DeleteNode(const std::string& name) override { return api_->DeleteNode(name); }
  // Not gated: a worker gets here only after its Get has passed the gate.
  std::pair<v1::Node, Error> UpdateNode(const v1::Node& node) override { return api_->UpdateNode(node); }
  Error PatchNodeStatus(const std::string& name, const std::string& patch) override {
    return api_->PatchNodeStatus(name, patch);
  }

 private:
  std::shared_ptr<FakeAPI> api_;
  base::Mutex mu_;
  base::CondVar changed_;
  int reads_ GUARDED_BY(mu_) = 0;
  bool open_ GUARDED_BY(mu_) = false;
};

// Events of a node whose range is still being written (an add and an
// update close together) are ignored: the node takes one range, not one
// per event.
TEST(RangeAllocator, EventsOfANodeBeingAssignedAreIgnored) {
  auto fake = std::make_shared<FakeAPI>();
  auto gated = std::make_shared<GatedAPI>(fake);
  auto node = MakeNode("a");
  node.ObjectMeta.UID = "uid-1";
  fake->PutNode(node);
  auto made = NewRangeAllocator(gated, Net("10.244.0.0/16"), std::nullopt, 24, {}, nullptr);
  ASSERT_TRUE(made.ok());
  auto* r = static_cast<RangeAllocator*>(made->get());
  // Opened before the allocator's workers are joined, whatever fails first.
  struct OpenAtEnd {
    // Locals are destroyed in reverse order, so standing after made is what makes this run first.
    // Without it a failed ASSERT would leave a worker blocked in Get and the join waiting for
    // ever.
    GatedAPI* g;
    ~OpenAtEnd() { g->Open(); }
  } open_at_end{gated.get()};
  ASSERT_FALSE(r->AllocateOrOccupyCIDR(node));
  gated->WaitForRead();  // the worker holds the node's range, unwritten
  auto other = node;
  other.ObjectMeta.UID = "uid-2";  // not recognisable as a stale copy either
  // With a differing UID, only in_processing_ can turn this event away.
  ASSERT_FALSE(r->AllocateOrOccupyCIDR(other));
  // Checked with the gate still shut, while the first range is unwritten.
  EXPECT_FALSE(r->set().Used(1));
  gated->Open();
  EXPECT_EQ(fake->WaitPodCIDR("a"), "10.244.0.0/24");
  r->WaitIdle();
  EXPECT_EQ(fake->NodeUpdates().size(), 1u);
  EXPECT_FALSE(r->set().Used(1));
}

TEST(RangeAllocator, RangesThatAreNotIPv4AreRefused) {
  auto api = std::make_shared<FakeAPI>();
  auto v6 = NewRangeAllocator(api, Net("fd00:10::/48"), std::nullopt, 64, {}, nullptr);
  ASSERT_FALSE(v6.ok());
  EXPECT_EQ(v6.status().message(), "cluster CIDR fd00:10::/48 is not IPv4");
  // A node mask longer than an IPv4 address: no subnet to hand out.
  auto too_long = NewRangeAllocator(api, Net("10.244.0.0/16"), std::nullopt, 40, {}, nullptr);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.status().message(), "node CIDR mask size 40 is longer than the 32 bits of cluster CIDR 10.244.0.0/16");
  // 32 is the longest mask accepted: 2^(32 - 16) = 65536 subnets of one address each.
  EXPECT_TRUE(NewRangeAllocator(api, Net("10.244.0.0/16"), std::nullopt, 32, {}, nullptr).ok());
  // A node's range of another family: refused when it is read, not marked.
  auto made = NewRangeAllocator(api, Net("10.244.0.0/16"), std::nullopt, 24, {MakeNode("n", "fd00:10::/64")}, nullptr);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.status().message(), "failed to parse node n, CIDR fd00:10::/64");
  made = NewRangeAllocator(api, Net("10.244.0.0/16"), std::nullopt, 24, {}, nullptr);
  ASSERT_TRUE(made.ok());
  auto* r = static_cast<RangeAllocator*>(made->get());
  auto occupy = r->AllocateOrOccupyCIDR(MakeNode("m", "fd00:10::/64"));
  ASSERT_TRUE(occupy);
  EXPECT_EQ(occupy.Text(), "failed to parse node m, CIDR fd00:10::/64");
  auto release = r->ReleaseCIDR(MakeNode("m", "fd00:10::/64"));
  ASSERT_TRUE(release);
  EXPECT_EQ(release.Text(), "Failed to parse CIDR fd00:10::/64 on Node m: fd00:10::/64 is not an IPv4 range");
  // Neither the failed occupy nor the failed release may have marked anything.
  for (uint64_t i = 0; i < 256; ++i) EXPECT_FALSE(r->set().Used(i)) << i;
  // The node's name is free again: its next event is handled.
  ASSERT_FALSE(r->AllocateOrOccupyCIDR(MakeNode("m", "10.244.7.0/24")));
  // Occupying runs in the calling thread, so the mark can be checked without a wait.
  EXPECT_TRUE(r->set().Used(7));
}

}  // namespace
}  // namespace unicorv::pkg::controller::node
