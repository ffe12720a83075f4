/*
 * Shared start-up for the test API servers: loopback TLS and credentials are put into a config,
 * API groups are built on the process-wide scheme, and the finished server runs until standard
 * input ends. ServeOnLoopback has to run before the config is completed and moved into the server;
 * the groups are installed after that, just before serving starts.
 */
#include "test/e2e/testserver/test_server_kit.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include "base/file.h"
#include "client/util/cert/cert.h"
#include "pkg/api/register.h"
#include "server/authentication/request/unionauth/union.h"
#include "server/authorization/authorizerfactory/builtin.h"

namespace unicorv::test::e2e {

namespace gs = ::unicorv::server::server;
namespace runtime = ::unicorv::machinery::runtime;
namespace api = ::unicorv::pkg::api;

// Returns the certificate's PEM text so that the caller can publish or trust it. SecureServing and
// LoopbackClientConfig are replaced whole, so settings made on them earlier are lost.
base::Result<std::string> ServeOnLoopback(gs::Config& c, const std::string& dir, const std::string& token) {
  UNICORV_ASSIGN_OR_RETURN(auto pair,
                           client::util::cert::GenerateSelfSignedCertKey("127.0.0.1", {}, {"localhost"}));
  UNICORV_RETURN_IF_ERROR(base::WriteFileAtomic(dir + "/tls.crt", pair.cert, 0600));
  UNICORV_RETURN_IF_ERROR(base::WriteFileAtomic(dir + "/tls.key", pair.key, 0600));
  c.SecureServing = std::make_shared<gs::SecureServingInfo>();
  // Port 0 lets the system choose, so the real port is known only once the server listens.
  c.SecureServing->BindAddress = "127.0.0.1:0";
  c.SecureServing->Cert = {dir + "/tls.crt", dir + "/tls.key"};
  c.LoopbackClientConfig = std::make_shared<client::rest::Config>();
  c.LoopbackClientConfig->BearerToken = token;
  c.Authenticator = server::authentication::request::unionauth::New({});
  c.Authorizer = server::authorization::authorizerfactory::NewAlwaysAllowAuthorizer();
  return pair.cert;
}

// Returning does not stop the server: the caller still has to request the stop on the source it
// passed.
base::Status RunUntilInputCloses(gs::GenericAPIServer& s, std::stop_source& stop) {
  auto prepared = s.PrepareRun();
  UNICORV_RETURN_IF_ERROR(prepared.NonBlockingRun(stop.get_token()));
  std::printf("PORT %d\n", s.EffectiveSecurePort());
  // Standard output to a pipe is block-buffered; unflushed, the port would stay here while the
  // read below blocks.
  std::fflush(stdout);
  char buf[256];
  // Input is discarded; end of file (0) and an error (-1) both end the loop.
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return base::OkStatus();
}

int InstallAndRun(gs::GenericAPIServer& s, std::initializer_list<const server::endpoints::APIGroupVersion*> groups) {
  // A null error means success. With no groups the loop is skipped and the server runs as it is.
  for (const auto* g : groups) {
    if (auto err = g->InstallREST(s.Handler().RESTContainer())) {
      std::cerr << err.Text() << "\n";
      return 1;
    }
  }
  std::stop_source stop;
  if (auto st = RunUntilInputCloses(s, stop); !st.ok()) {
    std::cerr << st.message() << "\n";
    return 1;
  }
  // The orderly stop: the server, its connections and handlers end as the
  // objects go.
  stop.request_stop();
  return 0;
}

server::endpoints::APIGroupVersion CoreSchemeGroup(
    std::string root, runtime::GroupVersion gv,
    std::shared_ptr<server::endpoints::request::RequestContextMapper> mapper) {
  server::endpoints::APIGroupVersion g;
  g.Root = std::move(root);
  g.GroupVersion = std::move(gv);
  g.Mapper = api::Registry().RESTMapper();
  // The empty owner makes this a non-owning pointer: releasing it never deletes the shared codecs.
  g.Serializer = std::shared_ptr<const runtime::serializer::NegotiatedSerializer>(std::shared_ptr<void>(),
                                                                                   &api::Codecs());
  g.ParameterCodec = &api::ParameterCodec();
  const auto& scheme = api::Scheme();
  g.Typer = &scheme;
  g.Creater = &scheme;
  g.Convertor = &scheme;
  g.Copier = &scheme;
  g.Defaulter = &scheme;
  g.UnsafeConvertor = &scheme;
  g.Context = std::move(mapper);
  g.MinRequestTimeout = std::chrono::minutes(30);
  return g;
}

}  // namespace unicorv::test::e2e
