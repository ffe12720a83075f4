#include "server/storage/storagebackend/hoard2.h"

#include "client/rest/http_client.h"
#include "hoard/client/client.h"
#include "server/storage/hoard/helper.h"
#include "server/storage/storagebackend/tls.h"

namespace unicorv::server::storage::storagebackend {

namespace v2client = ::unicorv::hoard::client;

base::Result<std::shared_ptr<v2client::Transport>> NewTransportForHoard2(const std::string& cert_file,
                                                                        const std::string& key_file,
                                                                        const std::string& ca_file) {
  // Checks the files the way the version-3 client does.
  UNICORV_ASSIGN_OR_RETURN(auto tls, ClientTLS(cert_file, key_file, ca_file));
  base::http::ClientOptions opts;
  // The client adds 30 s TCP keep-alive and gives the TLS handshake 10 s.
  opts.dial_timeout = std::chrono::seconds(30);
  opts.max_idle_per_host = 500;
  // HTTPS_PROXY / HTTP_PROXY / NO_PROXY as any other client; loopback
  // endpoints (the embedded store) always go direct.
  opts.proxy = ::unicorv::client::rest::EnvironmentProxy();
  if (tls) opts.tls = base::http::TlsFiles{cert_file, key_file, ca_file};
  return v2client::NewTransport(opts);
}

base::Result<std::unique_ptr<v2client::Client>> NewHoard2Client(std::shared_ptr<v2client::Transport> transport,
                                                               const std::vector<std::string>& servers) {
  v2client::Config cfg;
  cfg.Endpoints = servers;
  cfg.Transport = std::move(transport);
  return v2client::New(std::move(cfg));
}

base::Result<Backend> NewHoard2Storage(const Config& c) {
  UNICORV_ASSIGN_OR_RETURN(auto transport, NewTransportForHoard2(c.CertFile, c.KeyFile, c.CAFile));
  // The client only parses its endpoints here, so an empty list or a bad
  // URL is reported in its words before the plain-endpoint rule is applied.
  UNICORV_ASSIGN_OR_RETURN(auto made, NewHoard2Client(transport, c.ServerList));
  bool tls = !c.CertFile.empty() || !c.KeyFile.empty() || !c.CAFile.empty();
  UNICORV_RETURN_IF_ERROR(CheckPlainEndpoints(c.ServerList, tls));
  std::shared_ptr<v2client::Client> client(std::move(made));
  // The version-2 backend stores values unchanged whatever Transformer holds.
  std::shared_ptr<Interface> storage = hoard::NewHoardStorage(client, c.Codec, c.Prefix, c.Quorum,
                                                              c.DeserializationCacheSize, c.Copier,
                                                              value::IdentityTransformer());
  // The storage keeps the client (and so the transport) as long as anyone
  // holds it, so destroying closes the kept connections outright.
  DestroyFunc destroy = [transport] { transport->CloseIdleConnections(); };
  return Backend{std::move(storage), std::move(destroy)};
}

}  // namespace unicorv::server::storage::storagebackend
