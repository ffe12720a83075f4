/*
 * Derives directories and time-outs from the configured values, renders the start-up summary, and
 * checks the initial cluster before a member bootstraps or joins. The derived values are computed
 * anew at each call, so a changed field shows at once. Both verifications run private checks in
 * order and return the first problem. They share the name check and the duplicate check, while
 * matching the advertised URLs, which may look up host names, belongs to bootstrapping alone.
 */
#include "hoard/hoardserver/config.h"

#include <algorithm>

#include "base/log.h"
#include "hoard/pkg/types/quote.h"
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace unicorv::hoard::hoardserver {
namespace {

// Gives one name=url pair for each URL, sorted as whole strings, so the text does not depend on
// the order in which a member's URLs were configured. A name without URLs adds nothing, and an
// empty map gives an empty string.
std::string MapText(const std::map<std::string, std::vector<std::string>>& m) {
  std::vector<std::string> pairs;
  for (const auto& [name, urls] : m) {
    for (const auto& u : urls) pairs.push_back(name + "=" + u);
  }
  std::sort(pairs.begin(), pairs.end());
  return fmt::format("{}", fmt::join(pairs, ","));
}

}  // namespace

std::string ServerConfig::MemberDir() const { return pkg::fileutil::JoinPath(data_dir, "member"); }
std::string ServerConfig::WALDir() const {
  return dedicated_wal_dir.empty() ? pkg::fileutil::JoinPath(MemberDir(), "wal") : dedicated_wal_dir;
}
std::string ServerConfig::SnapDir() const { return pkg::fileutil::JoinPath(MemberDir(), "snap"); }
std::string ServerConfig::BackendPath() const { return pkg::fileutil::JoinPath(SnapDir(), "db"); }

std::chrono::milliseconds ServerConfig::ElectionTimeout() const {
  // Widened before multiplying, so that the product is not taken in 32 bits. The defaults give 10
  // * 100 = 1000 ms.
  return std::chrono::milliseconds(int64_t{election_ticks} * tick_ms);
}

std::chrono::milliseconds ServerConfig::PeerDialTimeout() const {
  // Whole milliseconds: the division drops any remainder. An election timeout of 1000 ms gives
  // 1200 ms.
  return std::chrono::milliseconds(1000) + ElectionTimeout() / 5;
}

std::chrono::milliseconds ServerConfig::ReqTimeout() const {
  return std::chrono::milliseconds(5000) + 2 * ElectionTimeout();
}

std::vector<std::string> ServerConfig::Summary(bool initial) const {
  std::vector<std::string> out{"name = " + name};
  if (force_new_cluster) out.push_back("force new cluster");
  out.push_back("data dir = " + data_dir);
  out.push_back("member dir = " + MemberDir());
  if (!dedicated_wal_dir.empty()) out.push_back("dedicated WAL dir = " + dedicated_wal_dir);
  out.push_back(fmt::format("heartbeat = {}ms", tick_ms));
  out.push_back(fmt::format("election = {}ms", ElectionTimeout().count()));
  out.push_back(fmt::format("snapshot count = {}", snap_count));
  if (!discovery_url.empty()) {
    out.push_back("discovery URL= " + discovery_url);
    if (!discovery_proxy.empty()) out.push_back("discovery proxy = " + discovery_proxy);
  }
  out.push_back(fmt::format("advertise client URLs = {}", fmt::join(client_urls, ",")));
  if (initial) {
    out.push_back(fmt::format("initial advertise peer URLs = {}", fmt::join(peer_urls, ",")));
    out.push_back("initial cluster = " + MapText(initial_peer_urls_map));
  }
  return out;
}

void ServerConfig::Print(bool initial) const {
  for (const auto& line : Summary(initial)) base::LogInfo("{}", line);
}

base::Status ServerConfig::VerifyBootstrap() const {
  // Must stay first: AdvertiseMatchesCluster uses the map entry for `name` without testing that it
  // was found.
  UNICORV_RETURN_IF_ERROR(HasLocalMember());
  UNICORV_RETURN_IF_ERROR(AdvertiseMatchesCluster());
  UNICORV_RETURN_IF_ERROR(CheckDuplicateURL());
  if (MapText(initial_peer_urls_map).empty() && discovery_url.empty()) {
    return base::InvalidArgument("initial cluster unset and no discovery URL found");
  }
  return base::OkStatus();
}

base::Status ServerConfig::VerifyJoinExisting() const {
  // The advertised peer URLs are not compared on this path, so a difference from the initial
  // cluster does not stop a join.
  UNICORV_RETURN_IF_ERROR(HasLocalMember());
  UNICORV_RETURN_IF_ERROR(CheckDuplicateURL());
  if (!discovery_url.empty()) {
    return base::InvalidArgument("discovery URL should not be set when joining existing initial cluster");
  }
  return base::OkStatus();
}

base::Status ServerConfig::HasLocalMember() const {
  auto it = initial_peer_urls_map.find(name);
  // A name listed without URLs is treated like a name that is not listed.
  if (it == initial_peer_urls_map.end() || it->second.empty()) {
    return base::InvalidArgument(
        fmt::format("couldn't find local name {} in the initial cluster configuration", types::Quote(name)));
  }
  return base::OkStatus();
}

// REQUIRES: HasLocalMember() passed.
base::Status ServerConfig::AdvertiseMatchesCluster() const {
  auto it = initial_peer_urls_map.find(name);
  // Copies, so that sorting leaves the configured order alone. Order does not matter for the
  // match, but the number of URLs and their addresses do.
  std::vector<std::string> want = peer_urls, have = it->second;
  std::sort(want.begin(), want.end());
  std::sort(have.begin(), have.end());
  // Equal once host names are resolved: a member may advertise a name where
  // the initial cluster gives its address.
  const auto ctx = pkg::netutil::Context::WithTimeout(std::chrono::seconds(30), {}, clock);
  // The context bounds the comparison to 30 s in all, measured on the configured clock, so slow
  // name lookups cannot hold up the start without limit.
  if (!pkg::netutil::URLStringsEqual(ctx, want, have, {.resolver = resolver})) {
    return base::InvalidArgument(fmt::format(
        "--initial-cluster must include {} given --initial-advertise-peer-urls={}",
        MapText({{name, peer_urls}}), fmt::join(want, ",")));
  }
  return base::OkStatus();
}

base::Status ServerConfig::CheckDuplicateURL() const {
  std::set<std::string> seen;
  for (const auto& [n, urls] : initial_peer_urls_map) {
    for (const auto& u : urls) {
      if (!seen.insert(u).second) {
        return base::InvalidArgument(
            fmt::format("initial cluster {} has duplicate url", MapText(initial_peer_urls_map)));
      }
    }
  }
  return base::OkStatus();
}

}  // namespace unicorv::hoard::hoardserver
