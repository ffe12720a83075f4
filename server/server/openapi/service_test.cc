#include "server/server/openapi/service.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>

namespace unicorv::server::server::openapi {
namespace {

namespace http = base::http;

http::ResponseRecorder Get(const mux::PathRecorderMux& m, const std::string& target,
                           std::vector<std::pair<http::bh::field, std::string>> headers = {}) {
  auto r = http::MakeServerRequest(http::Request{http::bh::verb::get, target, 11});
  for (auto& [f, v] : headers) r->msg.set(f, v);
  http::ResponseRecorder rec;
  m.ServeHTTP(*r, rec);
  return rec;
}

TEST(OpenAPIService, ServesIndentedJSONAtBothPathsWithOneTag) {
  mux::PathRecorderMux m("test");
  base::clock::FakeClock clock;
  auto s = OpenAPIService::Register(R"({"swagger":"2.0","paths":{"/a":{}}})", "/swagger.json", m, &clock);
  ASSERT_TRUE(s.ok());
  auto a = Get(m, "/swagger.json");
  auto b = Get(m, "/swagger-2.0.0.json");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\n  \"swagger\": \"2.0\",\n  \"paths\": {\n   \"/a\": {}\n  }\n }");
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(a.header[http::bh::field::etag], b.header[http::bh::field::etag]);
  EXPECT_EQ(a.header[http::bh::field::etag], ComputeEtag(a.body));
  EXPECT_EQ(a.header[http::bh::field::etag].size(), 130u);
  EXPECT_EQ(a.header[http::bh::field::content_type], "application/json");
  EXPECT_EQ(Get(m, "/swagger.json/").status, 404);
}

TEST(OpenAPIService, ConditionalGetsAndUpdates) {
  mux::PathRecorderMux m("test");
  base::clock::FakeClock clock;
  auto s = OpenAPIService::Register(R"({"v":1})", "/swagger.json", m, &clock);
  ASSERT_TRUE(s.ok());
  std::string tag = std::string(Get(m, "/swagger.json").header[http::bh::field::etag]);
  auto cached = Get(m, "/swagger.json", {{http::bh::field::if_none_match, tag}});
  EXPECT_EQ(cached.status, 304);
  EXPECT_TRUE(cached.body.empty());
  std::string modified = std::string(Get(m, "/swagger.json").header[http::bh::field::last_modified]);
  EXPECT_EQ(Get(m, "/swagger.json", {{http::bh::field::if_modified_since, modified}}).status, 304);

  clock.Step(std::chrono::seconds(5));
  ASSERT_TRUE((*s)->UpdateSpec(R"({"v":2})").ok());
  auto fresh = Get(m, "/swagger.json", {{http::bh::field::if_none_match, tag}});
  EXPECT_EQ(fresh.status, 200);
  EXPECT_NE(fresh.header[http::bh::field::etag], tag);
  EXPECT_NE(fresh.body.find("2"), std::string::npos);
  EXPECT_EQ((*s)->GetSpec(), R"({"v":2})");

  // A bad document changes nothing.
  EXPECT_FALSE((*s)->UpdateSpec("{not json").ok());
  EXPECT_EQ((*s)->GetSpec(), R"({"v":2})");
}

TEST(OpenAPIService, RefusesAServingPathWithoutJSONEnding) {
  mux::PathRecorderMux m("test");
  auto s = OpenAPIService::Register("{}", "/openapi", m);
  EXPECT_EQ(s.status().message(), "Serving path must ends with \".json\".");
  EXPECT_TRUE(m.ListedPaths().empty());
}

TEST(OpenAPIService, ReadersSeeWholeSnapshotsWhileItIsReplaced) {
  mux::PathRecorderMux m("test");
  auto s = OpenAPIService::Register(R"({"n":0})", "/swagger.json", m);
  ASSERT_TRUE(s.ok());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 1; i < 200; ++i) ASSERT_TRUE((*s)->UpdateSpec("{\"n\":" + std::to_string(i) + "}").ok());
    stop = true;
  });
  while (!stop) {
    auto rec = Get(m, "/swagger.json");
    ASSERT_EQ(rec.header[http::bh::field::etag], ComputeEtag(rec.body));
  }
  writer.join();
}

TEST(Gzip, RoundTrips) {
  std::string data(10000, 'a');
  std::string gz = Gzip(data);
  ASSERT_GE(gz.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0'));  // no time in the header
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out(data.size(), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(gz.data());
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  inflateEnd(&zs);
  EXPECT_EQ(out, data);
}

}  // namespace
}  // namespace unicorv::server::server::openapi
