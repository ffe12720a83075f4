// The embedding configuration: what a program that runs the store in its
// own process sets before StartHoard. Defaults make one member "default"
// serving clients on http://localhost:2379 and peers on
// http://localhost:2380.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/status.h"

namespace grpc {
class ServerBuilder;
}

namespace unicorv::hoard::hoardserver {
class HoardServer;
}

namespace unicorv::hoard::embed {

inline constexpr const char* kDefaultName = "default";
inline constexpr const char* kDefaultPeerURL = "http://localhost:2380";
inline constexpr const char* kDefaultClientURL = "http://localhost:2379";

const base::Status& ErrBootstrapConflict();
const base::Status& ErrAdvertiseClientURLsRequired();

struct Config {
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
  std::vector<std::string> APUrls{kDefaultPeerURL};
  std::vector<std::string> ACUrls{kDefaultClientURL};
  std::string ClusterState = "new";
  std::string DNSCluster;
  std::string Dproxy;
  std::string Durl;
  std::string InitialCluster;
  std::string InitialClusterToken = "hoard-cluster";
  bool StrictReconfigCheck = true;
  bool ForceNewCluster = false;

  bool operator==(const Config&) const = default;

  // First problem of the record, or OK.
  base::Status Validate() const;
  bool IsNewCluster() const { return ClusterState == "new"; }
  unsigned ElectionTicks() const { return TickMs == 0 ? 0 : ElectionMs / TickMs; }
  // "name=<advertised peer URL>,..." for this member.
  std::string InitialClusterFromName(const std::string& name) const;
  // The initial cluster as name -> peer URLs, and the cluster token.
  base::Status PeerURLsMapAndToken(std::map<std::string, std::vector<std::string>>* m, std::string* token) const;
};

// What the embedding program plugs into the one client port. Kept apart from
// Config so the configuration stays plain, comparable data.
struct Services {
  // Registers the version-3 services on the client gRPC server. Without it
  // the gRPC server answers every method as unimplemented.
  std::function<void(grpc::ServerBuilder&, hoardserver::HoardServer&)> RegisterServices;
  // Serves one accepted HTTP/1 connection (the JSON gateway and the
  // version-2 API); takes ownership of the descriptor. Without it such
  // connections get 404.
  std::function<void(int fd)> ServeHTTP1;
};

// NewConfig: the defaults, with the initial cluster naming this member.
Config NewConfig();

// A URL's scheme and host:port; errors name the URL.
struct URL {
  std::string scheme, host, port;
};
base::Result<URL> ParseURL(const std::string& text);

}  // namespace unicorv::hoard::embed
