// What crosses the wire between members: paths, headers, stream types, the
// version and cluster-identity negotiation and the reading of answers.
//
// Thread safety: pure functions and constants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/status.h"
#include "hoard/pkg/types/quote.h"
#include "hoard/pkg/types/types.h"
#include "hoard/version/version.h"

namespace unicorv::hoard::rafthttp {

inline constexpr std::string_view kRaftPrefix = "/raft";
inline constexpr std::string_view kProbingPrefix = "/raft/probing";
inline constexpr std::string_view kRaftStreamPrefix = "/raft/stream";
inline constexpr std::string_view kRaftSnapshotPrefix = "/raft/snapshot";

inline constexpr char kHeaderFrom[] = "X-Server-From";
inline constexpr char kHeaderServerVersion[] = "X-Server-Version";
inline constexpr char kHeaderMinClusterVersion[] = "X-Min-Cluster-Version";
inline constexpr char kHeaderClusterID[] = "X-Hoard-Cluster-ID";
inline constexpr char kHeaderRaftTo[] = "X-Raft-To";
inline constexpr char kHeaderPeerURLs[] = "X-PeerURLs";

enum class StreamType { kMsgAppV2, kMessage };

// "msgappv2" or "message".
std::string_view StreamTypeName(StreamType t);
// "stream MsgApp v2" or "stream Message".
std::string_view StreamTypeString(StreamType t);
// "/raft/stream/msgapp" or "/raft/stream/message".
std::string_view StreamEndpoint(StreamType t);
// The display form of an optional type: "unknown stream" when absent.
std::string_view StreamTypeString(const std::optional<StreamType>& t);

// A version header's value; an absent or empty value reads as "2.0.0". None
// when the value does not parse.
std::optional<version::SemVer> HeaderVersion(std::string_view value);
// -1, 0 or 1 comparing (major, minor) only.
int CompareMajorMinorVersion(const version::SemVer& a, const version::SemVer& b);
// Whether a peer of version `v` serves stream type `t`.
bool CheckStreamSupport(const version::SemVer& v, StreamType t);

// A remote member's versions against ours ("3.1.5", minimum "3.0.0").
base::Status CheckVersionCompatibility(std::string_view name, const version::SemVer& server,
                                       const version::SemVer& min_cluster);

// The request headers a handler checks before anything else.
struct PeerRequestHeaders {
  std::string from;
  std::string server_version;
  std::string min_cluster_version;
  std::string cluster_id;
};
// ErrPeerVersion() (also for an unparsable version) or ErrForeignCluster();
// the version failure wins. Logs the cause.
base::Status CheckClusterCompatibilityFromHeader(const PeerRequestHeaders& h, types::ID local_cluster);

// The text of "X-PeerURLs": the URLs joined by "," in list order.
std::string PeerURLsHeaderValue(const types::URLs& urls);
// Sets "X-PeerURLs" on `req` to the member's own URLs; a member without a
// URL list sends none.
void SetPeerURLsHeader(base::http::Request& req, const types::URLs& urls);

// The URL the HTTP client dials for a peer URL: "unix://host:port/p" and
// "unixs://..." reach the unix socket named "host:port" (plain and over
// TLS); other URLs are returned as they are.
std::string DialURL(std::string_view url);

// Reads the answer to a pipeline or snapshot POST. `body` is the whole
// answer body; `remote_cluster` its "X-Hoard-Cluster-ID", `local_cluster` the
// one the request carried; `url` the request URL; `to` the receiver.
base::Status CheckPostResponse(int status, std::string_view body, std::string_view remote_cluster,
                               std::string_view local_cluster, std::string_view url, types::ID to);

// Removes one trailing line feed.
std::string_view TrimOneNewline(std::string_view s);

}  // namespace unicorv::hoard::rafthttp
