// A generic API server for the end-to-end tests: TLS on 127.0.0.1 with a
// port the system picks (printed as "PORT <n>" once serving), the loopback
// token as the only credential, an in-flight limit of one request of each
// kind, a short request time-out, CORS for one origin, a post-start hook,
// legacy audit lines in <dir>/audit.log,
// and three test routes: /slow (waits until its request context ends),
// /panic (throws) and /stream (starts an answer, then waits).
//
//   genericserver_e2e_server <dir> <token> <request timeout in ms> [<in-flight limit>]
//
// (the limit, default 1, is for benchmarks: bench/genericserver/README.md)
// It serves until its standard input closes.
// First: the plugin header names "server::audit", which resolves wrongly
// once the namespace unicorv::server::server is seen.
#include "server/plugin/pkg/audit/log/writer.h"
// (keep above)
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

#include "base/log.h"
#include "base/mutex.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/serializer/codec_factory.h"
#include "machinery/util/runtime/runtime.h"
#include "server/server/genericapiserver.h"
#include "test/e2e/testserver/test_server_kit.h"

namespace {

namespace http = unicorv::base::http;
namespace gs = unicorv::server::server;
namespace e2e = unicorv::test::e2e;
using namespace std::chrono_literals;

// Waits until the request's context ends (its deadline or its client).
void WaitForContext(const std::shared_ptr<unicorv::server::endpoints::request::RequestContextMapper>& mapper,
                    const http::ServerRequest& r) {
  auto ctx = mapper->Get(r);
  if (!ctx) return;
  unicorv::base::Mutex mu;
  unicorv::base::CondVar cv;
  unicorv::base::MutexLock lock(mu);
  cv.Wait(lock, ctx->Done(), [&]() REQUIRES(mu) { return false; });
}

}  // namespace

int main(int argc, char** argv) {
  unicorv::base::InitLogging();
  unicorv::base::SetVerbosity(argc == 5 ? 0 : 2);
  unicorv::machinery::util::runtime::SetCrashOnPanic(false);
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: genericserver_e2e_server <dir> <token> <request timeout ms> [<in-flight limit>]\n";
    return 2;
  }
  std::string dir = argv[1], token = argv[2];
  auto timeout = std::chrono::milliseconds(std::stoi(argv[3]));

  static unicorv::machinery::runtime::Scheme scheme;
  gs::Config c = gs::NewConfig(std::make_shared<unicorv::machinery::runtime::serializer::CodecFactory>(&scheme));
  auto cert = e2e::ServeOnLoopback(c, dir, token);
  if (!cert.ok()) {
    std::cerr << cert.status().message() << "\n";
    return 1;
  }
  int limit = argc == 5 ? std::stoi(argv[4]) : 1;
  c.MaxRequestsInFlight = limit;
  c.MaxMutatingRequestsInFlight = limit;
  c.RequestTimeout = timeout;
  c.CorsAllowedOriginList = {"https://allowed\\.example"};
  c.EnableMetrics = true;
  c.LegacyAuditWriter = std::make_shared<unicorv::server::plugin::pkg::audit::log::RotatingFile>(
      unicorv::server::plugin::pkg::audit::log::RotatingFileOptions{.path = dir + "/audit.log"});
  c.Version = unicorv::machinery::version::Info{.Major = "1", .Minor = "7", .GitVersion = "v1.7.0-e2e"};
  // A small document: one path per web service of the container.
  c.OpenAPIDocument = [](const unicorv::server::server::webservice::Container& container)
      -> unicorv::base::Result<std::string> {
    std::string paths;
    for (const auto& ws : container.RegisteredWebServices()) {
      if (!paths.empty()) paths += ",";
      paths += "\"" + ws->RootPath() + "\":{\"get\":{\"responses\":{\"200\":{\"description\":\"OK\"}}}}";
    }
    return "{\"swagger\":\"2.0\",\"info\":{\"title\":\"Generic API Server\",\"version\":\"v1.7.0\"},"
           "\"paths\":{" + paths + "}}";
  };
  auto mapper = c.RequestContextMapper;

  auto s = gs::New(std::move(c).Complete(), "e2e", gs::EmptyDelegate());
  if (!s.ok()) {
    std::cerr << s.status().message() << "\n";
    return 1;
  }
  auto& mux = (*s)->Handler().NonRESTMux();
  mux.Handle("/slow", [mapper](http::ServerRequest& r, http::ResponseWriter& w) {
    WaitForContext(mapper, r);
    (void)w.Send(http::PlainError(200, "late"));
  });
  mux.Handle("/panic", [](http::ServerRequest&, http::ResponseWriter&) { throw std::runtime_error("e2e panic"); });
  mux.Handle("/stream", [mapper](http::ServerRequest& r, http::ResponseWriter& w) {
    (void)w.StartStream(200, {});
    (void)w.WriteChunk("begun\n");
    WaitForContext(mapper, r);
  });
  if (!(*s)->AddPostStartHook("e2e-hook", [](const gs::PostStartHookContext&) { return unicorv::base::OkStatus(); })
           .ok()) {
    return 1;
  }
  return e2e::InstallAndRun(**s);
}
