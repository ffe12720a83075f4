#include "server/server/loop_answers.h"

#include <gtest/gtest.h>

namespace unicorv::server::server {
namespace {

namespace bh = base::http::bh;

TEST(AnswersOnLoop, OnlyAPlainGetOfOneNamedObjectOfAStoreBackedCoreKind) {
  struct Case {
    bh::verb method;
    std::string target;
    bool on_loop;
  } cases[] = {
      {bh::verb::get, "/api/v1/namespaces/ns/pods/p", true},
      {bh::verb::get, "/api/v1/namespaces/ns/configmaps/c?pretty=true", true},
      {bh::verb::get, "/api/v1/nodes/n", true},
      {bh::verb::get, "/api/v1/namespaces/ns", true},
      // They wait: a watch, a version the cache may not have reached.
      {bh::verb::get, "/api/v1/namespaces/ns/pods/p?watch=true", false},
      {bh::verb::get, "/api/v1/namespaces/ns/pods/p?resourceVersion=5", false},
      // Lists, subresources (logs, exec, proxy) and other methods.
      {bh::verb::get, "/api/v1/namespaces/ns/pods", false},
      {bh::verb::get, "/api/v1/namespaces/ns/pods/p/log", false},
      {bh::verb::get, "/api/v1/nodes/n/proxy", false},
      {bh::verb::put, "/api/v1/namespaces/ns/pods/p", false},
      {bh::verb::delete_, "/api/v1/namespaces/ns/pods/p", false},
      // Kinds whose read reaches another component, other groups (an
      // aggregated group is proxied), empty segments.
      {bh::verb::get, "/api/v1/componentstatuses/c", false},
      {bh::verb::get, "/apis/apps/v1beta1/namespaces/ns/deployments/d", false},
      {bh::verb::get, "/api/v1/namespaces//pods/p", false},
      {bh::verb::get, "/api/v1/namespaces/ns/pods/p/", false},
  };
  for (const Case& c : cases) {
    base::http::Request msg;
    msg.method(c.method);
    msg.target(c.target);
    auto r = base::http::MakeServerRequest(std::move(msg));
    ASSERT_TRUE(r.ok()) << c.target;
    EXPECT_EQ(AnswersOnLoop(*r), c.on_loop) << bh::to_string(c.method) << " " << c.target;
  }
}

}  // namespace
}  // namespace unicorv::server::server
