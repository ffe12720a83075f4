// "/v2/members": list the members, name the leader, add, remove and change
// members.

#include "base/log.h"
#include "hoard/hoardserver/api/v2http/handlers.h"
#include "hoard/hoardserver/api/v2http/http.h"
#include "hoard/pkg/types/types.h"

namespace unicorv::hoard::hoardserver::api::v2http {

namespace {

// Has no trailing slash, so that SubPath can strip it from both "/v2/members" and "/v2/members/".
constexpr std::string_view kMembersPrefix = "/v2/members";

// The ID becomes text in hexadecimal here, so ID 4660 is shown as "1234". GetID reads the same
// form back from a path.
httptypes::Member NewMember(const membership::Member& m) {
  httptypes::Member out;
  out.ID = membership::IDString(m.id());
  out.Name = m.name();
  out.PeerURLs.assign(m.peerurls().begin(), m.peerurls().end());
  out.ClientURLs.assign(m.clienturls().begin(), m.clienturls().end());
  return out;
}

// One client-side record per member, in the order given (the cluster's is by ID).
httptypes::MemberCollection NewMemberCollection(const std::vector<membership::Member>& ms) {
  httptypes::MemberCollection mc;
  for (const auto& m : ms) mc.Members.push_back(NewMember(m));
  return mc;
}

// Returns what follows the prefix, less one slash: "/v2/members" and "/v2/members/" both give "",
// and "/v2/members/leader/x" gives "leader/x". Callers take the empty result to mean that no
// member was named.
std::string SubPath(const std::string& path) {
  std::string_view s(path);
  // compare clamps its length to the string, so a path shorter than the prefix compares unequal
  // instead of throwing.
  if (s.compare(0, kMembersPrefix.size(), kMembersPrefix) == 0) s.remove_prefix(kMembersPrefix.size());
  if (!s.empty() && s[0] == '/') s.remove_prefix(1);
  return std::string(s);
}

// `res` arrives with the common headers already set, such as the cluster ID, and is consumed by
// the reply. The body ends in a newline, which the JSON error bodies lack.
void WriteJSON(http::ResponseWriter& w, http::Response res, int status, const std::string& json) {
  res.result(status);
  res.set(http::bh::field::content_type, "application/json");
  res.body() = EscapeHTML(json) + "\n";
  Finish(w, std::move(res));
}

// An empty result means the error reply has already been sent, so the caller must return without
// writing again. `head` is only copied from and stays usable when an ID is returned.
std::optional<uint64_t> GetID(const std::string& path, http::ResponseWriter& w, const http::Response& head) {
  std::string sub = SubPath(path);
  if (sub.empty()) {
    // Plain text, without "Allow": the method is fine, the ID is missing.
    http::Response res = http::PlainError(405, "Method Not Allowed");
    // Carries the cluster ID and the other prepared headers over to the plain-text reply, which
    // starts from a fresh response.
    for (const auto& f : head) res.set(f.name_string(), f.value());
    Finish(w, std::move(res));
    return std::nullopt;
  }
  // A malformed ID is answered like an unknown one: "xyz" gives a 404 with "No such member: xyz",
  // not a 400.
  auto id = types::IDFromString(sub);
  if (!id.ok()) {
    WriteError(w, head, nullptr, HTTPError{"No such member: " + sub, 404});
    return std::nullopt;
  }
  return id->value;
}

// Reads a JSON body of type T (an add or update request).
template <typename T>
bool UnmarshalRequest(const http::ServerRequest& r, T& out, http::ResponseWriter& w, const http::Response& head) {
  // Case and blanks are normalized only when a parameter follows: "Application/JSON;
  // charset=utf-8" becomes "application/json" and passes, while a bare "Application/JSON" is
  // compared as it stands and gets a 415. A missing header is an empty type and gets a 415 too.
  std::string ct(r.msg[http::bh::field::content_type]);
  if (size_t semi = ct.find(';'); semi != std::string::npos) {
    ct = ct.substr(0, semi);
    for (char& c : ct) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!ct.empty() && (ct.back() == ' ' || ct.back() == '\t')) ct.pop_back();
    while (!ct.empty() && (ct.front() == ' ' || ct.front() == '\t')) ct.erase(0, 1);
  }
  if (ct != "application/json") {
    WriteError(w, head, &r, HTTPError{"Bad Content-Type " + ct + ", accept application/json", 415});
    return false;
  }
  // Checked before parsing; a body of exactly the limit is still accepted.
  if (r.msg.body().size() > kMaxRequestBodyBytes) {
    WriteError(w, head, &r, HTTPError{"http: request body too large", 400});
    return false;
  }
  base::Status st = out.UnmarshalJSON(r.msg.body());
  if (!st.ok()) {
    WriteError(w, head, &r, HTTPError{st.message(), 400});
    return false;
  }
  return true;
}

}  // namespace

void ServeMembers(const Env& env, http::ServerRequest& r, http::ResponseWriter& w) {
  if (!AllowMethod(r, w, {"GET", "POST", "DELETE", "PUT"})) return;
  if (!HasWriteRootAccess(env.access(), r)) {
    WriteNoAuth(w, r);
    return;
  }
  // Built only after the method and access checks, so their refusals go out without the cluster
  // ID. Each branch below either passes it on as the head of an error or moves it into its one
  // reply.
  http::Response res = NewResponse(200);
  SetClusterID(res, env.server->ClusterID());
  auto ctx = raft::Context::WithTimeout(std::chrono::duration_cast<raft::Context::Clock::duration>(env.timeout));
  Server& s = *env.server;
  switch (r.msg.method()) {
    case http::bh::verb::get: {
      std::string sub = SubPath(r.path);
      if (sub.empty()) {
        return WriteJSON(w, std::move(res), 200, NewMemberCollection(s.Members()).MarshalJSON());
      }
      if (sub == "leader") {
        uint64_t lead = s.Leader();
        if (lead == 0) return WriteError(w, std::move(res), &r, HTTPError{"During election", 503});
        auto m = s.Member(lead);
        // A leader just removed has no record left to show.
        if (!m) return WriteError(w, std::move(res), &r, HTTPError{"During election", 503});
        return WriteJSON(w, std::move(res), 200, httptypes::MemberToJson(NewMember(*m)));
      }
      return WriteError(w, std::move(res), &r, HTTPError{"Not found", 404});
    }
    case http::bh::verb::post: {
      httptypes::MemberCreateRequest req;
      if (!UnmarshalRequest(r, req, w, res)) return;
      int64_t now = std::chrono::duration_cast<std::chrono::seconds>(env.clock->Now().time_since_epoch()).count();
      // Name and client URLs are left empty. The time in seconds goes into the new ID along with
      // the peer URLs.
      membership::Member m = membership::NewMember("", req.PeerURLs.StringSlice(), "", now);
      base::Status st = s.AddMember(ctx, m);
      // Clashes with an existing member are the client's to resolve and get a 409 with their own
      // text. Other failures are logged and left to WriteError to map.
      if (base::Is(st, membership::kErrIDExists) || base::Is(st, membership::kErrPeerURLExists)) {
        return WriteError(w, std::move(res), &r, HTTPError{st.message(), 409});
      }
      if (!st.ok()) {
        base::LogError("error adding member {} ({})", membership::IDString(m.id()), st.message());
        return WriteError(w, std::move(res), &r, st);
      }
      return WriteJSON(w, std::move(res), 201, httptypes::MemberToJson(NewMember(m)));
    }
    case http::bh::verb::delete_: {
      auto id = GetID(r.path, w, res);
      if (!id) return;
      base::Status st = s.RemoveMember(ctx, *id);
      if (base::Is(st, membership::kErrIDRemoved)) {
        return WriteError(w, std::move(res), &r,
                          HTTPError{"Member permanently removed: " + membership::IDString(*id), 410});
      }
      if (base::Is(st, membership::kErrIDNotFound)) {
        return WriteError(w, std::move(res), &r, HTTPError{"No such member: " + membership::IDString(*id), 404});
      }
      if (!st.ok()) {
        base::LogError("error removing member {} ({})", membership::IDString(*id), st.message());
        return WriteError(w, std::move(res), &r, st);
      }
      res.result(204);
      return Finish(w, std::move(res));
    }
    default: {  // PUT
      // The ID is settled before the body is read, so a PUT without one gets its 405 whatever the
      // body holds.
      auto id = GetID(r.path, w, res);
      if (!id) return;
      httptypes::MemberUpdateRequest req;
      if (!UnmarshalRequest(r, req, w, res)) return;
      membership::Member m;
      // Only the ID and the peer URLs are filled in; name and client URLs stay empty in the record
      // handed to UpdateMember.
      m.set_id(*id);
      for (const auto& u : req.PeerURLs.StringSlice()) m.add_peerurls(u);
      base::Status st = s.UpdateMember(ctx, m);
      if (base::Is(st, membership::kErrPeerURLExists)) {
        return WriteError(w, std::move(res), &r, HTTPError{st.message(), 409});
      }
      if (base::Is(st, membership::kErrIDNotFound)) {
        return WriteError(w, std::move(res), &r, HTTPError{"No such member: " + membership::IDString(*id), 404});
      }
      if (!st.ok()) {
        base::LogError("error updating member {} ({})", membership::IDString(*id), st.message());
        return WriteError(w, std::move(res), &r, st);
      }
      res.result(204);
      return Finish(w, std::move(res));
    }
  }
}

}  // namespace unicorv::hoard::hoardserver::api::v2http
