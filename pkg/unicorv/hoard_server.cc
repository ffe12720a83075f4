#include "pkg/unicorv/hoard_server.h"

#include <grpcpp/server_builder.h>

#include "base/clock/clock.h"
#include "base/log.h"
#include "hoard/embed/hoard.h"
#include "hoard/embed/local_kv.h"
#include "hoard/embed/v3server_adapter.h"
#include "hoard/hoardserver/api/v3rpc/server.h"
#include "machinery/reflect/options_record.h"

// The store keeps no field table of its own (it does not depend on the object
// model); the launcher describes the embedding configuration here so that
// --extra-config hoard.<Field>=<value> can set it by name. The keys are the
// record's own names for its textual form; a field without one goes by its
// name.
namespace unicorv::hoard::embed {
UNICORV_DECLARE_RECORD(TLSInfo);
// Whether a set is self-made (SelfCert) is never a setting.
UNICORV_OPTIONS_RECORD(TLSInfo, (SelfCert),
    UNICORV_FIELD(CertFile, "certFile"),
    UNICORV_FIELD(KeyFile, "keyFile"),
    UNICORV_FIELD(CAFile, "caFile"),
    UNICORV_FIELD(TrustedCAFile, "trustedCAFile"),
    UNICORV_FIELD(ClientCertAuth, "clientCertAuth"),
    UNICORV_FIELD(ServerName, "serverName"))
UNICORV_DECLARE_RECORD(Config);
// The CORS settings, the user handlers and the names the client port keeps
// room for (the launcher's own certificates') are not settable by path.
UNICORV_OPTIONS_RECORD(Config, (CorsInfo, UserHandlers, ClientReservedCertNames),
    UNICORV_FIELD(LPUrls, "LPUrls"),
    UNICORV_FIELD(LCUrls, "LCUrls"),
    UNICORV_FIELD(Dir, "data-dir"),
    UNICORV_FIELD(WalDir, "wal-dir"),
    UNICORV_FIELD(MaxSnapFiles, "max-snapshots"),
    UNICORV_FIELD(MaxWalFiles, "max-wals"),
    UNICORV_FIELD(Name, "name"),
    UNICORV_FIELD(SnapCount, "snapshot-count"),
    UNICORV_FIELD(AutoCompactionRetention, "auto-compaction-retention"),
    UNICORV_FIELD(TickMs, "heartbeat-interval"),
    UNICORV_FIELD(ElectionMs, "election-timeout"),
    UNICORV_FIELD(QuotaBackendBytes, "quota-backend-bytes"),
    UNICORV_FIELD(DiskReserveBytes, "diskReserveBytes"),
    UNICORV_FIELD(APUrls, "APUrls"),
    UNICORV_FIELD(ACUrls, "ACUrls"),
    UNICORV_FIELD(ClusterState, "initial-cluster-state"),
    UNICORV_FIELD(DNSCluster, "discovery-srv"),
    UNICORV_FIELD(DNSClusterServer, "dnsClusterServer"),
    UNICORV_FIELD(Dproxy, "discovery-proxy"),
    UNICORV_FIELD(Durl, "discovery"),
    UNICORV_FIELD(InitialCluster, "initial-cluster"),
    UNICORV_FIELD(InitialClusterToken, "initial-cluster-token"),
    UNICORV_FIELD(StrictReconfigCheck, "strict-reconfig-check"),
    UNICORV_FIELD(ClientTLSInfo, "ClientTLSInfo"),
    UNICORV_FIELD(ClientAutoTLS, "ClientAutoTLS"),
    UNICORV_FIELD(PeerTLSInfo, "PeerTLSInfo"),
    UNICORV_FIELD(PeerAutoTLS, "PeerAutoTLS"),
    UNICORV_FIELD(Debug, "debug"),
    UNICORV_FIELD(LogPkgLevels, "log-package-levels"),
    UNICORV_FIELD(EnablePprof, "EnablePprof"),
    UNICORV_FIELD(Metrics, "metrics"),
    UNICORV_FIELD(ForceNewCluster, "force-new-cluster"),
    UNICORV_FIELD(ClientReadHeaderTimeoutMs, "clientReadHeaderTimeoutMs"),
    UNICORV_FIELD(ClientIdleTimeoutMs, "clientIdleTimeoutMs"),
    UNICORV_FIELD(ClientMaxConnsInProgress, "clientMaxConnsInProgress"),
    UNICORV_FIELD(ClientHandshakeTimeoutMs, "clientHandshakeTimeoutMs"),
    UNICORV_FIELD(ClientHTTP2IdleTimeoutMs, "clientHTTP2IdleTimeoutMs"),
    UNICORV_FIELD(ClientMaxConcurrentStreams, "clientMaxConcurrentStreams"),
    UNICORV_FIELD(ClientMaxStreamsPerCert, "clientMaxStreamsPerCert"),
    UNICORV_FIELD(ClientMessageTimeoutMs, "clientMessageTimeoutMs"),
    UNICORV_FIELD(ClientMaxHandlerThreads, "clientMaxHandlerThreads"),
    UNICORV_FIELD(ClientMaxHeldAnswerMB, "clientMaxHeldAnswerMB"),
    UNICORV_FIELD(ClientGRPCHandover, "clientGRPCHandover"))
}  // namespace unicorv::hoard::embed

namespace unicorv::pkg::unicorv {

// The version-3 services and the adapter they call; both must outlive the
// store's gRPC server. The process's own clients of the store (the API
// server's storage) reach the KV service through `local` while it serves.
struct HoardServer::Services {
  std::unique_ptr<hoard::embed::V3ServerAdapter> adapter;
  std::unique_ptr<hoard::hoardserver::api::v3rpc::Server> rpc;
  std::shared_ptr<hoard::embed::LocalKV> local;
  std::vector<std::string> local_urls;

  void ServeLocally(const hoard::embed::Config& c) {
    local = std::make_shared<hoard::embed::LocalKV>(adapter.get());
    local_urls = c.ACUrls;
    local_urls.insert(local_urls.end(), c.LCUrls.begin(), c.LCUrls.end());
    hoard::clientv3::RegisterLocalKV(local_urls, local);
  }
  void StopServingLocally() {
    if (!local) return;
    hoard::clientv3::RegisterLocalKV(local_urls, nullptr);
    local->Detach();
  }
};

void LauncherStoreConfig(const CertPaths& certs, hoard::embed::Config* c) {
  c->LCUrls = c->ACUrls = {kStoreClientURL};
  // Every secret of the cluster is in the store: a client shows a
  // certificate of the store's own authority or gets no handshake.
  c->ClientTLSInfo.CertFile = certs.StoreServer().cert;
  c->ClientTLSInfo.KeyFile = certs.StoreServer().key;
  c->ClientTLSInfo.CAFile = certs.StoreCA().cert;
  c->ClientTLSInfo.ClientCertAuth = true;
  // The API server's certificate and the launcher's (certs.cc names them):
  // the port keeps room for them whatever other holders of the store's
  // certificates take.
  c->ClientReservedCertNames = {"unicorv-apiserver", "unicorv"};
  c->LPUrls = c->APUrls = {kStorePeerURL};
}

void LauncherPeerTLS(const CertPaths& certs, hoard::embed::Config* c) {
  // The peer port carries the members' own traffic (raft messages commit
  // writes): only the peer certificate of the peer authority opens it, and
  // members show it to each other as clients too.
  c->PeerTLSInfo.CertFile = certs.StorePeer().cert;
  c->PeerTLSInfo.KeyFile = certs.StorePeer().key;
  c->PeerTLSInfo.CAFile = certs.StorePeerCA().cert;
  c->PeerTLSInfo.ClientCertAuth = true;
}

HoardServer::HoardServer(const std::string& data_dir, const ExtraOptionSlice& extra, const CertPaths& certs,
                         std::chrono::milliseconds ready_timeout)
    : config_(hoard::embed::NewConfig()), ready_timeout_(ready_timeout), services_(std::make_unique<Services>()) {
  config_.Dir = data_dir;
  LauncherStoreConfig(certs, &config_);
  SetExtraConfigForComponent(extra, Name(), &config_);
  // The launcher's peer certificate, unless peer TLS is set otherwise or
  // every peer URL is a plain one by choice. Judged by what the entries set,
  // not by their keys: an entry that failed (a warning) leaves the
  // launcher's setting in place, as for every other member.
  const hoard::embed::Config defaults = hoard::embed::NewConfig();
  const bool peer_tls_given = config_.PeerTLSInfo != defaults.PeerTLSInfo || config_.PeerAutoTLS;
  bool any_tls_peer = false;
  for (const auto& u : config_.LPUrls) any_tls_peer |= u.starts_with("https://") || u.starts_with("unixs://");
  if (!peer_tls_given && any_tls_peer) LauncherPeerTLS(certs, &config_);
  // Unless given, the initial cluster is this member alone, under the name
  // and at the peer URLs the entries left: a member renamed or moved to
  // other URLs starts without an initial cluster spelled out. A discovery
  // URL or DNS domain given without one replaces it, instead of being
  // refused as a second source.
  bool cluster_given = false;
  for (const auto& o : extra.ForComponent(Name())) cluster_given |= o.key == "InitialCluster";
  if (!cluster_given) {
    config_.InitialCluster = config_.Durl.empty() && config_.DNSCluster.empty()
                                 ? config_.InitialClusterFromName(config_.Name)
                                 : std::string();
  }
}

HoardServer::~HoardServer() { StopAndJoin(); }

base::Status HoardServer::OnStart() {
  hoard::embed::Services hooks;
  Services* services = services_.get();
  hooks.RegisterServices = [services](grpc::ServerBuilder& b, hoard::hoardserver::HoardServer& s) {
    services->adapter = std::make_unique<hoard::embed::V3ServerAdapter>(&s);
    services->rpc = std::make_unique<hoard::hoardserver::api::v3rpc::Server>(services->adapter.get());
    services->rpc->RegisterOn(b);
    // On the store's own port the start only brings the monitors up; it cannot fail.
    (void)services->rpc->Start();
  };
  hooks.UnaryServer = [services]() -> hoard::hoardserver::api::v3rpc::V3Server* { return services->adapter.get(); };
  auto started = hoard::embed::StartHoard(config_, std::move(hooks));
  if (!started.ok()) return started.status().WithContext("Error starting up hoard");
  hoard_ = std::move(started).value();
  hoard::hoardserver::HoardServer& server = hoard_->Server();
  const auto deadline = base::clock::RealClock::Get().SteadyNow() + ready_timeout_;
  const std::stop_token stopped = server.StopToken();
  while (!server.ReadyNotify().WaitFor(std::chrono::milliseconds(100))) {
    // A store that stopped (a removed member, a storage fault) will never be
    // ready: say why at once instead of at the time-out.
    if (stopped.stop_requested()) {
      base::Status why = server.RemovedError();
      if (why.ok()) why = server.StorageFault();
      return base::Unavailable("Hoard stopped before it was ready" + (why.ok() ? "" : ": " + why.message()));
    }
    if (base::clock::RealClock::Get().SteadyNow() >= deadline) {
      // Stopped here, before the launcher ends the process, not on the
      // teardown's own thread while the process exits.
      (void)OnStop();
      return base::DeadlineExceeded("Hoard took too long to start");
    }
  }
  base::LogInfo("Hoard server is ready");
  services_->ServeLocally(config_);
  return base::OkStatus();
}

std::stop_token HoardServer::StoreStopToken() const { return hoard_->Server().StopToken(); }
base::Status HoardServer::StoreFault() const { return hoard_->Server().StorageFault(); }

void HoardServer::HandOverLeadership() {
  if (!hoard_) return;
  hoard::hoardserver::HoardServer& s = hoard_->Server();
  if (base::Status st = s.TransferLeadership(); !st.ok()) {
    base::LogWarning("{} failed to transfer leadership ({})", hoard::hoardserver::membership::IDString(s.ID()),
                     st.message());
  }
}

base::Status HoardServer::OnStop() {
  if (services_) services_->StopServingLocally();
  if (services_ && services_->rpc) (void)services_->rpc->Stop();
  base::Status st;
  if (hoard_) {
    st = hoard_->Stop();
    hoard_.reset();
  }
  return st;
}

}  // namespace unicorv::pkg::unicorv
