/*
 * Runs a NodeCache against a scripted list and watch, with no API server. The reflector works in
 * the background, so the test polls the cache after each event and sends the next one only once
 * the last has shown.
 */
#include "pkg/corvlet/node_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "client/tools/cache/fake_listwatch.h"
#include "machinery/runtime/object.h"

namespace unicorv::pkg::corvlet {
namespace {

namespace cache = ::unicorv::client::tools::cache;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

// The zone label is what tells one version of the node from another; rv is its resource version.
v1::Node Node(const std::string& name, const std::string& label, const std::string& rv) {
  v1::Node n;
  n.ObjectMeta.Name = name;
  n.ObjectMeta.ResourceVersion = rv;
  n.ObjectMeta.Labels = {{"zone", label}};
  return n;
}

// Polls `pred` until it holds, at most a minute.
::testing::AssertionResult Eventually(const std::function<bool()>& pred, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + cache::testing::Record::kWaitLimit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return ::testing::AssertionFailure() << "never " << what;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::testing::AssertionSuccess();
}

std::string Zone(const NodeCache& c) {
  auto n = c.Get();
  return n ? n->ObjectMeta.Labels.at("zone") : "<none>";
}

// The cache shows the agent's node as listed, then as others change it,
// and nothing once it is deleted; nodes of other names are not its own.
TEST(NodeCache, FollowsItsOwnNode) {
  auto w = std::make_shared<cache::testing::FakeWatch>();
  std::atomic<int> watches{0};
  auto lw = std::make_shared<cache::ListWatch>(
      [](const metav1::ListOptions&) {
        v1::NodeList list;
        list.ListMeta.ResourceVersion = "10";
        // The options are ignored, so the name filter is not applied here and "other" reaches the
        // store too. Get still finds n1, as it looks up by name.
        list.Items = {Node("other", "x", "9"), Node("n1", "a", "10")};
        return std::pair<machinery::runtime::ObjectPtr, cache::Error>{machinery::runtime::MakeObject(std::move(list)),
                                                                      {}};
      },
      [&](const metav1::ListOptions&) {
        // The first watch is the one the test sends through. Later ones are fresh and silent, so a
        // reflector that watches again does not share w.
        auto next = watches.fetch_add(1) == 0 ? w : std::make_shared<cache::testing::FakeWatch>();
        return std::pair<cache::WatchPtr, cache::Error>{next, {}};
      });
  std::stop_source stop;
  auto c = NodeCache::NewFromLW(lw, "n1", stop.get_token());
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_TRUE(Eventually([&] { return Zone(**c) == "a"; }, "listed"));
  // Version 11 follows the listed 10, as a real change would.
  w->Send(machinery::watch::kModified, machinery::runtime::MakeObject(Node("n1", "b", "11")));
  EXPECT_TRUE(Eventually([&] { return Zone(**c) == "b"; }, "modified"));
  w->Send(machinery::watch::kDeleted, machinery::runtime::MakeObject(Node("n1", "b", "12")));
  // A deletion must bring Get back to null rather than leave the last known node in place.
  EXPECT_TRUE(Eventually([&] { return (*c)->Get() == nullptr; }, "deleted"));
  stop.request_stop();
}

TEST(NodeCache, WithoutClientStaysEmpty) {
  // A default stop token can never request a stop, which suits a cache that has nothing running.
  auto c = NodeCache::New(nullptr, "n1", std::stop_token());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->Get(), nullptr);
}

}  // namespace
}  // namespace unicorv::pkg::corvlet
