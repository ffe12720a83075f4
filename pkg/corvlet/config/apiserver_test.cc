#include "pkg/corvlet/config/apiserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stop_token>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "client/tools/cache/fake_listwatch.h"

namespace unicorv::pkg::corvlet::config {
namespace {

namespace cache = ::unicorv::client::tools::cache;
namespace cachetesting = ::unicorv::client::tools::cache::testing;

// The sets the source sent, each as its sorted pod names.
struct Sent {
  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::vector<std::string>> sets GUARDED_BY(mu);

  bool Add(types::PodUpdate u) {
    EXPECT_EQ(u.Op, types::PodOperation::SET);
    EXPECT_EQ(u.Source, types::kApiserverSource);
    std::vector<std::string> names;
    for (const auto& p : u.Pods) names.push_back(p->ObjectMeta.Namespace + "/" + p->ObjectMeta.Name);
    std::sort(names.begin(), names.end());
    base::MutexLock l(mu);
    sets.push_back(std::move(names));
    cv.NotifyAll();
    return true;
  }
  std::vector<std::vector<std::string>> WaitFor(size_t n) {
    base::MutexLock l(mu);
    cv.WaitFor(l, std::chrono::seconds(60), [&]() REQUIRES(mu) { return sets.size() >= n; });
    return sets;
  }
};

TEST(SourceApiserverTest, SendsTheWholeSetAfterTheListAndAfterEveryChange) {
  cachetesting::Record record;
  auto lw = std::make_shared<cachetesting::FakeListWatch>(
      &record, std::vector<cache::ObjectRef>{cachetesting::MakePod("ns", "a"), cachetesting::MakePod("ns", "b")}, "5");
  auto watch = std::make_shared<cachetesting::FakeWatch>();
  lw->Script(watch);
  Sent sent;
  std::stop_source stop;
  auto source = SourceApiserver::NewFromLW(lw, [&](types::PodUpdate u) { return sent.Add(std::move(u)); },
                                           stop.get_token());
  ASSERT_TRUE(source.ok()) << source.status().ToString();

  using Sets = std::vector<std::vector<std::string>>;
  EXPECT_EQ(sent.WaitFor(1), (Sets{{"ns/a", "ns/b"}}));
  watch->Send("ADDED", cachetesting::MakePod("other", "c", "6"));
  watch->Send("DELETED", cachetesting::MakePod("ns", "a", "7"));
  EXPECT_EQ(sent.WaitFor(3), (Sets{{"ns/a", "ns/b"}, {"ns/a", "ns/b", "other/c"}, {"ns/b", "other/c"}}));
  stop.request_stop();
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::config
