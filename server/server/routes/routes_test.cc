/*
 * Checks the standard routes by installing them on a fresh mux or container and sending requests
 * straight to it, with no network in between. Serve carries a request through a mux and returns
 * the recorded answer, from which the tests read status, headers and body. The metrics test works
 * on the process-wide registry, so its counter outlives the muxes it builds. The Swagger UI test
 * picks its expectations by whether the build embeds the distribution, so it covers one of two
 * variants in a given build.
 */
#include "server/server/routes/routes.h"
#include "server/server/routes/swaggerui.h"
#include "server/server/routes/swaggerui_files.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "base/metrics/metrics.h"
#include "machinery/runtime/scheme.h"
#include "server/server/openapi/defaults.h"
#include "server/server/openapi/definitions.h"

namespace unicorv::server::server::routes {
namespace {

namespace http = base::http;

// Returns its list untouched, duplicates and order included, so that sorting and merging are left
// to ListedPathProviders.
struct Fixed final : ListedPathProvider {
  explicit Fixed(std::vector<std::string> p) : paths(std::move(p)) {}
  std::vector<std::string> ListedPaths() const override { return paths; }
  std::vector<std::string> paths;
};

// Attaches no request context, so a test that needs one must wrap the mux itself, as the context
// test for profiling does.
http::ResponseRecorder Serve(const mux::PathRecorderMux& m, http::bh::verb verb, std::string target) {
  auto r = http::MakeServerRequest(http::Request{verb, target, 11});
  http::ResponseRecorder rec;
  m.ServeHTTP(*r, rec);
  return rec;
}

TEST(Index, ListsTheUnionOfProvidersSortedOnceEach) {
  // Four entries from two providers become three: "/healthz" appears twice in the first, and
  // "/api" from the second has to sort ahead of "/apis".
  auto providers = std::make_shared<ListedPathProviders>(std::vector<std::shared_ptr<const ListedPathProvider>>{
      std::make_shared<Fixed>(std::vector<std::string>{"/healthz", "/apis", "/healthz"}),
      std::make_shared<Fixed>(std::vector<std::string>{"/api"})});
  mux::PathRecorderMux m("test");
  InstallIndex(providers, m);
  // The same listing also serves as the not-found answer, so "/nothing" gets the paths with status
  // 404.
  m.NotFoundHandler(IndexLister(404, providers));
  const std::string want = "{\n  \"paths\": [\n    \"/api\",\n    \"/apis\",\n    \"/healthz\"\n  ]\n}";
  for (auto [target, status] : {std::pair{"/", 200}, {"/index.html", 200}, {"/nothing", 404}}) {
    auto rec = Serve(m, http::bh::verb::get, target);
    EXPECT_EQ(rec.status, status) << target;
    // Compares just the leading want.size() bytes, so whatever follows the closing brace, such as
    // a newline, does not matter.
    EXPECT_EQ(rec.body.substr(0, want.size()), want) << target;
    EXPECT_EQ(rec.header[http::bh::field::content_type], "application/json");
  }
  // The index paths were added as unlisted, so the mux's own list stays empty.
  EXPECT_TRUE(m.ListedPaths().empty());
}

TEST(Metrics, ExpositionAndReset) {
  static auto counter = [] {
    auto c = base::metrics::NewCounter({.Name = "routes_test_total", .Help = "Test counter."});
    base::metrics::DefaultRegistry().MustRegister(c);
    return c;
  }();
  // This value is the 3 in "routes_test_total 3" that the searches below look for.
  counter->Add(3);
  mux::PathRecorderMux plain("plain"), reset("reset");
  InstallDefaultMetrics(plain);
  int resets = 0;
  // The callback merely counts its calls and clears no metric, which lets the last read of the
  // counter still find 3.
  InstallMetricsWithReset(reset, [&resets] { ++resets; });
  EXPECT_NE(Serve(plain, http::bh::verb::get, "/metrics").body.find("routes_test_total 3"), std::string::npos);
  // Without reset DELETE is an ordinary read.
  EXPECT_NE(Serve(plain, http::bh::verb::delete_, "/metrics").body.find("routes_test_total 3"), std::string::npos);
  EXPECT_NE(Serve(reset, http::bh::verb::get, "/metrics").body.find("routes_test_total 3"), std::string::npos);
  // The GET just before went through the mux with a reset and must not have triggered it; the
  // DELETE that follows brings the count to 1.
  EXPECT_EQ(resets, 0);
  auto del = Serve(reset, http::bh::verb::delete_, "/metrics");
  EXPECT_EQ(del.body, "metrics reset\n");
  EXPECT_EQ(resets, 1);
  // Only what the reset names starts afresh: the registry is the process's.
  EXPECT_NE(Serve(reset, http::bh::verb::get, "/metrics").body.find("routes_test_total 3"), std::string::npos);
  EXPECT_EQ(plain.ListedPaths(), (std::vector<std::string>{"/metrics"}));
}

TEST(Version, ServedAsRawJSONOnlyWhenPresent) {
  webservice::Container c;
  // With no version nothing is added to the container, not even an empty web service.
  InstallVersion(std::nullopt, c);
  EXPECT_TRUE(c.RegisteredWebServices().empty());
  machinery::version::Info v;
  v.Major = "1";
  v.GitVersion = "v1.7.0-unicorv";
  // The answer is rendered during this call, so v has to be filled in beforehand.
  InstallVersion(v, c);
  auto r = http::MakeServerRequest(http::Request{http::bh::verb::get, "/version", 11});
  http::ResponseRecorder rec;
  c.Dispatch(*r, rec);
  EXPECT_EQ(rec.status, 200);
  // The space after the colon shows that the JSON was indented; the compact form would read
  // "gitVersion":"v1.7.0-unicorv".
  EXPECT_NE(rec.body.find("\"gitVersion\": \"v1.7.0-unicorv\""), std::string::npos) << rec.body;
}

// Follows the record type given as the route's writes value into the generated document: the
// operation refers to a definition, and the definition describes the fields.
TEST(Version, TheDocumentDescribesTheAnswerAsTheVersionRecord) {
  webservice::Container c;
  InstallVersion(machinery::version::Info{}, c);
  machinery::runtime::Scheme scheme;
  auto names = std::make_shared<const openapi::CanonicalNames>(std::vector<const machinery::runtime::Scheme*>{});
  auto doc = openapi::DocumentFunc(openapi::DefaultOpenAPIConfig(names, scheme))(c);
  // Has to be a fatal check, because doc is dereferenced below.
  ASSERT_TRUE(doc.ok()) << doc.status().message();
  rapidjson::Document d;
  d.Parse(doc->c_str());
  ASSERT_FALSE(d.HasParseError());
  const auto& get = d["paths"]["/version"]["get"];
  EXPECT_STREQ(get["operationId"].GetString(), "getCodeVersion");
  EXPECT_STREQ(get["responses"]["200"]["schema"]["$ref"].GetString(),
               "#/definitions/internal.cvz.machinery.pkg.version.Info");
  const auto& info = d["definitions"]["internal.cvz.machinery.pkg.version.Info"];
  // Also fatal: looking up a member in a RapidJSON value that is not an object trips the library's
  // own assertion.
  ASSERT_TRUE(info.IsObject());
  EXPECT_STREQ(info["properties"]["gitVersion"]["type"].GetString(), "string");
}

TEST(Profiling, PathsAreUnlistedAndServed) {
  mux::PathRecorderMux m("test");
  // Without a context mapper the handlers are installed unwrapped, so these requests need no
  // context.
  InstallProfiling(m);
  EXPECT_TRUE(m.ListedPaths().empty());
  // "heap" falls under the prefix and reaches the index handler, which does not know that profile
  // and answers 404. "threads", below, takes the same way and is served.
  EXPECT_EQ(Serve(m, http::bh::verb::get, "/debug/pprof/heap").status, 404);
  struct Case {
    std::string path, has;
  };
  // The first two cases look for links or names the index page must contain; the other two look
  // for text from the profile itself.
  for (const Case& c : {Case{"/debug/pprof", "/debug/pprof/trace"}, Case{"/debug/pprof/", "/debug/pprof/symbol"},
                        Case{"/debug/pprof/symbol", "num_symbols: 1"}, Case{"/debug/pprof/threads", "tid state"}}) {
    auto rec = Serve(m, http::bh::verb::get, c.path);
    EXPECT_EQ(rec.status, 200) << c.path;
    EXPECT_NE(rec.body.find(c.has), std::string::npos) << c.path << ": " << rec.body;
  }
}

// Checks the wrapper InstallProfiling adds when it is given a mapper. If the context were ignored,
// the request would run for its full 300 seconds.
TEST(Profiling, AProfileEndsWithItsRequestContext) {
  auto contexts = endpoints::request::NewRequestContextMapper();
  mux::PathRecorderMux m("test");
  InstallProfiling(m, contexts);
  // As the time-out filter does: the request's context is cancelled while
  // the profile runs, and the profile (asked for 300 s) ends with it.
  http::Handler cancelling = [&](http::ServerRequest& r, http::ResponseWriter& w) {
    // Derives a cancellable context from the one WithRequestContext stored. The result of Get is
    // dereferenced unchecked, so this handler must run inside that filter.
    auto [ctx, cancel] = endpoints::request::WithCancel(*contexts->Get(r));
    // The mapper must hold the derived context before the mux runs, since the profiling wrapper
    // looks the context up there by request.
    ASSERT_TRUE(contexts->Update(r, ctx).ok());
    // Cancelled ahead of ServeHTTP, so the wrapper's stop callback fires as it is constructed and
    // the profile starts with a token that has already stopped.
    cancel();
    m.ServeHTTP(r, w);
  };
  auto h = endpoints::request::WithRequestContext(cancelling, contexts);
  auto r = http::MakeServerRequest(http::Request{http::bh::verb::get, "/debug/pprof/profile?seconds=300", 11});
  http::ResponseRecorder rec;
  h(*r, rec);
  // A profile that is cut short still counts as a success and has a body.
  EXPECT_EQ(rec.status, 200);
  EXPECT_GE(rec.body.size(), 64u);
}

// The last two names have no dot: "svg" alone is a whole name, not an extension, and gets plain
// text like LICENSE, while "logo.svg" is an image.
TEST(SwaggerUI, StaticFilesGetTheirMediaTypeByExtension) {
  struct Case {
    std::string name, type;
  };
  for (const Case& c : std::vector<Case>{{"index.html", "text/html; charset=utf-8"},
                                         {"swagger-ui.css", "text/css; charset=utf-8"},
                                         {"swagger-ui-bundle.js", "text/javascript; charset=utf-8"},
                                         {"favicon-32x32.png", "image/png"},
                                         {"logo.svg", "image/svg+xml"},
                                         {"LICENSE", "text/plain; charset=utf-8"},
                                         {"svg", "text/plain; charset=utf-8"}}) {
    EXPECT_EQ(StaticFileContentType(c.name), c.type) << c.name;
  }
}

TEST(SwaggerUI, TheEmbeddedDistributionUnderItsListedPrefixOnly) {
  mux::PathRecorderMux m("test");
  InstallSwaggerUI(m);
  EXPECT_EQ(m.ListedPaths(), std::vector<std::string>{"/swagger-ui/"});
  // type and holds are read for cases with status 200, so the 404 cases leave them empty.
  struct Case {
    std::string path;
    int status;
    std::string type = "";
    std::string holds = "";
  };
  constexpr char kHTML[] = "text/html; charset=utf-8";
  constexpr char kJS[] = "text/javascript; charset=utf-8";
  // These hold in either build: the prefix without its slash is not served, and a path with ".."
  // does not lead out to the document.
  std::vector<Case> cases = {{"/swagger-ui", 404}, {"/swagger-ui/../swagger.json", 404}};
  if (SwaggerUIFiles().empty()) {
    // A build without the fetched distribution: the plain listing.
    cases.insert(cases.end(), {{"/swagger-ui/", 200, kHTML, "fetch(\"/swagger.json\""},
                               {"/swagger-ui/index.html", 200, kHTML, "fetch(\"/swagger.json\""},
                               {"/swagger-ui/swagger-ui-bundle.js", 404}});
  } else {
    EXPECT_FALSE(SwaggerUIVersion().empty());
    // Besides the page's own assets, the list names files that must stay unserved: a bundle the
    // page does not load, the VERSION file, and index.html below a subdirectory.
    cases.insert(cases.end(), {
                                  {"/swagger-ui/", 200, kHTML, "./swagger-ui-bundle.js"},
                                  {"/swagger-ui/index.html", 200, kHTML, "./swagger-initializer.js"},
                                  {"/swagger-ui/swagger-initializer.js", 200, kJS, "url: \"/swagger.json\""},
                                  {"/swagger-ui/swagger-initializer.js", 200, kJS, "validatorUrl: null"},
                                  {"/swagger-ui/swagger-ui-bundle.js", 200, kJS, "SwaggerUIBundle"},
                                  {"/swagger-ui/swagger-ui-standalone-preset.js", 200, kJS, "SwaggerUIStandalonePreset"},
                                  {"/swagger-ui/swagger-ui.css", 200, "text/css; charset=utf-8", ".swagger-ui"},
                                  {"/swagger-ui/favicon-32x32.png", 200, "image/png", "PNG"},
                                  {"/swagger-ui/LICENSE", 200, "text/plain; charset=utf-8", "Apache License"},
                                  {"/swagger-ui/swagger-ui.js", 404},  // a bundle the page does not load
                                  {"/swagger-ui/VERSION", 404},
                                  {"/swagger-ui/x/index.html", 404},
                              });
  }
  for (const Case& c : cases) {
    auto rec = Serve(m, http::bh::verb::get, c.path);
    EXPECT_EQ(rec.status, c.status) << c.path;
    // A 404 body and its media type are not examined.
    if (c.status != 200) continue;
    EXPECT_EQ(rec.header[http::bh::field::content_type], c.type) << c.path;
    EXPECT_NE(rec.body.find(c.holds), std::string::npos) << c.path << " lacks " << c.holds;
  }
  // Every embedded file is served byte for byte; the example document the
  // distribution's own initializer loads is never referred to.
  for (const auto& f : SwaggerUIFiles()) {
    auto rec = Serve(m, http::bh::verb::get, "/swagger-ui/" + std::string(f.name));
    EXPECT_EQ(rec.status, 200) << f.name;
    // Compared inside EXPECT_TRUE, so a mismatch reports the file's name and does not print two
    // whole files.
    EXPECT_TRUE(rec.body == f.data) << f.name;
    EXPECT_EQ(rec.body.find("petstore"), std::string::npos) << f.name;
  }
}

}  // namespace
}  // namespace unicorv::server::server::routes
