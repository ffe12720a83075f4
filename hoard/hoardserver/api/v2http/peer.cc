// The peer handler: the Raft transport's routes, the member list, the
// version and lease forwarding.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>


#include "base/log.h"
#include "hoard/hoardserver/api/v2http/handlers.h"
#include "hoard/hoardserver/api/v2http/http.h"
#include "hoard/hoardserver/server.h"
#include "hoard/lease/leasehttp/http.h"
#include "hoard/pkg/types/types.h"

namespace unicorv::hoard::hoardserver::api::v2http {

namespace {

// [{"id":<decimal>,"peerURLs":[..]|null,"name":..,"clientURLs":[..]},..]
std::string PeerMembersJSON(const std::vector<membership::Member>& ms) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  auto str = [&](const std::string& s) { w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); };
  w.StartArray();
  for (const auto& m : ms) {
    w.StartObject();
    w.Key("id");
    w.Uint64(m.id());
    w.Key("peerURLs");
    if (m.peerurls().empty()) {
      w.Null();
    } else {
      w.StartArray();
      for (const auto& u : m.peerurls()) str(u);
      w.EndArray();
    }
    if (!m.name().empty()) {
      w.Key("name");
      str(m.name());
    }
    if (!m.clienturls().empty()) {
      w.Key("clientURLs");
      w.StartArray();
      for (const auto& u : m.clienturls()) str(u);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
  return std::string(buf.GetString(), buf.GetSize());
}

// Peer messages from a sender that is not a member of this cluster are
// refused here, before the transport could take the sender in as a remote.
// A removed member still reaches the transport, which tells it so, and so
// does a member of another cluster (one started on this member's peer URL
// over that cluster's data): the transport's "cluster ID mismatch" is
// ignored by its sender. The refusal itself is a 412, which a sender takes
// for a passing failure: a 403 would tell it it was removed and stop it,
// and the sender may be a member just added that this member does not
// know yet.
http::Handler KnownSendersOnly(std::shared_ptr<Server> s, http::Handler raft) {
  return [s = std::move(s), raft = std::move(raft)](http::ServerRequest& r, http::ResponseWriter& w) {
    auto from = r.msg["X-Server-From"];
    auto cluster = r.msg["X-Hoard-Cluster-ID"];
    auto theirs = types::IDFromString(std::string_view(cluster.data(), cluster.size()));
    const bool foreign = !cluster.empty() && (!theirs.ok() || theirs->value != s->ClusterID());
    if (!from.empty() && !foreign) {
      auto id = types::IDFromString(std::string_view(from.data(), from.size()));
      if (!id.ok() || (!s->Member(id->value) && !s->IsIDRemoved(id->value))) {
        base::LogWarning("refused a peer request from unknown member {}", types::Quote(std::string_view(from.data(), from.size())));
        Finish(w, http::PlainError(412, "unknown member"));
        return;
      }
    }
    raft(r, w);
  };
}

// "/members" of the peer handler: every member, IDs as decimal numbers.
void ServePeerMembers(const Server& s, http::ServerRequest& r, http::ResponseWriter& w) {
  if (!AllowMethod(r, w, {"GET"})) return;
  http::Response res = NewResponse(200);
  SetClusterID(res, s.ClusterID());
  res.set(http::bh::field::content_type, "application/json");
  res.body() = EscapeHTML(PeerMembersJSON(s.Members())) + "\n";
  Finish(w, std::move(res));
}

http::Handler LeaseRoute(std::shared_ptr<lease::leasehttp::LeaseHandler> h) {
  return [h = std::move(h)](http::ServerRequest& r, http::ResponseWriter& w) {
    lease::leasehttp::HttpRequest in;
    in.method = std::string(r.msg.method_string());
    in.url = r.path;
    for (const auto& f : r.msg) in.headers[std::string(f.name_string())] = std::string(f.value());
    in.body = r.msg.body();
    lease::leasehttp::HttpResponse out = h->Serve(in);
    http::Response res = NewResponse(out.status);
    for (const auto& [k, v] : out.headers) res.set(k, v);
    res.body() = std::move(out.body);
    Finish(w, std::move(res));
  };
}

}  // namespace

void VersionHandler(const Server& s, http::ServerRequest& r, http::ResponseWriter& w) {
  auto v = s.ClusterVersion();
  ServeVersion(r, w, v ? v->String() : "not_decided");
}

void ServeVersion(http::ServerRequest& r, http::ResponseWriter& w, const std::string& cluster_version) {
  if (!AllowMethod(r, w, {"GET"})) return;
  version::Versions vs{std::string(version::kServerVersion), cluster_version};
  http::Response res = NewResponse(200);
  res.set(http::bh::field::content_type, "application/json");
  res.body() = vs.ToJSON();
  Finish(w, std::move(res));
}

base::http::Handler NewPeerHandler(std::shared_ptr<Server> s, base::http::Handler raft, lease::Lessor* lessor,
                                   ApplyWait apply_wait) {
  auto mux = std::make_shared<http::Mux>();
  if (raft) {
    http::Handler guarded = KnownSendersOnly(s, std::move(raft));
    mux->Handle("/raft", guarded);
    mux->Handle("/raft/", guarded);
  }
  mux->Handle("/members", [s](http::ServerRequest& r, http::ResponseWriter& w) { ServePeerMembers(*s, r, w); });
  if (lessor != nullptr) {
    auto lh = std::make_shared<lease::leasehttp::LeaseHandler>(lessor, std::move(apply_wait));
    mux->Handle(std::string(lease::leasehttp::kLeasePrefix), LeaseRoute(lh));
    mux->Handle(std::string(lease::leasehttp::kLeaseInternalPrefix), LeaseRoute(lh));
  }
  mux->Handle("/version", [s](http::ServerRequest& r, http::ResponseWriter& w) { VersionHandler(*s, r, w); });
  return CleanPathRedirect(std::move(mux));
}

base::http::Handler NewPeerHandler(HoardServer& hs, base::http::Handler raft) {
  std::shared_ptr<Server> s = AdaptServer(hs);
  // The wait runs on the request's own thread, up to the handler's limit.
  ApplyWait wait = [&hs](std::chrono::milliseconds limit) {
    auto n = hs.ApplyWaitNotify();
    return n->Delivered() ||
           n->Wait(pkg::wait::Notifier<>::Clock::now() + limit, {}) == pkg::wait::Notifier<>::Outcome::kDelivered;
  };
  return NewPeerHandler(std::move(s), std::move(raft), &hs.Lessor(), std::move(wait));
}

}  // namespace unicorv::hoard::hoardserver::api::v2http
