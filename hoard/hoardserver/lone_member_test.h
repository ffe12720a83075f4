// The configuration of a lone member of a new cluster, for the server's
// tests: its data in `dir`, its URLs never dialled, a fast tick.
#pragma once

#include <string>

#include "hoard/hoardserver/config.h"

namespace unicorv::hoard::hoardserver {

inline ServerConfig LoneMemberConfig(const std::string& dir) {
  ServerConfig c;
  c.name = "default";
  c.data_dir = dir;
  c.peer_urls = {"http://localhost:2380"};
  c.client_urls = {"http://localhost:2379"};
  c.initial_peer_urls_map = {{"default", {"http://localhost:2380"}}};
  c.initial_cluster_token = "hoard-cluster";
  c.tick_ms = 10;
  return c;
}

}  // namespace unicorv::hoard::hoardserver
