/*
 * Asks peers over HTTP for their member list and versions, and judges those versions and the
 * connection times of members. Fetches try URLs one after another, each under its own timeout, and
 * move on when one fails; the decoders reject wrongly typed JSON instead of converting it.
 * GetVersions gathers one entry per member, which DecideClusterVersion and IsCompatibleWithVers
 * read with different strictness: a missing entry stops the first, while the second skips it. The
 * connection checks work on times supplied by the caller, where the epoch means not connected.
 */
#include "hoard/hoardserver/cluster_util.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "hoard/hoardserver/errors.h"
#include "hoard/pkg/types/types.h"

namespace unicorv::hoard::hoardserver {

namespace {

namespace http = base::http;

// One GET that must end, body included, within `timeout`.
base::Result<http::Response> Get(http::Client& client, const std::string& url, std::chrono::milliseconds timeout) {
  std::stop_source cancel;
  base::Mutex mu;
  base::CondVar cv;
  bool done = false;
  // Sleeps until the request is done or the timeout passes, and in the latter case stops the
  // request through its token. Declared after the mutex, the condition variable and the flag, so
  // its destructor joins the thread before they are gone.
  std::jthread timer([&](std::stop_token) {
    base::MutexLock lock(mu);
    if (!cv.WaitFor(lock, timeout, [&] { return done; })) cancel.request_stop();
  });
  http::Request req{http::bh::verb::get, "/", 11};
  auto res = client.Do(url, std::move(req), cancel.get_token());
  {
    // Set under the lock: otherwise the timer could test the flag, miss the notify and sleep out
    // the whole timeout, and the join on return would wait for it.
    base::MutexLock lock(mu);
    done = true;
  }
  cv.NotifyAll();
  return res;
}

// One malformed element fails the whole list, so a caller never gets part of a membership. A null
// name or URL list counts as absent, but a null id is an error.
base::Result<std::vector<membership::Member>> DecodeMembers(const std::string& body) {
  rapidjson::Document d;
  d.Parse(body.data(), body.size());
  if (d.HasParseError() || !d.IsArray()) return base::InvalidArgument("members: not a JSON array");
  std::vector<membership::Member> out;
  auto strings = [](const rapidjson::Value& v, const char* key, auto add) -> base::Status {
    auto it = v.FindMember(key);
    if (it == v.MemberEnd() || it->value.IsNull()) return base::OkStatus();
    if (!it->value.IsArray()) return base::InvalidArgument(std::string("members: ") + key + " is not a list");
    for (const auto& s : it->value.GetArray()) {
      if (!s.IsString()) return base::InvalidArgument(std::string("members: ") + key + " holds a non-text");
      add(std::string(s.GetString(), s.GetStringLength()));
    }
    return base::OkStatus();
  };
  for (const auto& v : d.GetArray()) {
    if (!v.IsObject()) return base::InvalidArgument("members: an element is not an object");
    membership::Member m;
    auto id = v.FindMember("id");
    if (id != v.MemberEnd()) {
      if (!id->value.IsUint64()) return base::InvalidArgument("members: id is not an unsigned number");
      m.set_id(id->value.GetUint64());
    }
    auto name = v.FindMember("name");
    if (name != v.MemberEnd() && !name->value.IsNull()) {
      if (!name->value.IsString()) return base::InvalidArgument("members: name is not a text");
      m.set_name(std::string(name->value.GetString(), name->value.GetStringLength()));
    }
    UNICORV_RETURN_IF_ERROR(strings(v, "peerURLs", [&](std::string s) { m.add_peerurls(std::move(s)); }));
    UNICORV_RETURN_IF_ERROR(strings(v, "clientURLs", [&](std::string s) { m.add_clienturls(std::move(s)); }));
    out.push_back(std::move(m));
  }
  return out;
}

base::Result<version::Versions> DecodeVersions(const std::string& body) {
  rapidjson::Document d;
  d.Parse(body.data(), body.size());
  if (d.HasParseError() || !d.IsObject()) return base::InvalidArgument("versions: not a JSON object");
  version::Versions v;
  // The pairs point into `v`, so assigning through `out` fills the result. A field that is absent
  // or null keeps its default text.
  for (auto [key, out] : {std::pair{"hoardserver", &v.server}, std::pair{"hoardcluster", &v.cluster}}) {
    auto it = d.FindMember(key);
    if (it == d.MemberEnd() || it->value.IsNull()) continue;
    if (!it->value.IsString()) return base::InvalidArgument(std::string("versions: ") + key + " is not a text");
    out->assign(it->value.GetString(), it->value.GetStringLength());
  }
  return v;
}

// Drops the patch level and suffixes: a server at 3.4.7 would give 3.4.0, and a cluster version of
// 3.5.0 would then be above the maximum.
version::SemVer MaxClusterVersion() {
  auto sv = version::SemVer::Parse(version::kServerVersion);
  return version::SemVer{sv->major, sv->minor, 0, "", ""};
}

}  // namespace

base::Result<std::unique_ptr<membership::RaftCluster>> GetClusterFromRemotePeers(
    const std::vector<std::string>& urls, base::http::Client& client) {
  return GetClusterFromRemotePeers(urls, std::chrono::seconds(10), true, client);
}

base::Result<std::unique_ptr<membership::RaftCluster>> GetClusterFromRemotePeers(
    const std::vector<std::string>& urls, std::chrono::milliseconds timeout, bool log_errors,
    base::http::Client& client) {
  auto warn = [&](const std::string& text) {
    if (log_errors) base::LogWarning("{}", text);
  };
  for (const auto& u : urls) {
    auto res = Get(client, u + "/members", timeout);
    if (!res.ok()) {
      warn("could not get cluster response from " + u + ": " + res.status().message());
      continue;
    }
    auto members = DecodeMembers(res->body());
    if (!members.ok()) {
      warn("could not unmarshal cluster response: " + members.status().message());
      continue;
    }
    auto idh = res->find("X-Hoard-Cluster-ID");
    std::string idtext = idh == res->end() ? "" : std::string(idh->value());
    auto id = types::IDFromString(idtext);
    if (!id.ok()) {
      warn("could not parse the cluster ID from cluster res: " + id.status().message());
      continue;
    }
    // Tested only once the cluster ID has parsed: an empty list with a bad ID moves on to the next
    // URL, while one with a good ID ends the search.
    if (members->empty()) {
      return base::NotFound("failed to get raft cluster member(s) from the given urls.");
    }
    auto cl = std::make_unique<membership::RaftCluster>();
    cl->SetID(id->value);
    for (const auto& m : *members) cl->AddMember(m);
    return cl;
  }
  return base::Unavailable("could not retrieve cluster information from the given urls");
}

// Matches by name, not by ID, so another member whose name is still empty is kept. The sorting
// also fixes the order in which GetClusterFromRemotePeers tries the URLs.
std::vector<std::string> GetRemotePeerURLs(const membership::RaftCluster& cl, const std::string& self_name) {
  std::vector<std::string> out;
  for (const auto& m : cl.Members()) {
    if (m.name() == self_name) continue;
    out.insert(out.end(), m.peerurls().begin(), m.peerurls().end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool IsMemberBootstrapped(const membership::RaftCluster& cl, const std::string& self_name,
                          base::http::Client& client, std::chrono::milliseconds timeout) {
  // The name is used only in the local `cl`; the ID found there is then looked up in the peers'
  // list, so it does not matter what name they hold for it. When no peer can be read, the answer
  // is false, the same as for a member that never started.
  auto rcl = GetClusterFromRemotePeers(GetRemotePeerURLs(cl, self_name), timeout, false, client);
  if (!rcl.ok()) return false;
  auto self = cl.MemberByName(self_name);
  if (!self) return false;
  auto m = (*rcl)->MemberByID(self->id());
  return m && m->clienturls_size() > 0;
}

base::Result<version::Versions> GetVersion(const membership::Member& m, base::http::Client& client,
                                           std::chrono::milliseconds timeout) {
  // Keeps the latest failure: if all of several URLs fail, the caller gets the last one's error.
  // It stays empty only when the member lists no peer URL.
  std::optional<base::Status> last;
  const std::string id = membership::IDString(m.id());
  for (const auto& u : m.peerurls()) {
    auto res = Get(client, u + "/version", timeout);
    if (!res.ok()) {
      base::LogWarning("failed to reach the peerURL({}) of member {} ({})", u, id, res.status().message());
      last = res.status();
      continue;
    }
    // A 2.0 member has no such endpoint.
    if (res->result_int() == 404) return version::Versions{"2.0.0", "2.0.0"};
    auto v = DecodeVersions(res->body());
    if (!v.ok()) {
      base::LogWarning("failed to unmarshal the response body got from the peerURL({}) of member {} ({})", u, id,
                       v.status().message());
      last = v.status();
      continue;
    }
    return v;
  }
  if (last) return *last;
  return base::NotFound("member " + id + " has no peer URL");
}

// Members are asked in sequence, so the waits add up: two peers with two dead URLs each can take
// 20 s at a timeout of 5 s.
VersionMap GetVersions(const membership::RaftCluster& cl, uint64_t local_id, base::http::Client& client,
                       std::chrono::milliseconds timeout) {
  VersionMap out;
  for (const auto& m : cl.Members()) {
    const std::string id = membership::IDString(m.id());
    if (m.id() == local_id) {
      auto cv = cl.Version();
      // No request is made for the local member. The text "not_decided" stands in until a cluster
      // version exists; IsCompatibleWithVers leaves the local entry out, so it never parses it.
      out[id] = version::Versions{std::string(version::kServerVersion), cv ? cv->String() : "not_decided"};
      continue;
    }
    if (m.peerurls().empty()) {
      out[id] = std::nullopt;
      continue;
    }
    auto v = GetVersion(m, client, timeout);
    if (!v.ok()) {
      base::LogWarning("cannot get the version of member {} ({})", id, v.status().message());
      out[id] = std::nullopt;
      continue;
    }
    out[id] = *v;
  }
  return out;
}

std::optional<version::SemVer> DecideClusterVersion(const VersionMap& vers) {
  std::optional<version::SemVer> lowest;
  const auto local = *version::SemVer::Parse(version::kServerVersion);
  for (const auto& [id, v] : vers) {
    // Gives up on the first gap, since the member that did not answer might run the lowest
    // version. With 3.4.1, 3.3.9 and 3.4.0 the result is 3.3.9, patch level included.
    if (!v) return std::nullopt;
    auto sv = version::SemVer::Parse(v->server);
    if (!sv) {
      base::LogError("cannot understand the version of member {} ({})", id, types::Quote(v->server));
      return std::nullopt;
    }
    // A newer member is only logged; it does not change the result, which is the minimum.
    if (local < *sv) {
      base::LogWarning("the local hoard version {} is not up-to-date", version::kServerVersion);
      base::LogWarning("member {} has a higher version {}", id, v->server);
    }
    if (!lowest || *sv < *lowest) lowest = *sv;
  }
  return lowest;
}

bool IsCompatibleWithCluster(const membership::RaftCluster& cl, uint64_t local_id, base::http::Client& client) {
  return IsCompatibleWithVers(GetVersions(cl, local_id, client), local_id,
                              *version::SemVer::Parse(version::kMinimumClusterVersion), MaxClusterVersion());
}

bool IsCompatibleWithVers(const VersionMap& vers, uint64_t local_id, const version::SemVer& min,
                          const version::SemVer& max) {
  bool ok = false;
  for (const auto& [id, v] : vers) {
    // The local entry is no evidence about the running cluster, and a member that gave no answer
    // neither confirms nor vetoes.
    if (id == membership::IDString(local_id) || !v) continue;
    auto cv = version::SemVer::Parse(v->cluster);
    // An unreadable version is passed over, not treated as a conflict. If no other member gives a
    // readable one, `ok` stays false.
    if (!cv) {
      base::LogError("cannot understand the cluster version of member {} ({})", id, types::Quote(v->cluster));
      continue;
    }
    if (*cv < min) {
      base::LogWarning("the running cluster version({}) is lower than the minimal cluster version({}) supported",
                       cv->String(), min.String());
      return false;
    }
    if (max < *cv) {
      base::LogWarning("the running cluster version({}) is higher than the maximum cluster version({}) supported",
                       cv->String(), max.String());
      return false;
    }
    ok = true;
  }
  return ok;
}

bool IsConnectedSince(const ActiveSince& t, std::chrono::system_clock::time_point since, uint64_t remote) {
  auto at = t(remote);
  // The epoch has to be ruled out first, because it would otherwise pass as a very old connection.
  // The comparison is strict: a connection made exactly at `since` does not count.
  return at != std::chrono::system_clock::time_point{} && at < since;
}

int NumConnectedSince(const ActiveSince& t, std::chrono::system_clock::time_point since, uint64_t self,
                      const std::vector<uint64_t>& members) {
  int n = 0;
  for (uint64_t m : members) {
    // This member counts as connected without asking `t`, but only if it is in `members`.
    if (m == self || IsConnectedSince(t, since, m)) ++n;
  }
  return n;
}

bool IsConnectedToQuorumSince(const ActiveSince& t, std::chrono::system_clock::time_point since, uint64_t self,
                              const std::vector<uint64_t>& members) {
  // Integer division gives the majority: 2 of 3, 3 of 4, 3 of 5. An empty list needs 1 and has 0,
  // so it is no quorum.
  return NumConnectedSince(t, since, self, members) >= static_cast<int>(members.size()) / 2 + 1;
}

bool RemovalKeepsActiveQuorum(const ActiveSince& t, std::chrono::system_clock::time_point since, uint64_t self,
                              const std::vector<uint64_t>& members, uint64_t remove) {
  if (remove != self && t(remove) == std::chrono::system_clock::time_point{}) return true;
  const int active = NumConnectedSince(t, since, self, members);
  // Both sides are taken after the removal. With 5 members, 4 of them active, removing an active
  // one leaves 3 against a needed 4 / 2 + 1 = 3, which passes; with 3 active it leaves 2 and
  // fails.
  return active - 1 >= static_cast<int>(members.size() - 1) / 2 + 1;
}

base::Status TimeoutCause(std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point leader_seen,
                          std::chrono::milliseconds election_timeout, uint64_t lead, uint64_t self,
                          const ActiveSince& t, const std::vector<uint64_t>& members) {
  // Comes first, so a recent leader change outweighs the present state of the connections. With an
  // election timeout of 1 s and a leader seen at second 10, it covers proposals started after
  // second 8 and before second 10; both ends are excluded.
  if (leader_seen != std::chrono::system_clock::time_point{} && start > leader_seen - 2 * election_timeout &&
      start < leader_seen) {
    return ErrTimedOutLeaderFailure();
  }
  // With no leader there is no connection to judge, so this returns before `lead` is used as a
  // member ID.
  if (lead == 0) return ErrRequestTimedOut();
  if (lead == self) {
    return IsConnectedToQuorumSince(t, start, self, members) ? ErrRequestTimedOut() : ErrTimedOutConnectionLost();
  }
  return IsConnectedSince(t, start, lead) ? ErrRequestTimedOut() : ErrTimedOutConnectionLost();
}

bool IsConnectedFullySince(const ActiveSince& t, std::chrono::system_clock::time_point since, uint64_t self,
                           const std::vector<uint64_t>& members) {
  // Holds when each listed member is this one or connected before `since`; an empty list gives 0
  // == 0 and is true.
  return NumConnectedSince(t, since, self, members) == static_cast<int>(members.size());
}

std::optional<uint64_t> LongestConnected(const ActiveSince& t, const std::vector<uint64_t>& members) {
  std::optional<uint64_t> best;
  std::chrono::system_clock::time_point best_at;
  for (uint64_t m : members) {
    auto at = t(m);
    // Members without a connection are skipped, or their epoch would win as the earliest time.
    // With times 50, epoch, 30 and 30 the third member is chosen, as the strict comparison below
    // keeps the first of equals. If nobody is connected, the result is empty.
    if (at == std::chrono::system_clock::time_point{}) continue;
    if (!best || at < best_at) {
      best = m;
      best_at = at;
    }
  }
  return best;
}

}  // namespace unicorv::hoard::hoardserver
