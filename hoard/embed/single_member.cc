/*
 * Builds the two variants of a lone member's configuration, each starting from NewConfig and
 * replacing only the fields it sets.
 */
#include "hoard/embed/single_member.h"

namespace unicorv::hoard::embed {

Config SingleMemberConfig(const std::string& dir, bool client_tls) {
  Config c = NewConfig();
  c.Dir = dir;
  c.LCUrls = {client_tls ? "https://127.0.0.1:0" : "http://127.0.0.1:0"};
  c.LPUrls = {"http://127.0.0.1:0"};
  // An election timeout spans ten ticks: 100 ms over 10 ms.
  c.TickMs = 10;
  c.ElectionMs = 100;
  return c;
}

Config SingleMemberConfig(const std::string& dir, const std::string& client_url, const std::string& peer_url) {
  Config c = NewConfig();
  c.Dir = dir;
  c.LCUrls = c.ACUrls = {client_url};
  c.LPUrls = c.APUrls = {peer_url};
  c.InitialCluster = c.InitialClusterFromName(c.Name);
  return c;
}

}  // namespace unicorv::hoard::embed
