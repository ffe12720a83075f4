// A test driver for the access filters over real HTTPS: it makes a CA and
// certificates in the given directory, builds the authenticator and the
// authorizer from the files there with the API server's assemblies, serves
// the filter chain (request context, request info, authentication,
// impersonation, authorization) on a loopback port, and prints
// "LISTEN <address>" once it serves. The innermost handler answers the
// user the request runs as. It stops on SIGTERM or when standard input ends.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/http/http.h"
#include "base/strings/text.h"
#include "base/tls/cert.h"
#include "base/tls/files.h"
#include "pkg/corvapiserver/authenticator/config.h"
#include "pkg/corvapiserver/authorizer/config.h"
#include "server/endpoints/filters/authentication.h"
#include "server/endpoints/filters/authorization.h"
#include "server/endpoints/filters/impersonation.h"
#include "server/endpoints/filters/requestinfo.h"
#include "server/endpoints/request/mapper.h"

namespace {

using namespace unicorv;
namespace tls = base::tls;

void Die(const std::string& what, const base::Status& st) {
  std::cerr << what << ": " << st.ToString() << "\n";
  std::exit(2);
}

template <typename T>
T Must(base::Result<T> r, const std::string& what) {
  if (!r.ok()) Die(what, r.status());
  return std::move(r).value();
}

struct Made {
  tls::Key key;
  tls::Cert cert;
};

Made Make(const std::string& dir, const std::string& name, tls::CertRequest r, const Made* issuer) {
  Made m;
  m.key = Must(tls::NewECKey("P-256"), "key");
  m.cert = Must(tls::MakeCert(r, m.key.get(), issuer ? issuer->cert.get() : nullptr,
                              issuer ? issuer->key.get() : nullptr),
                "certificate " + name);
  base::Status st = tls::WriteKeyAndCert(dir + "/" + name + ".key", m.key.get(), tls::KeyForm::kPKCS8,
                                         dir + "/" + name + ".pem", m.cert.get());
  if (!st.ok()) Die("write " + name, st);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <directory>\n";
    return 2;
  }
  const std::string dir = argv[1];
  tls::CertRequest ca_req;
  ca_req.common_name = "e2e-ca";
  ca_req.is_ca = true;
  ca_req.key_usage = "keyCertSign,cRLSign,digitalSignature";
  ca_req.ext_key_usage = "";
  Made ca = Make(dir, "ca", ca_req, nullptr);
  tls::CertRequest srv;
  srv.common_name = "e2e-server";
  srv.ext_key_usage = "serverAuth";
  tls::AddHosts(srv, {"127.0.0.1"});
  Make(dir, "server", srv, &ca);
  tls::CertRequest admin;
  admin.common_name = "admin";
  admin.organization = "system:masters";
  admin.ext_key_usage = "clientAuth";
  Make(dir, "admin", admin, &ca);

  pkg::corvapiserver::authenticator::AuthenticatorConfig authn;
  authn.ClientCAFile = dir + "/ca.pem";
  authn.TokenAuthFile = dir + "/tokens.csv";
  auto assembled = Must(authn.New(), "authenticator");
  pkg::corvapiserver::authorizer::AuthorizationConfig authz;
  authz.AuthorizationModes = {"ABAC"};
  authz.PolicyFile = dir + "/policy.jsonl";
  auto authorizer = Must(authz.New(), "authorizer");

  auto mapper = server::endpoints::request::NewRequestContextMapper();
  base::http::Handler h = [mapper](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    auto ctx = mapper->Get(r);
    std::string who = ctx && ctx->User() ? ctx->User()->GetName() : "";
    std::string groups = ctx && ctx->User() ? base::strings::Join(ctx->User()->GetGroups(), ",") : "";
    (void)w.Send(base::http::PlainError(200, "user=" + who + " groups=" + groups));
  };
  namespace f = server::endpoints::filters;
  h = f::WithAuthorization(std::move(h), mapper, authorizer);
  h = f::WithImpersonation(std::move(h), mapper, authorizer);
  h = f::WithAuthentication(std::move(h), mapper, assembled.authenticator, f::Unauthorized);
  h = f::WithRequestInfo(std::move(h), std::make_shared<server::endpoints::request::RequestInfoFactory>(), mapper);
  h = server::endpoints::request::WithRequestContext(std::move(h), mapper);

  base::http::ServerOptions o;
  base::http::TlsFiles files;
  files.cert_file = dir + "/server.pem";
  files.key_file = dir + "/server.key";
  files.trusted_ca_file = dir + "/ca.pem";
  files.request_client_cert = true;
  o.tls = files;
  auto server = Must(base::http::Server::New(std::move(h), o), "server");
  int fd = Must(base::http::Listen("127.0.0.1:0"), "listen");
  std::thread serve([&] { (void)server->Serve(fd); });
  std::cout << "LISTEN " << base::http::LocalAddress(fd) << std::endl;
  // The test closes our standard input to stop us.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (void)server->Stop();
  serve.join();
  return 0;
}
