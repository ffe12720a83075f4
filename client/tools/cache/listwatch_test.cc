#include "client/tools/cache/listwatch.h"

#include <gtest/gtest.h>

#include <mutex>

#include "client/rest/config.h"
#include "pkg/api/register.h"

namespace unicorv::client::tools::cache {
namespace {

// Records every request and refuses it: only the requests matter here.
class Recorder final : public rest::HTTPClient {
 public:
  base::Result<rest::HTTPResponse> Do(const rest::HTTPRequest& req) override {
    std::lock_guard l(mu);
    seen.push_back(req.method + " " + req.url);
    return base::InvalidArgument("recorded");
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

TEST(ListWatchFromClientTest, ListAndWatchRequests) {
  auto rec = std::make_shared<Recorder>();
  rest::Config cfg;
  cfg.Host = "http://127.0.0.1:1";
  cfg.APIPath = "/api";
  cfg.GroupVersion = runtime::GroupVersion("", "v1");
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
  EXPECT_TRUE(lw->Watch(o).second);
  ASSERT_EQ(rec->seen.size(), 2u);
  EXPECT_EQ(rec->seen[0], "GET http://127.0.0.1:1/api/v1/namespaces/ns/pods?fieldSelector=spec.nodeName%3Dn1&resourceVersion=0");
  EXPECT_EQ(rec->seen[1],
            "GET http://127.0.0.1:1/api/v1/namespaces/ns/pods?fieldSelector=spec.nodeName%3Dn1&resourceVersion=12&"
            "timeoutSeconds=301&watch=true");
}

}  // namespace
}  // namespace unicorv::client::tools::cache
