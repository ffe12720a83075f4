// The embedding configuration: what a program that runs the store in its
// own process sets before StartHoard. Defaults make one member "default"
// serving clients on http://localhost:2379 and peers on
// http://localhost:2380.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/http/handler.h"
#include "base/http/tls_files.h"
#include "base/status.h"
#include "hoard/pkg/cors/cors.h"
#include "hoard/pkg/netutil/routes.h"

namespace grpc {
class ServerBuilder;
}

namespace unicorv::hoard::hoardserver::api::v3rpc {
class V3Server;
}
namespace unicorv::hoard::hoardserver {
class HoardServer;
}

namespace unicorv::hoard::embed {

inline constexpr const char* kDefaultName = "default";
inline constexpr const char* kDefaultPeerURL = "http://localhost:2380";
inline constexpr const char* kDefaultClientURL = "http://localhost:2379";

inline constexpr base::ErrorKind kErrBootstrapConflict{base::Code::kInvalidArgument,
    "multiple discovery or bootstrap flags are set. Choose one of \"initial-cluster\", \"discovery\" or \"discovery-srv\""};
inline const base::Status& ErrBootstrapConflict() { return base::Sentinel<kErrBootstrapConflict>(); }
inline constexpr base::ErrorKind kErrAdvertiseClientURLsRequired{base::Code::kInvalidArgument,
    "--advertise-client-urls is required when --listen-client-urls is set explicitly"};
inline const base::Status& ErrAdvertiseClientURLsRequired() { return base::Sentinel<kErrAdvertiseClientURLsRequired>(); }

// Certificate, key and CA files of a listener (and of the connections the
// store makes itself). Empty when neither certificate nor key is given.
struct TLSInfo {
  std::string CertFile;
  std::string KeyFile;
  std::string CAFile;          // client certificates must chain to it
  std::string TrustedCAFile;   // the same, for clients; for servers checked like CAFile
  bool ClientCertAuth = false;  // require and verify client certificates
  std::string ServerName;
  // Set only by SelfCert (never from settings): the set's own certificate is
  // self-signed, so a client of it accepts any server certificate.
  bool SelfCert = false;

  bool operator==(const TLSInfo&) const = default;
  bool Empty() const { return CertFile.empty() && KeyFile.empty(); }
  // "cert = %s, key = %s, ca = %s, trusted-ca = %s, client-cert-auth = %v"
  std::string String() const;
  // Whether a server with these files asks for and verifies client
  // certificates.
  bool RequiresClientCert() const { return ClientCertAuth || !CAFile.empty(); }
  // The settings of an HTTP server; fails without certificate or key, when
  // CAFile and TrustedCAFile name two different files, or when client
  // certificates are required but no CA file is given.
  base::Result<base::http::TlsFiles> ServerFiles() const;
  // The settings of a client of such servers: the key pair as its client
  // certificate (when given), servers checked against TrustedCAFile (else
  // CAFile) under the name dialled, or, with neither, against the system's
  // roots under ServerName when set; a set made by SelfCert checks no
  // server certificate.
  base::http::TlsFiles ClientFiles() const;
};

struct Config {
  // Origins allowed to call the version-2 client API from a browser.
  std::shared_ptr<pkg::cors::CORSInfo> CorsInfo = std::make_shared<pkg::cors::CORSInfo>();
  std::vector<std::string> LPUrls{kDefaultPeerURL};
  std::vector<std::string> LCUrls{kDefaultClientURL};
  std::string Dir;
  std::string WalDir;
  unsigned MaxSnapFiles = 5;
  unsigned MaxWalFiles = 5;
  std::string Name = kDefaultName;
  uint64_t SnapCount = 10000;
  int AutoCompactionRetention = 0;
  unsigned TickMs = 100;
  unsigned ElectionMs = 1000;
  int64_t QuotaBackendBytes = 0;
  // Free space below which the store refuses writes until space is freed.
  int64_t DiskReserveBytes = 16 << 20;
  std::vector<std::string> APUrls{kDefaultPeerURL};
  std::vector<std::string> ACUrls{kDefaultClientURL};
  std::string ClusterState = "new";
  // Domain whose SRV records list the initial cluster's peers.
  std::string DNSCluster;
  // The DNS server ("ip:port") asked for those records; empty: the system's.
  std::string DNSClusterServer;
  std::string Dproxy;
  std::string Durl;
  std::string InitialCluster;
  std::string InitialClusterToken = "hoard-cluster";
  bool StrictReconfigCheck = true;
  TLSInfo ClientTLSInfo;
  // Make a self-signed client certificate under <Dir>/fixtures/client when
  // ClientTLSInfo names none.
  bool ClientAutoTLS = false;
  TLSInfo PeerTLSInfo;
  bool PeerAutoTLS = false;
  bool Debug = false;        // not consulted
  std::string LogPkgLevels;  // not consulted
  // The profiling handlers under "/debug/pprof" on every client listener;
  // a user handler on one of their paths is kept.
  bool EnablePprof = false;
  std::string Metrics = "basic";  // not consulted
  bool ForceNewCluster = false;
  // Client HTTP/1 connections: the longest wait for a request's header once
  // it has begun, and for the next request (0: none).
  int64_t ClientReadHeaderTimeoutMs = 10000;
  int64_t ClientIdleTimeoutMs = 120000;
  // Client connections that hold a thread of the store's at once (being
  // looked at, served over HTTP/1 or carried to gRPC over TLS); more are
  // closed at once. 0 or less: only the descriptor limit.
  int64_t ClientMaxConnsInProgress = 1000;
  // TLS client connections: the longest a handshake may take (0: the idle
  // time-out). Those still in their handshake hold at most a quarter of the
  // bound above; the rest is shared out by client certificate name, a
  // sixteenth a name (ClientReservedCertNames below).
  int64_t ClientHandshakeTimeoutMs = 10000;
  // HTTP/2 client connections, served here or handed to gRPC over TLS: the
  // longest they may have no open stream (0: the idle time-out above).
  int64_t ClientHTTP2IdleTimeoutMs = 60000;
  // HTTP/2 client connections served here: the streams one may have open
  // at once (advertised to the client; one more is refused), and the gRPC
  // calls open at once over every connection of one client certificate
  // name, however many certificates carry it (one more is reset,
  // REFUSED_STREAM), those of ClientReservedCertNames too; all names
  // together hold eight times that, a quarter of it kept for those. 0 or
  // less: no bound of the second kind.
  int64_t ClientMaxConcurrentStreams = 250;
  int64_t ClientMaxStreamsPerCert = 1024;
  // Client certificate names the client port keeps room for (the cluster's
  // own clients of the store): a quarter of the port's connections past
  // those in their handshakes is kept for them; every other name holds at
  // most a sixteenth of the port's.
  std::vector<std::string> ClientReservedCertNames;
  // gRPC calls served here: each message of a call's request must come whole
  // within this from its first byte, the first from the call's header, or
  // the call's stream is reset (RST_STREAM); a call reaches a thread only
  // once its first message is in. Any other request's body (the JSON
  // gateway's, the version-2 API's) must come whole within this once its
  // header is in, read meanwhile without a thread. 0 or less: none.
  int64_t ClientMessageTimeoutMs = 10000;
  // Threads that run the client port's requests at once; past them
  // requests wait, as many again at most, in a line a client certificate
  // name (a sixteenth of those waiting a line, a quarter kept for
  // ClientReservedCertNames), and further ones get 429.
  int64_t ClientMaxHandlerThreads = 4096;
  // The bytes of answers the client port holds for clients that have not
  // read them (a whole HTTP/1 answer, an HTTP/2 stream's queue), shared out
  // by client certificate name (else the peer's address): an eighth a name,
  // a quarter kept for ClientReservedCertNames (held to the whole only),
  // and the last part of the rest for a name holding little. An answer
  // past its room is refused (429, or RESOURCE_EXHAUSTED), a stream waits
  // for room. 0 or less: no bound.
  int64_t ClientMaxHeldAnswerMB = 512;
  // TLS client connections: one that opens with a gRPC call is handed to the
  // gRPC server whole (its later other requests fail there), which spares
  // each call the relay. Off: every request is split on its own.
  bool ClientGRPCHandover = false;
  // Extra handlers served on every client listener before the store's own
  // routes, by path ("/x" exactly, "/x/" a subtree).
  std::map<std::string, base::http::Handler> UserHandlers;

  // First problem of the record, or OK.
  base::Status Validate() const;
  bool IsNewCluster() const { return ClusterState == "new"; }
  unsigned ElectionTicks() const { return TickMs == 0 ? 0 : ElectionMs / TickMs; }
  // "name=<advertised peer URL>,..." for this member.
  std::string InitialClusterFromName(const std::string& name) const;
  // The initial cluster as name -> peer URLs, and the cluster token. With
  // a discovery URL it names this member alone (the rest comes from the
  // discovery service) and the URL is the token, so that clusters of the
  // same members found through two services differ; with a DNS domain it
  // comes from its SRV records (see SRVClusterFound).
  base::Status PeerURLsMapAndToken(std::map<std::string, std::vector<std::string>>* m, std::string* token);
  // The initial cluster text and token the SRV records gave: it must parse and
  // name this member, else no map; with https peers and no peer CA file the
  // peers' names are checked against the domain (ServerName is set to it).
  base::Status SRVClusterFound(const std::string& cluster, const std::string& srv_token,
                               std::map<std::string, std::vector<std::string>>* m, std::string* token);
  // For embedding programs that listen on 0.0.0.0 with the default
  // advertised URLs: advertises the machine's default-route address (looked
  // up once per process) with the listen port instead, and gives a member
  // not named "default" whose initial cluster is still
  // `default_initial_cluster` one that names it. Returns the address when it
  // was used, else empty, with the error of the look-up.
  pkg::netutil::HostAnswer UpdateDefaultClusterFromName(const std::string& default_initial_cluster);
  // The same with `machine` as the look-up's answer.
  pkg::netutil::HostAnswer UpdateDefaultClusterFromHost(const std::string& default_initial_cluster,
                                                        const pkg::netutil::HostAnswer& machine);
  // Whether the advertised peer (client) URLs are the one default URL.
  bool DefaultPeerHost() const { return APUrls.size() == 1 && APUrls[0] == kDefaultPeerURL; }
  bool DefaultClientHost() const { return ACUrls.size() == 1 && ACUrls[0] == kDefaultClientURL; }
};

// What the embedding program plugs into the one client port. Kept apart from
// Config because it needs the server, which exists only inside StartHoard.
struct Services {
  // Registers the version-3 services on the client gRPC server. Without it
  // the gRPC server answers every method as unimplemented.
  std::function<void(grpc::ServerBuilder&, hoardserver::HoardServer&)> RegisterServices;
  // The version-3 server those services serve, asked once they are
  // registered: a TLS request that is a whole unary KV call is then served
  // on it in the process, as the gRPC server would answer it, instead of
  // being relayed to the gRPC server. Unset or null: every call is relayed.
  std::function<hoardserver::api::v3rpc::V3Server*()> UnaryServer;
};

// NewConfig: the defaults, with the initial cluster naming this member.
Config NewConfig();

// A URL's scheme and host:port; errors name the URL.
struct URL {
  std::string scheme, host, port;
};
base::Result<URL> ParseURL(const std::string& text);

}  // namespace unicorv::hoard::embed
