#include "hoard/hoardserver/proposer.h"

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "hoard/hoardserver/errors.h"
#include "hoard/mvcc/backend/engine.h"

namespace unicorv::hoard::hoardserver {
namespace {

Context Ctx() { return Context::WithTimeout(std::chrono::seconds(30)); }

// A node that refuses every proposal with `refusal`, as the state machine
// does while no leader is known.
class RefusingNode final : public raft::Node {
 public:
  explicit RefusingNode(base::Status refusal) : refusal_(std::move(refusal)) {}
  void Advance() override {}
  raft::ConfState ApplyConfChange(const raft::ConfChange&) override { return {}; }
  base::Status Campaign(const raft::Context&) override { return base::OkStatus(); }
  base::Status Propose(const raft::Context&, std::string) override { return refusal_; }
  void ProposeAsync(const raft::Context&, std::string, std::function<void(const base::Status&)> done) override {
    done(refusal_);
  }
  base::Status ProposeConfChange(const raft::Context&, const raft::ConfChange&) override { return refusal_; }
  base::Status ReadIndex(const raft::Context&, std::string) override { return base::OkStatus(); }
  base::Result<raft::Ready> Ready(const raft::Context&) override { return raft::ErrNodeStopped(); }
  void ReportSnapshot(uint64_t, raft::SnapshotStatus) override {}
  void ReportUnreachable(uint64_t) override {}
  raft::Status Status() override { return {}; }
  base::Status Step(const raft::Context&, raft::Message) override { return base::OkStatus(); }
  void Stop() override {}
  void Tick() override {}
  void TransferLeadership(const raft::Context&, uint64_t, uint64_t) override {}

 private:
  const base::Status refusal_;
};

// A proposer whose log takes nothing: without a node, a request it lets
// through stops at the disk check (the log is said to wait for space).
struct Fixture {
  explicit Fixture(raft::Node* node = nullptr) {
    be = std::make_unique<mvcc::backend::Backend>(mvcc::backend::NewMemEngineEnv(), "db");
    auth::AuthStoreOptions ao;
    ao.run_token_keeper = false;
    as = auth::NewAuthStore(
        be.get(), [](uint64_t, auth::Deadline, std::stop_token, const base::ShareOwner&) { return true; }, ao);
    if (node == nullptr) disk.SetLogFull(true);
    proposer = std::make_unique<Proposer>(Proposer::Deps{.cfg = &cfg,
                                                         .clock = &base::clock::RealClock::Get(),
                                                         .shared = &sh,
                                                         .node = node,
                                                         .disk = &disk,
                                                         .auth = as.get(),
                                                         .ids = &ids,
                                                         .gate = &gate,
                                                         .done = done.get_token()});
  }
  ~Fixture() {
    proposer.reset();
    (void)as->Close();
    (void)be->Close();
  }

  ServerConfig cfg;
  Shared sh;
  DiskSpaceGuard disk{{}, 0};
  pkg::idutil::Generator ids{1, 0};
  base::Gate gate;
  std::stop_source done;
  std::unique_ptr<mvcc::backend::Backend> be;
  std::unique_ptr<auth::AuthStore> as;
  std::unique_ptr<Proposer> proposer;
};

// The apply may lag the commit by 5,000 entries; one more and a request is
// refused before anything is proposed.
TEST(ProposerTest, RefusesOnlyWhenTheApplyLagsTheCommitByMoreThan5000) {
  struct Case {
    uint64_t applied, committed;
    bool refused;
  };
  for (const Case& c : {Case{0, 5000, false}, Case{0, 5001, true}, Case{10, 5010, false}, Case{10, 5011, true},
                        Case{7000, 100, false}}) {
    SCOPED_TRACE(testing::Message() << "applied " << c.applied << ", committed " << c.committed);
    Fixture f;
    f.sh.applied_index = c.applied;
    f.sh.committed_index = c.committed;
    pb::InternalRaftRequest r;
    r.mutable_put()->set_key("k");
    auto got = f.proposer->ProcessOnce(Ctx(), r);
    ASSERT_FALSE(got.ok());
    if (c.refused) {
      EXPECT_TRUE(base::Is(got.status(), kErrTooManyRequests)) << got.status().ToString();
      EXPECT_EQ(got.status().message(), "hoardserver: too many requests");
    } else {
      EXPECT_TRUE(base::Is(got.status(), kErrNoDiskSpace)) << got.status().ToString();
    }
  }
}

// A put sized so that its entry, with the header the proposer gives it, is
// `bytes` long.
pb::InternalRaftRequest PutOfEncodedSize(size_t bytes) {
  pkg::idutil::Generator same{1, 0};  // the fixture's first ID
  pb::InternalRaftRequest r;
  r.mutable_put()->set_key("k");
  r.mutable_header()->set_id(same.Next());
  for (size_t v = bytes; v > 0; --v) {
    r.mutable_put()->set_value(std::string(v, 'x'));
    if (r.ByteSizeLong() == bytes) {
      r.clear_header();
      return r;
    }
  }
  ADD_FAILURE() << "no put encodes to " << bytes << " bytes";
  r.clear_header();
  return r;
}

// An entry of exactly 1.5 MiB is proposed; one byte more is refused.
TEST(ProposerTest, RefusesAnEntryLongerThanOneAndAHalfMebibytes) {
  for (size_t bytes : {size_t{1572864}, size_t{1572865}}) {
    SCOPED_TRACE(bytes);
    Fixture f;
    pb::InternalRaftRequest r = PutOfEncodedSize(bytes);
    auto got = f.proposer->ProcessOnce(Ctx(), r);
    ASSERT_FALSE(got.ok());
    if (bytes > 1572864) {
      EXPECT_TRUE(base::Is(got.status(), kErrRequestTooLarge)) << got.status().ToString();
    } else {
      EXPECT_TRUE(base::Is(got.status(), kErrNoDiskSpace)) << got.status().ToString();
    }
  }
}

// A proposal the node refuses ends the request with the node's error at
// once, rather than when the request's deadline passes.
TEST(ProposerTest, AnswersAProposalTheNodeRefusesWithTheNodesError) {
  RefusingNode node(raft::ErrProposalDropped());
  Fixture f(&node);
  auto got = f.proposer->ProcessOnce(Ctx(), PutOfEncodedSize(64));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.status(), raft::kErrProposalDropped)) << got.status().ToString();
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver
