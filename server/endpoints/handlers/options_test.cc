// GET with the storage's own options, the rest of the path among them.
#include <gtest/gtest.h>

#include "pkg/api/types.h"
#include "server/endpoints/handlers/handlers.h"
#include "server/endpoints/testing/pods.h"

namespace unicorv::server::endpoints::handlers {
namespace {

namespace http = base::http;
namespace api = pkg::api;

class ProxyOptionsGetter final : public rest::GetterWithOptions {
 public:
  ObjectPtr New() const override { return testing::MakePod(""); }
  rest::OptionsSpec NewGetOptions() const override {
    return {std::make_shared<runtime::Object>(runtime::Object::From(api::PodProxyOptions{})), true, "path"};
  }
  rest::ObjectResult Get(const rest::Context&, const std::string& name, const ObjectPtr& options) const override {
    seen = options->As<api::PodProxyOptions>()->Path;
    return {testing::MakePod(name, "default"), Error()};
  }
  mutable std::string seen;
};

TEST(GetWithOptionsTest, ThePathRemainderIsTheOptionsPathParameter) {
  RequestScope scope = testing::PodScope();
  scope.Subresource = "proxy";
  auto getter = std::make_shared<ProxyOptionsGetter>();
  auto h = GetResourceWithOptions(getter, scope, true);
  struct Case {
    std::string target, want;
  };
  for (const Case& c : std::vector<Case>{{"/api/v1/namespaces/default/pods/foo/proxy/a/b", "a/b"},
                                         {"/api/v1/namespaces/default/pods/foo/proxy", ""},
                                         {"/api/v1/namespaces/default/pods/foo/proxy/x?path=ignored", "x"}}) {
    auto req = testing::MakeRequest({.target = c.target});
    http::ResponseRecorder w;
    h(req, w);
    EXPECT_EQ(w.status, 200) << c.target << ": " << w.body;
    EXPECT_EQ(getter->seen, c.want) << c.target;
  }
}

}  // namespace
}  // namespace unicorv::server::endpoints::handlers
