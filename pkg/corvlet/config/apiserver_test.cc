/*
 * Runs the pod source against a scripted list and watch, then against a small HTTP server, and
 * compares the sets it sends with the pods those sides hold. The callbacks may run on another
 * thread, so they record under a mutex while the test body waits on a condition variable until
 * enough sets have come in. What the callbacks capture by reference is declared before the source,
 * so it outlives the source. The first two tests send watch events in a fixed order; the last one
 * checks the list request as the server receives it.
 */
#include "pkg/corvlet/config/apiserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "base/http/test_util.h"
#include "base/mutex.h"
#include "base/strings/url.h"
#include "client/corvane/clientset.h"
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

  // The names are sorted because the order of the pods within one set is not under test. The set
  // is stored before the notify, so a woken WaitFor finds it.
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
    // After 60 seconds the wait gives up and the sets so far are returned, so a missing set shows
    // up as a failed comparison in the caller and not as a hang.
    cv.WaitFor(l, std::chrono::seconds(60), [&]() REQUIRES(mu) { return sets.size() >= n; });
    return sets;
  }
};

TEST(SourceApiserverTest, SendsTheWholeSetAfterTheListAndAfterEveryChange) {
  cachetesting::Record record;
  auto lw = std::make_shared<cachetesting::FakeListWatch>(
      &record, std::vector<cache::ObjectRef>{cachetesting::MakePod("ns", "a"), cachetesting::MakePod("ns", "b")}, "5");
  auto watch = std::make_shared<cachetesting::FakeWatch>();
  // Scripted before the source exists, so the watch is there whenever the reflector asks for it.
  lw->Script(watch);
  Sent sent;
  std::stop_source stop;
  auto source = SourceApiserver::NewFromLW(lw, [&](types::PodUpdate u) { return sent.Add(std::move(u)); },
                                           stop.get_token());
  ASSERT_TRUE(source.ok()) << source.status().ToString();

  using Sets = std::vector<std::vector<std::string>>;
  // No event has been sent yet, so exactly one set, the listed one, can be there. Sending the
  // events earlier would make this comparison depend on timing.
  EXPECT_EQ(sent.WaitFor(1), (Sets{{"ns/a", "ns/b"}}));
  // ADDED turns {a, b} into {a, b, c} and DELETED then leaves {b, c}: with the listed set that
  // makes three.
  watch->Send("ADDED", cachetesting::MakePod("other", "c", "6"));
  watch->Send("DELETED", cachetesting::MakePod("ns", "a", "7"));
  EXPECT_EQ(sent.WaitFor(3), (Sets{{"ns/a", "ns/b"}, {"ns/a", "ns/b", "other/c"}, {"ns/b", "other/c"}}));
  stop.request_stop();
}

// Each set holds every pod as the server last wrote it, also where the
// pods it had not written since are sent as they were.
TEST(SourceApiserverTest, EachSetHoldsThePodsAsLastWritten) {
  auto pod = [](const std::string& name, const std::string& rv, const std::string& phase) {
    v1::Pod p;
    p.ObjectMeta.Namespace = "ns";
    p.ObjectMeta.Name = name;
    p.ObjectMeta.UID = "uid-" + name;
    p.ObjectMeta.ResourceVersion = rv;
    p.Status.Phase = phase;
    return machinery::runtime::MakeObject(std::move(p));
  };
  cachetesting::Record record;
  auto lw = std::make_shared<cachetesting::FakeListWatch>(
      &record, std::vector<cache::ObjectRef>{pod("a", "5", "Pending"), pod("b", "5", "Pending")}, "5");
  auto watch = std::make_shared<cachetesting::FakeWatch>();
  lw->Script(watch);
  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::map<std::string, std::string>> sets;  // name -> phase
  std::stop_source stop;
  auto source = SourceApiserver::NewFromLW(
      lw,
      [&](types::PodUpdate u) {
        std::map<std::string, std::string> phases;
        // The phases are read out during the callback, so a later change to a pod object could not
        // alter a set recorded earlier.
        for (const auto& p : u.Pods) phases[p->ObjectMeta.Name] = p->Status.Phase;
        base::MutexLock l(mu);
        sets.push_back(std::move(phases));
        cv.NotifyAll();
        return true;
      },
      stop.get_token());
  ASSERT_TRUE(source.ok()) << source.status().ToString();
  // The events alternate between the pods, so each set pairs the pod just written with the other
  // one as it stood: after version 7 both are Running, after version 8 a is Failed and b is still
  // Running.
  watch->Send("MODIFIED", pod("a", "6", "Running"));
  watch->Send("MODIFIED", pod("b", "7", "Running"));
  watch->Send("MODIFIED", pod("a", "8", "Failed"));
  // Declared after the source, so the lock is released before the source's destructor runs and a
  // callback waiting for mu can still finish.
  base::MutexLock l(mu);
  cv.WaitFor(l, std::chrono::seconds(60), [&]() REQUIRES(mu) { return sets.size() >= 4; });
  using Sets = std::vector<std::map<std::string, std::string>>;
  EXPECT_EQ(sets, (Sets{{{"a", "Pending"}, {"b", "Pending"}},
                        {{"a", "Running"}, {"b", "Pending"}},
                        {{"a", "Running"}, {"b", "Running"}},
                        {{"a", "Failed"}, {"b", "Running"}}}));
  stop.request_stop();
}


// What the source asks the server for: the pods of every namespace whose
// spec.nodeName is this node. The first list is sent as one SET, also when
// the node has no pods, so that the merge counts the source as seen.
TEST(SourceApiserverTest, AsksForThePodsBoundToTheNodeInEveryNamespace) {
  struct Case {
    const char* name;
    std::string items;  // the listed pods, JSON
    std::vector<std::string> first_set;
  } cases[] = {
      {"a bound pod",
       R"({"metadata":{"name":"a","namespace":"ns","uid":"u-a","resourceVersion":"5"},"spec":{"nodeName":"node-1"}})",
       {"ns/a"}},
      {"an empty node", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record per case, so the first list seen below belongs to this case.
    struct Seen {
      base::Mutex mu;
      std::vector<std::pair<std::string, std::string>> lists GUARDED_BY(mu);  // path, query
    } seen;
    base::http::testing::TestServer server([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
      base::strings::QueryValues q;
      (void)base::strings::ParseQuery(r.raw_query, q);
      base::http::Response res{boost::beast::http::status::ok, 11};
      res.set(boost::beast::http::field::content_type, "application/json");
      // A watch request is answered with an empty body and is not recorded; only lists are
      // checked.
      const bool watch = q.contains("watch") || r.path.find("/watch/") != std::string::npos;
      if (!watch) {
        base::MutexLock l(seen.mu);
        // A request without a field selector is recorded with an empty string, which then fails
        // the comparison with the expected selector.
        seen.lists.emplace_back(r.path, q.contains("fieldSelector") ? q.at("fieldSelector").front() : "");
        res.body() = R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"5"},"items":[)" + c.items +
                     "]}";
      }
      (void)w.Send(std::move(res));
    });
    ASSERT_TRUE(server.error.ok()) << server.error.message();
    client::rest::Config cfg;
    cfg.Host = server.Url("");
    cfg.QPS = -1;
    auto cs = client::corvane::Clientset::NewForConfig(cfg);
    ASSERT_TRUE(cs.ok()) << cs.status().message();
    Sent sent;
    std::stop_source stop;
    auto source = SourceApiserver::New(**cs, "node-1", [&](types::PodUpdate u) { return sent.Add(std::move(u)); },
                                       stop.get_token());
    ASSERT_TRUE(source.ok()) << source.status().ToString();
    auto sets = sent.WaitFor(1);
    // An empty outer vector means that nothing was sent before the timeout. The empty node still
    // passes here, as it yields one set with no names in it.
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets.front(), c.first_set);
    stop.request_stop();
    // Destroys the source while the server and the record its requests end up in still exist.
    source->reset();
    base::MutexLock l(seen.mu);
    ASSERT_FALSE(seen.lists.empty());
    // The path has no namespace segment, which is how a list across namespaces is asked for. Later
    // lists may follow, so the first one is compared.
    EXPECT_EQ(seen.lists.front(), (std::pair<std::string, std::string>{"/api/v1/pods", "spec.nodeName=node-1"}));
  }
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::config
