#include "server/storage/storagebackend/shared_client.h"

#include <map>
#include <string>

#include "base/mutex.h"
#include "server/storage/storagebackend/tls.h"

namespace unicorv::server::storage::storagebackend {

namespace clientv3 = ::unicorv::hoard::clientv3;

namespace {

struct Clients {
  base::Mutex mu;
  std::map<std::string, std::weak_ptr<clientv3::Client>> live GUARDED_BY(mu);
};

Clients& Registry() {
  // Kept for the process: clients may be let go while statics are destroyed.
  static auto* clients = new Clients;
  return *clients;
}

std::string KeyOf(const Config& c) {
  std::string key;
  for (const auto& ep : c.ServerList) key += ep + '\n';
  key += '\0' + c.CertFile + '\0' + c.KeyFile + '\0' + c.CAFile;
  return key;
}

}  // namespace

base::Result<std::shared_ptr<clientv3::Client>> SharedClient(const Config& c) {
  const std::string key = KeyOf(c);
  Clients& reg = Registry();
  // Made under the lock, so two backends starting at once share one client;
  // the TLS files are read only for a new one.
  base::MutexLock lock(reg.mu);
  if (auto live = reg.live[key].lock()) return live;
  UNICORV_ASSIGN_OR_RETURN(auto tls, ClientTLS(c.CertFile, c.KeyFile, c.CAFile));
  UNICORV_RETURN_IF_ERROR(CheckPlainEndpoints(c.ServerList, tls.has_value()));
  clientv3::Config cfg;
  cfg.Endpoints = c.ServerList;
  cfg.TLS = std::move(tls);
  UNICORV_ASSIGN_OR_RETURN(auto made, clientv3::Client::New(std::move(cfg)));
  std::shared_ptr<clientv3::Client> client(made.release(), [](clientv3::Client* cl) {
    (void)cl->Close();
    delete cl;
  });
  reg.live[key] = client;
  return client;
}

}  // namespace unicorv::server::storage::storagebackend
