/*
 * Exercises the document service through the handlers it registers, so the tests see status,
 * headers and body as a client would. Most tests put a small document behind "/swagger.json",
 * fetch it once without conditions, and derive tags, dates, offsets and lengths from that answer
 * instead of writing them out. Later requests then vary the headers, the method or the document
 * and compare with the baseline. One test replaces the document from a second thread while it
 * reads, and the gzip helpers are also called directly.
 */
#include "server/server/openapi/service.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>

#include "server/server/openapi/merge.h"
#include "server/server/openapi/openapiv2/convert.h"

namespace unicorv::server::server::openapi {
namespace {

namespace http = base::http;

// Sends one request straight into the mux and returns what the handler recorded, with no socket
// involved. The version number 11 means HTTP/1.1. Headers are placed with set, which replaces, so
// a field listed twice keeps its last value.
http::ResponseRecorder Get(const mux::PathRecorderMux& m, const std::string& target,
                           std::vector<std::pair<http::bh::field, std::string>> headers = {},
                           http::bh::verb method = http::bh::verb::get) {
  auto r = http::MakeServerRequest(http::Request{method, target, 11});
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
  // Indentation is one space per level plus one extra on each line after the first. "swagger" at
  // level one therefore has two spaces, "/a" at level two has three, and the final brace at level
  // zero has one. Members keep the order of the input.
  EXPECT_EQ(a.body, "{\n  \"swagger\": \"2.0\",\n  \"paths\": {\n   \"/a\": {}\n  }\n }");
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(a.header[http::bh::field::etag], b.header[http::bh::field::etag]);
  EXPECT_EQ(a.header[http::bh::field::etag], ComputeEtag(a.body));
  // 128 hex digits and the two quotes make 130.
  EXPECT_EQ(a.header[http::bh::field::etag].size(), 130u);
  EXPECT_EQ(a.header[http::bh::field::content_type], "application/json");
  // The serving path matches exactly; a trailing slash is a different, unknown path.
  EXPECT_EQ(Get(m, "/swagger.json/").status, 404);
}

TEST(OpenAPIService, ConditionalGetsAndUpdates) {
  mux::PathRecorderMux m("test");
  base::clock::FakeClock clock;
  auto s = OpenAPIService::Register(R"({"info":{"version":"1"}})", "/swagger.json", m, &clock);
  ASSERT_TRUE(s.ok());
  // The recorder is a temporary, so the tag is copied into a string before the statement ends and
  // destroys the header it came from.
  std::string tag = std::string(Get(m, "/swagger.json").header[http::bh::field::etag]);
  auto cached = Get(m, "/swagger.json", {{http::bh::field::if_none_match, tag}});
  EXPECT_EQ(cached.status, 304);
  EXPECT_TRUE(cached.body.empty());
  std::string modified = std::string(Get(m, "/swagger.json").header[http::bh::field::last_modified]);
  // A date equal to the last-modified time counts as unchanged; the document need not be older
  // than the date sent.
  EXPECT_EQ(Get(m, "/swagger.json", {{http::bh::field::if_modified_since, modified}}).status, 304);

  std::string pb_tag = std::string(Get(m, "/swagger-2.0.0.pb-v1").header[http::bh::field::etag]);
  EXPECT_EQ(Get(m, "/swagger-2.0.0.pb-v1", {{http::bh::field::if_none_match, pb_tag}}).status, 304);
  // Each form has its own tag: the JSON form's does not match the others.
  EXPECT_EQ(Get(m, "/swagger-2.0.0.pb-v1", {{http::bh::field::if_none_match, tag}}).status, 200);
  EXPECT_EQ(Get(m, "/swagger-2.0.0.pb-v1.gz", {{http::bh::field::if_none_match, pb_tag}}).status, 200);

  clock.Step(std::chrono::seconds(5));
  ASSERT_TRUE((*s)->UpdateSpec(R"({"info":{"version":"2"}})").ok());
  // Each form is asked for with the tag it had before the update, which must no longer match.
  for (auto [path, old] : {std::pair{"/swagger.json", tag}, std::pair{"/swagger-2.0.0.pb-v1", pb_tag}}) {
    auto fresh = Get(m, path, {{http::bh::field::if_none_match, old}});
    EXPECT_EQ(fresh.status, 200) << path;
    EXPECT_NE(fresh.header[http::bh::field::etag], old) << path;
    // Protobuf stores strings as raw bytes, so the new version "2" can be searched for in the
    // binary body as well as in the JSON.
    EXPECT_NE(fresh.body.find("2"), std::string::npos) << path;
  }
  EXPECT_EQ((*s)->GetSpec(), R"({"info":{"version":"2"}})");

  // A bad document, or one the protobuf model has no place for, changes
  // nothing: the forms never disagree.
  for (const char* bad : {"{not json", R"({"info":{"version":"3"},"bogus":1})"}) {
    // The first input fails as JSON. The second is valid JSON but has a member outside the model,
    // so it must be refused before any form is swapped in; otherwise the JSON would show version 3
    // while the protobuf forms could not follow.
    EXPECT_FALSE((*s)->UpdateSpec(bad).ok()) << bad;
    EXPECT_EQ((*s)->GetSpec(), R"({"info":{"version":"2"}})");
    EXPECT_EQ(Get(m, "/swagger.json").body.find("3"), std::string::npos);
  }
}

TEST(OpenAPIService, PreconditionsAndByteRanges) {
  mux::PathRecorderMux m("test");
  base::clock::FakeClock clock;
  // With the indentation this document is served as 27 bytes, so "bytes=5-" covers 5 to 26,
  // "bytes=-3" covers 24 to 26, and a range starting at 100000 lies past the end.
  auto s = OpenAPIService::Register(R"({"host":"0123456789"})", "/swagger.json", m, &clock);
  ASSERT_TRUE(s.ok());
  auto whole = Get(m, "/swagger.json");
  const std::string body = whole.body, tag = std::string(whole.header[http::bh::field::etag]);
  const std::string modified = std::string(whole.header[http::bh::field::last_modified]);
  const std::string n = std::to_string(body.size());
  EXPECT_EQ(whole.header[http::bh::field::accept_ranges], "bytes");
  using F = http::bh::field;
  struct Case {
    std::vector<std::pair<F, std::string>> headers;
    int status;
    // An empty content_range means the header is not checked for that row; the body is compared in
    // each row, so 304, 412 and 416 must come back empty.
    std::string body, content_range;
  };
  // A range set is judged after unreachable ranges are dropped: one survivor gives a plain 206,
  // none gives 416. "bytes=0-, 1-" would need 27 + 26 = 53 bytes for a 27-byte form, so the whole
  // form is sent. A malformed set, an unknown unit or an If-Range tag that does not match makes
  // the Range header count for nothing, giving 200.
  for (const Case& c : std::vector<Case>{
           {{{F::if_match, tag}}, 200, body, ""},
           {{{F::if_match, "\"other\", " + tag}}, 200, body, ""},
           {{{F::if_match, "W/" + tag}}, 412, "", ""},  // If-Match compares strongly
           {{{F::if_match, "\"other\""}}, 412, "", ""},
           {{{F::if_none_match, "W/" + tag}}, 304, "", ""},
           {{{F::if_unmodified_since, modified}}, 200, body, ""},
           {{{F::if_unmodified_since, "Mon, 01 Jan 1990 00:00:00 GMT"}}, 412, "", ""},
           {{{F::range, "bytes=0-3"}}, 206, body.substr(0, 4), "bytes 0-3/" + n},
           {{{F::range, "bytes=5-"}}, 206, body.substr(5), "bytes 5-" + std::to_string(body.size() - 1) + "/" + n},
           {{{F::range, "bytes=-3"}}, 206, body.substr(body.size() - 3), ""},
           {{{F::range, "bytes=2-100000"}}, 206, body.substr(2), ""},
           {{{F::range, "bytes=100000-"}}, 416, "", "bytes */" + n},
           {{{F::range, "bytes=0-1,100000-"}}, 206, body.substr(0, 2), "bytes 0-1/" + n},  // one left
           {{{F::range, "bytes=100000-, 200000-"}}, 416, "", "bytes */" + n},
           {{{F::range, "bytes=0-, 1-"}}, 200, body, ""},  // more than the form: the whole form
           {{{F::range, "bytes=0-1,x"}}, 200, body, ""},
           {{{F::range, "lines=1-2"}}, 200, body, ""},
           {{{F::range, "bytes=0-3"}, {F::if_range, tag}}, 206, body.substr(0, 4), ""},
           {{{F::range, "bytes=0-3"}, {F::if_range, "\"other\""}}, 200, body, ""},
       }) {
    auto rec = Get(m, "/swagger.json", c.headers);
    // The last header's value labels a failure; the If-Range rows share one range and differ only
    // there.
    std::string what = c.headers.back().second;
    EXPECT_EQ(rec.status, c.status) << what;
    EXPECT_EQ(rec.body, c.body) << what;
    if (!c.content_range.empty()) EXPECT_EQ(rec.header[F::content_range], c.content_range) << what;
  }
}

// "Not modified" answers reads only: a matching tag on another method fails
// its precondition, and a date condition does not apply to it.
TEST(OpenAPIService, NotModifiedOnlyForReads) {
  mux::PathRecorderMux m("test");
  base::clock::FakeClock clock;
  auto s = OpenAPIService::Register(R"({"host":"0123456789"})", "/swagger.json", m, &clock);
  ASSERT_TRUE(s.ok());
  auto whole = Get(m, "/swagger.json");
  const std::string tag = std::string(whole.header[http::bh::field::etag]);
  const std::string modified = std::string(whole.header[http::bh::field::last_modified]);
  using F = http::bh::field;
  using V = http::bh::verb;
  struct Case {
    V method;
    F field;
    std::string value;
    int status;
  } cases[] = {
      {V::get, F::if_none_match, tag, 304},
      {V::head, F::if_none_match, tag, 304},
      {V::post, F::if_none_match, tag, 412},
      {V::put, F::if_none_match, "*", 412},
      {V::get, F::if_modified_since, modified, 304},
      {V::head, F::if_modified_since, modified, 304},
      {V::post, F::if_modified_since, modified, 200},
  };
  // The "*" row needs no tag because it matches any existing form, so PUT fails with 412 just as
  // POST does with the exact tag.
  for (const Case& c : cases) {
    auto rec = Get(m, "/swagger.json", {{c.field, c.value}}, c.method);
    EXPECT_EQ(rec.status, c.status) << http::bh::to_string(c.method) << " " << c.value;
  }
}

// Several ranges: one part per range, in the asked order, each with its
// range and the form's type, between the boundary the answer's type names.
TEST(OpenAPIService, SeveralByteRangesAsMultipartParts) {
  mux::PathRecorderMux m("test");
  auto s = OpenAPIService::Register(R"({"host":"0123456789"})", "/swagger.json", m);
  ASSERT_TRUE(s.ok());
  // The body is 27 bytes, so the suffix range "-2" is expected as "bytes 25-26/27", and it stays
  // ahead of "0-0" because parts are not sorted by offset. In the last row the unreachable middle
  // range gets no part, but two remain, so the answer is still multipart.
  const std::string body = Get(m, "/swagger.json").body, n = std::to_string(body.size());
  struct Case {
    const char* range;
    std::vector<std::pair<std::string, std::string>> parts;  // Content-Range, bytes
  } cases[] = {
      {"bytes=0-1,4-5", {{"bytes 0-1/" + n, body.substr(0, 2)}, {"bytes 4-5/" + n, body.substr(4, 2)}}},
      {"bytes=-2, 0-0", {{"bytes " + std::to_string(body.size() - 2) + "-" + std::to_string(body.size() - 1) + "/" + n,
                          body.substr(body.size() - 2)},
                         {"bytes 0-0/" + n, body.substr(0, 1)}}},
      {"bytes=1-2,100000-,3-3", {{"bytes 1-2/" + n, body.substr(1, 2)}, {"bytes 3-3/" + n, body.substr(3, 1)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto rec = Get(m, "/swagger.json", {{http::bh::field::range, c.range}});
    EXPECT_EQ(rec.status, 206);
    std::string type(rec.header[http::bh::field::content_type]);
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    // The boundary is read from the answer, so the expected body does not depend on how the
    // service chooses it.
    const std::string boundary = type.substr(prefix.size());
    ASSERT_FALSE(boundary.empty());
    std::string want;
    for (size_t i = 0; i < c.parts.size(); ++i) {
      // The first delimiter opens the body without a line break; each later one begins with CRLF,
      // which belongs to the delimiter and not to the bytes of the part before it.
      want += (i ? "\r\n--" : "--") + boundary + "\r\nContent-Range: " + c.parts[i].first +
              "\r\nContent-Type: application/json\r\n\r\n" + c.parts[i].second;
    }
    // Two dashes after the boundary mark the end of the last part.
    want += "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(rec.body, want);
  }
}

TEST(OpenAPIService, RefusesAServingPathWithoutJSONEnding) {
  mux::PathRecorderMux m("test");
  auto s = OpenAPIService::Register("{}", "/openapi", m);
  EXPECT_EQ(s.status().message(), "Serving path must ends with \".json\".");
  // The path is checked before any handler is added, so a refused registration leaves the mux
  // empty.
  EXPECT_TRUE(m.ListedPaths().empty());
}

TEST(OpenAPIService, ReadersSeeWholeSnapshotsWhileItIsReplaced) {
  mux::PathRecorderMux m("test");
  auto s = OpenAPIService::Register(R"({"host":"0"})", "/swagger.json", m);
  ASSERT_TRUE(s.ok());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Each of the 199 updates is a different document, so bytes from one snapshot paired with the
    // tag of another would not match.
    for (int i = 1; i < 200; ++i) ASSERT_TRUE((*s)->UpdateSpec("{\"host\":\"" + std::to_string(i) + "\"}").ok());
    stop = true;
  });
  while (!stop) {
    for (const char* path : {"/swagger.json", "/swagger-2.0.0.pb-v1", "/swagger-2.0.0.pb-v1.gz"}) {
      auto rec = Get(m, path);
      // Recomputing the tag from the received body detects a mixed answer without knowing which
      // update was served.
      ASSERT_EQ(rec.header[http::bh::field::etag], ComputeEtag(rec.body)) << path;
    }
  }
  writer.join();
}

// The deepest document an API service may send (merge.h) is served in all
// its forms: every encoding recurses once per level.
TEST(OpenAPIService, ServesADocumentAsDeepAsTheLimit) {
  std::string schema = "{}";
  // Each round wraps the schema in two objects, the schema and its "properties". If the limit were
  // 100, 46 rounds would give 92 levels; the innermost object, the root and "definitions" bring
  // that to 95, just inside the limit.
  for (size_t i = 0; i < kMaxSpecDepth / 2 - 4; ++i) schema = R"({"properties":{"a":)" + schema + "}}";
  const std::string doc = R"({"swagger":"2.0","paths":{},"definitions":{"D":)" + schema + "}}";
  // Checked first so that a later failure points to the service's own encodings and not to the
  // parser's depth limit.
  ASSERT_TRUE(ParseSpec(doc).ok());
  mux::PathRecorderMux m("test");
  auto s = OpenAPIService::Register(doc, "/swagger.json", m);
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  EXPECT_EQ(Get(m, "/swagger.json").status, 200);
  // Nested messages cost tag and length bytes at each level, so a message cut off near the top
  // would fall short of this size.
  EXPECT_GT(Get(m, "/swagger-2.0.0.pb-v1").body.size(), kMaxSpecDepth);
}

TEST(Gzip, RoundTripsWithoutNameOrTime) {
  std::string data(10000, 'a');
  auto zipped = Gzip(data);
  ASSERT_TRUE(zipped.ok()) << zipped.status().ToString();
  const std::string& gz = *zipped;
  // A gzip header has ten fixed bytes, so the indexed reads below stay in range.
  ASSERT_GE(gz.size(), 10u);
  // The cast matters for the second magic byte: 0x8b is negative where char is signed and would
  // not compare equal.
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
  // Byte 3 holds the flags for optional header fields and bytes 4 to 7 the time. Both must be zero
  // so that equal input gives equal bytes; a stored time would change the gzip form's tag for an
  // unchanged document.
  EXPECT_EQ(gz[3], '\0');                              // no name
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0'));  // no time
  EXPECT_EQ(Gunzip(gz, data.size()), data);
  // Cut short or of another length: nothing.
  EXPECT_EQ(Gunzip(gz.substr(0, gz.size() / 2), data.size()), "");
  // The length must match exactly; one byte less or more yields an empty string, not a partial
  // result.
  EXPECT_EQ(Gunzip(gz, data.size() - 1), "");
  EXPECT_EQ(Gunzip(gz, data.size() + 1), "");
}

TEST(OpenAPIService, ProtobufFormsAreTheDocument) {
  mux::PathRecorderMux m("test");
  // "/b" stands before "/a" on purpose for the final comparison: it is textual, so the message
  // must keep member order, and the "x-" extension must survive as well.
  constexpr std::string_view doc =
      R"({"swagger":"2.0","info":{"title":"T","version":"v1"},"paths":{"/b":{"get":{"operationId":"b",)"
      R"("responses":{"200":{"description":"OK"}}}},"/a":{}},"definitions":{"v1.Pod":{"type":"object",)"
      R"("x-corvane-group-version-kind":[{"kind":"Pod"}]}}})";
  auto s = OpenAPIService::Register(std::string(doc), "/swagger.json", m);
  ASSERT_TRUE(s.ok()) << s.status().message();
  auto pb = Get(m, "/swagger-2.0.0.pb-v1");
  auto gz = Get(m, "/swagger-2.0.0.pb-v1.gz");
  EXPECT_EQ(pb.status, 200);
  EXPECT_EQ(std::string(pb.header[http::bh::field::content_type]), ProtobufMediaType());
  EXPECT_EQ(pb.header[http::bh::field::etag], ComputeEtag(pb.body));
  EXPECT_EQ(gz.header[http::bh::field::content_type], "application/x-gzip");
  // With a Content-Encoding, clients would unpack the file in transit instead of receiving the
  // gzip bytes that the tag covers.
  EXPECT_EQ(gz.header.find(http::bh::field::content_encoding), gz.header.end());
  EXPECT_EQ(Gunzip(gz.body, pb.body.size()), pb.body);

  openapiv2::Document back;
  ASSERT_TRUE(back.ParseFromString(pb.body));
  // Parsing the served bytes and converting them back must give the exact input text, which shows
  // that nothing was lost or reordered.
  EXPECT_EQ(openapiv2::ToJSON(back), doc);
}

}  // namespace
}  // namespace unicorv::server::server::openapi
