#include "hoard/embed/discover.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hoard/client/form.h"
#include "hoard/client/test_util.h"
#include "hoard/discovery/discovery.h"
#include "hoard/store/store.h"

namespace unicorv::hoard::embed {
namespace {

namespace bh = base::http::bh;

// A discovery service that answers reads from a real v2 key tree; the joins
// below fail before anything is written.
class ReadOnlyService {
 public:
  void Handle(base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    client::Values q = client::ParseQuery(r.raw_query);
    bool recursive = q.count("recursive") && q["recursive"][0] == "true";
    auto ev = tree->Get(r.path, recursive, false);
    base::http::Response res;
    if (!ev.ok()) {
      ev.error().WriteTo(res);
    } else {
      res.result(200);
      res.body() = store::EventToJson(**ev);
      res.set("X-Hoard-Index", std::to_string(tree->Index()));
    }
    (void)w.Send(std::move(res));
  }

  std::unique_ptr<store::Store> tree = store::New({});
  client::testing::LoopbackServer server{
      [this](base::http::ServerRequest& r, base::http::ResponseWriter& w) { Handle(r, w); }};
};

// A join that fails says which discovery step failed and keeps its cause,
// text and kind.
TEST(JoinDiscoveryTest, FailedJoinNamesTheStepAndItsCause) {
  struct Case {
    const char* name;
    const char* size;  // nullptr: no size key
    const base::ErrorKind& cause;
  } cases[] = {
      {"size key missing", nullptr, discovery::kErrSizeNotFound},
      {"cluster full", "1", discovery::kErrFullCluster},
  };
  for (const auto& c : cases) {
    ReadOnlyService svc;
    ASSERT_TRUE(svc.server.ok());
    ASSERT_TRUE(svc.tree->Create("/token", true, "", false, {}).ok());
    if (c.size != nullptr) {
      ASSERT_TRUE(svc.tree->Create("/token/_config/size", false, c.size, false, {}).ok());
      ASSERT_TRUE(svc.tree->Create("/token/abc", false, "other=http://127.0.0.1:1", false, {}).ok());
    }
    Config cfg = NewConfig();
    cfg.Name = "m1";
    cfg.Durl = svc.server.URL() + "/token";
    PeerURLsMap self{{"m1", {"http://127.0.0.1:2380"}}};
    std::stop_source stop;
    auto got = JoinDiscovery(cfg, self, cfg.Durl, stop.get_token());
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.status().message(),
              "failed to join discovery cluster (" + std::string(c.cause.message()) + ")")
        << c.name;
    EXPECT_TRUE(base::Is(got.status(), c.cause)) << c.name;
  }
}

// A name that is not in the initial cluster is refused before any request,
// and shows with escapes, so a quote or line feed in it cannot forge the text.
TEST(JoinDiscoveryTest, OwnNameMissingIsQuotedWithEscapes) {
  struct Case {
    std::string name, shown;
  } cases[] = {
      {"m1", R"("m1")"},
      {"m\"1\nx", R"("m\"1\nx")"},
  };
  for (const auto& c : cases) {
    Config cfg = NewConfig();
    cfg.Name = c.name;
    PeerURLsMap self{{"other", {"http://127.0.0.1:2380"}}};
    std::stop_source stop;
    auto got = JoinDiscovery(cfg, self, "http://127.0.0.1:1/token", stop.get_token());
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.status().message(),
              "couldn't find local name " + c.shown + " in the initial cluster configuration")
        << c.name;
  }
}

}  // namespace
}  // namespace unicorv::hoard::embed
