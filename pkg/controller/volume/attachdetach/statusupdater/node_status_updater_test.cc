/*
 * Runs the status updater on a real actual state and a node store filled by hand, with a patcher
 * that records patches instead of sending them. A test marks volumes attached, which flags their
 * nodes, calls UpdateNodeStatuses and compares the recorded patches and the log. A second call
 * shows which nodes were left flagged.
 */
#include "pkg/controller/volume/attachdetach/statusupdater/node_status_updater.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "client/informers/factory.h"

namespace unicorv::pkg::controller::volume::attachdetach::statusupdater {
namespace {

class FakePatcher final : public NodeStatusPatcher {
 public:
  Error PatchStatus(const std::string& node, const std::string& patch) override {
    // Recorded before the refusal, so a refused patch is counted as well. A second patch for the
    // same node replaces the first.
    patches[node] = patch;
    if (failing.count(node)) return Error(base::Unavailable("refused"));
    return {};
  }
  std::set<std::string> failing;
  std::map<std::string, std::string> patches;
};

class Fixture {
 public:
  Fixture() {
    client::rest::Config cfg;
    cfg.Host = "http://127.0.0.1:1";
    cfg.QPS = -1;
    // The clientset is needed to build the informer factory. No informer is started here, so
    // nothing is fetched through it.
    cs_ = *client::corvane::Clientset::NewForConfig(cfg);
    factory_ = std::make_unique<client::informers::SharedInformerFactory>(cs_, std::chrono::seconds(0));
    updater_ = NewNodeStatusUpdater(patcher_, factory_->Core().V1().Nodes().Lister(), &asw_);
  }
  void AddNode(const std::string& name, std::vector<v1::AttachedVolume> attached = {}) {
    v1::Node n;
    n.ObjectMeta.Name = name;
    n.Status.VolumesAttached = std::move(attached);
    // Puts the node straight into the store the lister reads, in place of a watch.
    ASSERT_TRUE(factory_->Core().V1().Nodes().Informer()->GetIndexer()->Update(
                    std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(n)))
                    .ok());
  }

  std::shared_ptr<client::corvane::Clientset> cs_;
  std::unique_ptr<client::informers::SharedInformerFactory> factory_;
  std::shared_ptr<FakePatcher> patcher_ = std::make_shared<FakePatcher>();
  cache::ActualStateOfWorld asw_;
  std::unique_ptr<NodeStatusUpdater> updater_;
};

TEST(NodeStatusUpdaterTest, PatchesCarryTheWholeList) {
  struct Case {
    std::string name;
    std::vector<v1::AttachedVolume> shown;
    std::vector<std::string> attached;
    std::string patch;
    std::string logged;  // empty: no write
  };
  for (const auto& c : std::vector<Case>{
           {"two down to one", {{"a", "/dev/a"}, {"b", "/dev/b"}}, {"a"},
            R"({"status":{"volumesAttached":[{"devicePath":"/dev/a","name":"a"}]}})",
            R"(patchBytes: "{\"status\":{\"volumesAttached\":[{\"devicePath\":\"/dev/a\",\"name\":\"a\"}]}}" VolumesAttached: [{a /dev/a}])"},
           {"last one gone", {{"a", "/dev/a"}}, {}, R"({"status":{"volumesAttached":null}})",
            R"(patchBytes: "{\"status\":{\"volumesAttached\":null}}" VolumesAttached: [])"},
           {"already shown", {{"a", "/dev/a"}}, {"a"}, "{}", R"(patchBytes: "{}" VolumesAttached: [{a /dev/a}])"},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.AddNode("n", c.shown);
    ASSERT_TRUE(f.asw_.MarkVolumeAsAttached("a", nullptr, "n", "/dev/a").ok());
    // The set-up attaches volume a in every case; an empty `attached` takes it off again, which
    // leaves the node due with an empty list. Beyond being empty or not, the contents of
    // `attached` are not used.
    if (c.attached.empty()) f.asw_.MarkVolumeAsDetached("a", "n");
    // The updater logs its success line at level 4.
    base::testing::ScopedVerbosity v4(4);
    base::testing::LogCapture log;
    EXPECT_FALSE(f.updater_->UpdateNodeStatuses());
    // If nothing was sent, this lookup yields an empty string, which no case expects, so a missing
    // write fails the test.
    EXPECT_EQ(f.patcher_->patches["n"], c.patch);
    EXPECT_TRUE(log.Has("Updating status for node \"n\" succeeded. " + c.logged));
  }
}

// One refused write neither drops the other nodes' writes nor its own: the
// node is written again by the next pass.
TEST(NodeStatusUpdaterTest, AFailedNodeStaysMarkedAndOthersAreWritten) {
  Fixture f;
  for (std::string n : {"a", "b", "c"}) {
    f.AddNode(n);
    ASSERT_TRUE(f.asw_.MarkVolumeAsAttached("vol-" + n, nullptr, n, "").ok());
  }
  ASSERT_TRUE(f.asw_.MarkVolumeAsAttached("vol-gone", nullptr, "gone", "").ok());  // no such node
  f.patcher_->failing = {"a"};
  Error err = f.updater_->UpdateNodeStatuses();
  // The error is the refusal for a; the missing node is skipped and adds none.
  EXPECT_TRUE(err);
  EXPECT_EQ(f.patcher_->patches.size(), 3u);  // a (refused), b and c
  // Cleared so that the next count covers the second call alone.
  f.patcher_->patches.clear();
  f.patcher_->failing.clear();
  EXPECT_FALSE(f.updater_->UpdateNodeStatuses());
  EXPECT_EQ(f.patcher_->patches.size(), 1u);
  EXPECT_TRUE(f.patcher_->patches.count("a"));  // only the refused one again; the missing node is not re-marked
}

}  // namespace
}  // namespace unicorv::pkg::controller::volume::attachdetach::statusupdater
