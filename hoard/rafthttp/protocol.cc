/*
 * Decides whether a remote member may talk to this one, and turns wire values into statuses and
 * back. On the receiving side the version headers pass through HeaderVersion into
 * CheckVersionCompatibility, and the cluster ID is compared after that. On the sending side
 * DialURL rewrites unix socket URLs for the client, and CheckPostResponse maps the answer's code
 * and body to an error. No state is kept beyond two version constants parsed on first use.
 */
#include "hoard/rafthttp/protocol.h"

#include <fmt/format.h>

#include "base/http/http.h"
#include "base/log.h"
#include "hoard/rafthttp/errors.h"

namespace unicorv::hoard::rafthttp {
namespace {

// Parsed on the first call; the language makes that initialisation thread-safe. The optional is
// dereferenced directly, so kServerVersion must stay a string that SemVer::Parse accepts.
const version::SemVer& LocalServerVersion() {
  static const version::SemVer v = *version::SemVer::Parse(version::kServerVersion);
  return v;
}
const version::SemVer& LocalMinClusterVersion() {
  static const version::SemVer v = *version::SemVer::Parse(version::kMinimumClusterVersion);
  return v;
}

}  // namespace

std::string_view StreamTypeName(StreamType t) { return t == StreamType::kMsgAppV2 ? "msgappv2" : "message"; }

std::string_view StreamTypeString(StreamType t) {
  return t == StreamType::kMsgAppV2 ? "stream MsgApp v2" : "stream Message";
}

std::string_view StreamTypeString(const std::optional<StreamType>& t) {
  return t ? StreamTypeString(*t) : "unknown stream";
}

std::string_view StreamEndpoint(StreamType t) {
  return t == StreamType::kMsgAppV2 ? "/raft/stream/msgapp" : "/raft/stream/message";
}

std::optional<version::SemVer> HeaderVersion(std::string_view value) {
  // A peer that sends no version is judged as 2.0.0, which is below a minimum of 3.0.0 and has no
  // stream support.
  if (value.empty()) value = "2.0.0";
  return version::SemVer::Parse(value);
}

// The patch number does not count: 3.1.0 and 3.1.5 give 0, while 2.3 against 3.0 gives -1 on the
// major alone.
int CompareMajorMinorVersion(const version::SemVer& a, const version::SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  return 0;
}

bool CheckStreamSupport(const version::SemVer& v, StreamType) {
  // Every version from 2.1 to 3.1 serves both stream types; 2.0 none, and
  // versions the table does not know serve none.
  if (v.major == 2) return v.minor >= 1 && v.minor <= 3;
  // A 3.2 peer yields false here, so a caller that accepts peers newer than itself must compare
  // the versions before asking.
  if (v.major == 3) return v.minor <= 1;
  return false;
}

base::Status CheckVersionCompatibility(std::string_view name, const version::SemVer& server,
                                       const version::SemVer& min_cluster) {
  if (CompareMajorMinorVersion(server, LocalMinClusterVersion()) < 0) {
    return base::FailedPrecondition(fmt::format("remote version is too low: remote[{}]={}, local={}", name,
                                                server.String(), version::kServerVersion));
  }
  // The opposite direction: a remote minimum of 3.2.0 against a local 3.1.5 gives 1 and is
  // refused, while 3.1.9 passes because patches are ignored. The text names the remote's server
  // version, not the minimum that failed.
  if (CompareMajorMinorVersion(min_cluster, LocalServerVersion()) > 0) {
    return base::FailedPrecondition(fmt::format("local version is too low: remote[{}]={}, local={}", name,
                                                server.String(), version::kServerVersion));
  }
  return base::OkStatus();
}

base::Status CheckClusterCompatibilityFromHeader(const PeerRequestHeaders& h, types::ID local_cluster) {
  auto server = HeaderVersion(h.server_version);
  auto min = HeaderVersion(h.min_cluster_version);
  if (!server || !min) {
    base::LogError("request version incompatibility (unparsable version header from {})",
                   types::Quote(h.from));
    return ErrPeerVersion();
  }
  base::Status st = CheckVersionCompatibility(h.from, *server, *min);
  if (!st.ok()) {
    base::LogError("request version incompatibility ({})", st.message());
    return ErrPeerVersion();
  }
  // Compared as text against the form String() prints, so "0abc" does not match "abc" although
  // both denote the same number.
  if (h.cluster_id != local_cluster.String()) {
    base::LogError("request cluster ID mismatch (got {} want {})", types::Quote(h.cluster_id),
                   local_cluster.String());
    return ErrForeignCluster();
  }
  return base::OkStatus();
}

std::string PeerURLsHeaderValue(const types::URLs& urls) { return urls.String(); }

void SetPeerURLsHeader(base::http::Request& req, const types::URLs& urls) {
  if (urls.Len() > 0) req.set(kHeaderPeerURLs, PeerURLsHeaderValue(urls));
}

std::string DialURL(std::string_view url) {
  std::string_view scheme;
  // At most one prefix can match, since the fifth character is "s" in one and ":" in the other;
  // the order of the list is irrelevant.
  for (std::string_view s : {"unixs://", "unix://"}) {
    if (url.substr(0, s.size()) == s) scheme = s;
  }
  if (scheme.empty()) return std::string(url);
  std::string_view rest = url.substr(scheme.size());
  const size_t end = rest.find_first_of("/?#");
  std::string out = base::http::UnixSocketURL(rest.substr(0, end), scheme == "unixs://");
  if (end != std::string_view::npos) out += rest.substr(end);
  return out;
}

std::string_view TrimOneNewline(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

base::Status CheckPostResponse(int status, std::string_view body, std::string_view remote_cluster,
                               std::string_view local_cluster, std::string_view url, types::ID to) {
  switch (status) {
    case 204:
      return base::OkStatus();
    case 403:
      return ErrRemovedMember();
    case 412: {
      // The kind is compared by address. One line feed is removed first, so the text is recognised
      // with or without it; a body ending in two stays unknown and is quoted in the error below.
      const base::ErrorKind* refusal = PeerRefusalKind(TrimOneNewline(body));
      if (refusal == &kErrPeerVersion) {
        base::LogError("request sent was ignored by peer {} (server version incompatible)", to.String());
        return ErrPeerVersion();
      }
      if (refusal == &kErrForeignCluster) {
        base::LogError("request sent was ignored (cluster ID mismatch: remote[{}]={}, local={})",
                       to.String(), types::Quote(remote_cluster), local_cluster);
        return ErrForeignCluster();
      }
      return base::FailedPrecondition(fmt::format("unhandled error {} when precondition failed", types::Quote(body)));
    }
    default:
      return base::Unavailable(fmt::format("unexpected http status {} while posting to {}",
                                           base::http::ReasonPhrase(status), types::Quote(url)));
  }
}

}  // namespace unicorv::hoard::rafthttp
