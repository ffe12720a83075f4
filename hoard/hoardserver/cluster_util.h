// What a member asks other members over their peer URLs, beside Raft: the
// member list ("/members") when joining or checking whether it was already
// bootstrapped, and every member's versions ("/version") to decide or check
// the cluster version. Also the connectivity tests over the peer transport's
// active-since times.
//
// Thread safety: the functions keep no state; they block the calling thread
// for their HTTP requests. `client` is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/status.h"
#include "hoard/hoardserver/membership/cluster.h"
#include "hoard/version/version.h"

namespace unicorv::hoard::hoardserver {

// Member ID (hexadecimal text) -> versions; nullopt where fetching failed.
using VersionMap = std::map<std::string, std::optional<version::Versions>>;

// The cluster the first answering URL reports (10 s per URL, failures
// logged). An empty member list fails at once with "failed to get raft
// cluster member(s) from the given urls."; when every URL failed: "could not
// retrieve cluster information from the given urls".
base::Result<std::unique_ptr<membership::RaftCluster>> GetClusterFromRemotePeers(
    const std::vector<std::string>& urls, base::http::Client& client);
base::Result<std::unique_ptr<membership::RaftCluster>> GetClusterFromRemotePeers(
    const std::vector<std::string>& urls, std::chrono::milliseconds timeout, bool log_errors,
    base::http::Client& client);

// The peer URLs of every member but `self_name`, sorted.
std::vector<std::string> GetRemotePeerURLs(const membership::RaftCluster& cl, const std::string& self_name);

// Whether the other members know this member with client URLs, that is,
// whether it started before.
bool IsMemberBootstrapped(const membership::RaftCluster& cl, const std::string& self_name,
                          base::http::Client& client, std::chrono::milliseconds timeout);

// One entry per member, the local one from this process.
VersionMap GetVersions(const membership::RaftCluster& cl, uint64_t local_id, base::http::Client& client,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
// A 404 means a member of version 2.0, which has no such endpoint. Each URL
// is bounded by `timeout`.
base::Result<version::Versions> GetVersion(const membership::Member& m, base::http::Client& client,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The lowest server version of all members; none when a member is missing
// or unreadable, or for an empty map.
std::optional<version::SemVer> DecideClusterVersion(const VersionMap& vers);

bool IsCompatibleWithCluster(const membership::RaftCluster& cl, uint64_t local_id, base::http::Client& client);
// True only when some other member reported a readable cluster version
// within [min, max] and none outside.
bool IsCompatibleWithVers(const VersionMap& vers, uint64_t local_id, const version::SemVer& min,
                          const version::SemVer& max);

// The time since which the connection to a member has been active; the
// epoch (zero) when it is not.
using ActiveSince = std::function<std::chrono::system_clock::time_point(uint64_t id)>;
bool IsConnectedSince(const ActiveSince& t, std::chrono::system_clock::time_point since, uint64_t remote);
int NumConnectedSince(const ActiveSince& t, std::chrono::system_clock::time_point since, uint64_t self,
                      const std::vector<uint64_t>& members);
bool IsConnectedToQuorumSince(const ActiveSince& t, std::chrono::system_clock::time_point since, uint64_t self,
                              const std::vector<uint64_t>& members);
bool IsConnectedFullySince(const ActiveSince& t, std::chrono::system_clock::time_point since, uint64_t self,
                           const std::vector<uint64_t>& members);
// Whether `members` less `remove` keep an active quorum. A member that is
// down (not this one) is no part of the active quorum, so removing it keeps
// it; otherwise this member and those connected since `since`, less one for
// the removal, must be a quorum of the members left.
bool RemovalKeepsActiveQuorum(const ActiveSince& t, std::chrono::system_clock::time_point since, uint64_t self,
                              const std::vector<uint64_t>& members, uint64_t remove);
// The error of a proposal made at `start` that timed out: made in the two
// election timeouts before this member saw a new leader (at `leader_seen`;
// the epoch: never), the old leader most likely failed; else, as leader,
// fewer than a quorum connected since before it, or, as follower, no
// connection to the leader since before it, the connection was lost;
// otherwise (or without a leader) a plain time-out.
base::Status TimeoutCause(std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point leader_seen,
                          std::chrono::milliseconds election_timeout, uint64_t lead, uint64_t self,
                          const ActiveSince& t, const std::vector<uint64_t>& members);
// The member connected longest; on equal times the earlier in the list.
std::optional<uint64_t> LongestConnected(const ActiveSince& t, const std::vector<uint64_t>& members);

}  // namespace unicorv::hoard::hoardserver
