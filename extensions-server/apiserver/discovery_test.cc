// The discovery handlers of custom resources: a group document at
// /apis/<group>, a resource list at /apis/<group>/<version>, each served by
// the handler stored for it while there is one, everything else by the
// delegate.
#include "extensions-server/apiserver/discovery.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace unicorv::extensions_server::apiserver {
namespace {

// A handler that answers 200 with its own name.
base::http::Handler Named(std::string name) {
  return [name](base::http::ServerRequest&, base::http::ResponseWriter& w) {
    (void)w.Send(base::http::PlainError(200, name));
  };
}

std::string Serve(const std::function<void(base::http::ServerRequest&, base::http::ResponseWriter&)>& serve,
                  const std::string& path) {
  base::http::ServerRequest req;
  req.path = path;
  base::http::ResponseRecorder w;
  serve(req, w);
  return w.body.substr(0, w.body.find('\n'));
}

TEST(DiscoveryHandlers, StoredDocumentsServeTheirPathsAndTheRestGoesToTheDelegate) {
  VersionDiscoveryHandler versions(Named("delegate"));
  GroupDiscoveryHandler groups(Named("delegate"));
  EXPECT_FALSE(versions.GetDiscovery({"ex.test", "v1"}));
  EXPECT_FALSE(groups.GetDiscovery("ex.test"));

  versions.SetDiscovery({"ex.test", "v1"}, Named("ex.test/v1"));
  groups.SetDiscovery("ex.test", Named("ex.test"));
  ASSERT_TRUE(versions.GetDiscovery({"ex.test", "v1"}));
  ASSERT_TRUE(groups.GetDiscovery("ex.test"));
  EXPECT_FALSE(versions.GetDiscovery({"ex.test", "v2"}));

  auto version = [&](auto& req, auto& w) { versions.ServeHTTP(req, w); };
  auto group = [&](auto& req, auto& w) { groups.ServeHTTP(req, w); };
  struct Case {
    const char* path;
    std::string by_version, by_group;
  } cases[] = {
      {"/apis/ex.test/v1", "ex.test/v1", "delegate"},
      {"/apis/ex.test/v1/", "ex.test/v1", "delegate"},
      {"/apis/ex.test/v2", "delegate", "delegate"},
      {"/apis/ex.test", "delegate", "ex.test"},
      {"/apis/ex.test/", "delegate", "ex.test"},
      {"/apis/other.test", "delegate", "delegate"},
      {"/api/ex.test/v1", "delegate", "delegate"},
      {"/apis", "delegate", "delegate"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Serve(version, c.path), c.by_version) << c.path;
    EXPECT_EQ(Serve(group, c.path), c.by_group) << c.path;
  }

  versions.UnsetDiscovery({"ex.test", "v1"});
  groups.UnsetDiscovery("ex.test");
  groups.UnsetDiscovery("never.test");  // nothing to remove: no change
  EXPECT_FALSE(versions.GetDiscovery({"ex.test", "v1"}));
  EXPECT_EQ(Serve(version, "/apis/ex.test/v1"), "delegate");
  EXPECT_EQ(Serve(group, "/apis/ex.test"), "delegate");
}

}  // namespace
}  // namespace unicorv::extensions_server::apiserver
