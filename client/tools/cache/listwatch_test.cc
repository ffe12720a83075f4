/*
 * Checks the URLs that a REST-backed list and watch send, and how a wait moves from listed items
 * to watch events. The first test swaps in a transport that records and refuses, so no server is
 * needed. The second uses scripted fakes and a shared record of the versions at which watches were
 * opened.
 */
#include "client/tools/cache/listwatch.h"

#include <gtest/gtest.h>


#include "base/mutex.h"
#include "client/rest/config.h"
#include "client/tools/cache/fake_listwatch.h"
#include "pkg/api/register.h"

namespace unicorv::client::tools::cache {
namespace {

// Records every request and refuses it: only the requests matter here.
class Recorder final : public rest::HTTPClient {
 public:
  base::Result<rest::HTTPResponse> Do(const rest::HTTPRequest& req) override {
    base::MutexLock l(mu);
    seen.push_back(req.method + " " + req.url);
    // This refusal is why the test expects an error from both List and Watch.
    return base::InvalidArgument("recorded");
  }
  base::Mutex mu;
  std::vector<std::string> seen;
};

TEST(ListWatchFromClientTest, ListAndWatchRequests) {
  auto rec = std::make_shared<Recorder>();
  rest::Config cfg;
  cfg.Host = "http://127.0.0.1:1";
  cfg.APIPath = "/api";
  cfg.GroupVersion = runtime::GroupVersion("", "v1");
  // An aliasing shared_ptr with an empty owner: it points at the codec factory without owning it,
  // so dropping the config never deletes it.
  cfg.NegotiatedSerializer = std::shared_ptr<const machinery::runtime::serializer::CodecFactory>(
      std::shared_ptr<void>(), &pkg::api::Codecs());
  cfg.Transport = rec;
  auto client = rest::RESTClientFor(cfg);
  ASSERT_TRUE(client.ok()) << client.status().message();
  auto lw = NewListWatchFromClient(*client, "pods", "ns", machinery::fields::Selector::HasTerm("spec.nodeName", "n1"));

  metav1::ListOptions o;
  o.ResourceVersion = "0";
  EXPECT_TRUE(lw->List(o).second);
  o.ResourceVersion = "12";
  o.TimeoutSeconds = 301;
  // The test leaves `o.Watch` unset; the "watch=true" expected below is added by the watch
  // closure.
  EXPECT_TRUE(lw->Watch(o).second);
  ASSERT_EQ(rec->seen.size(), 2u);
  // The "=" inside the selector's value is escaped as %3D, and the unset timeout is left out of
  // the query.
  EXPECT_EQ(rec->seen[0], "GET http://127.0.0.1:1/api/v1/namespaces/ns/pods?fieldSelector=spec.nodeName%3Dn1&resourceVersion=0");
  EXPECT_EQ(rec->seen[1],
            "GET http://127.0.0.1:1/api/v1/namespaces/ns/pods?fieldSelector=spec.nodeName%3Dn1&resourceVersion=12&"
            "timeoutSeconds=301&watch=true");
}

}  // namespace
}  // namespace unicorv::client::tools::cache

namespace unicorv::client::tools::cache {
namespace {

using testing::FakeListWatch;
using testing::FakeWatch;
using testing::MakePod;
using testing::NameOf;
using testing::Record;

// Looks at the object's name and ignores the event type, so a listed item and a MODIFIED event can
// both meet it.
machinery::watch::ConditionFunc Named(std::string name) {
  return [name](const machinery::watch::Event& e) -> base::Result<bool> {
    return NameOf(Item(ObjectRef(e.object))) == name;
  };
}

TEST(ListWatchUntilTest, ListedItemsFirstThenTheWatch) {
  Record rec;
  std::vector<ObjectRef> items{MakePod("ns", "a"), MakePod("ns", "b")};
  FakeListWatch met(&rec, items, "7");
  met.reflector_options = false;
  // "a" is tested first and fails, then "b" meets the condition, so the last event holds "b".
  auto r = ListWatchUntil(std::chrono::seconds(0), met, {Named("b")});
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(NameOf(Item(ObjectRef(r.last->object))), "b");
  EXPECT_TRUE(rec.watch_versions.empty());  // met by the list: no watch

  // "c" is not listed: the watch starts at the list's version with "c" and
  // every condition after it, even one the list already met.
  FakeListWatch unmet(&rec, items, "7");
  unmet.reflector_options = false;
  auto w = std::make_shared<FakeWatch>();
  unmet.Script(w);
  // Both events are queued before the wait starts, because ListWatchUntil runs on this thread and
  // nothing could send them later.
  w->Send(machinery::watch::kAdded, MakePod("ns", "c", "8"));
  w->Send(machinery::watch::kModified, MakePod("ns", "a", "9"));
  // Neither listed item is "c", so both conditions go to the watch: the event at version 8 meets
  // the first, the one at 9 the second.
  auto r2 = ListWatchUntil(std::chrono::seconds(0), unmet, {Named("c"), Named("a")});
  ASSERT_TRUE(r2.status.ok()) << r2.status.message();
  // Listed items are presented as ADDED, so MODIFIED proves that "a" was met by the watch and not
  // by the list.
  EXPECT_EQ(r2.last->type, machinery::watch::kModified);
  EXPECT_EQ(rec.watch_versions, (std::vector<std::string>{"7"}));
}

}  // namespace
}  // namespace unicorv::client::tools::cache
