/*
 * Answers cloud HTTP requests from an in-memory map of JSON records, so that resources can be
 * created, read, changed and deleted without a real cloud. Start launches the server, whose
 * handler passes requests to Serve. Serve tries the metadata paths, the token path, the bearer
 * check, the cluster listing, the beta reads and last the v1 API, so the order of its blocks
 * decides which one answers. The v1 part works on store_ under mu_, the same map and mutex that
 * Put, Resource and Names use. An accepted change is stored at once and leaves an operation record
 * behind for the client to read.
 */
#include "pkg/cloudprovider/providers/gce/fake/fake.h"

#include <fmt/format.h>
#include <rapidjson/document.h>

#include <optional>
#include <regex>
#include <algorithm>

#include "base/strings/url.h"
#include "pkg/cloudprovider/jsonutil.h"

namespace unicorv::pkg::cloudprovider::gce::fake {
namespace {

using Doc = rapidjson::Document;
using Value = rapidjson::Value;

std::string Text(const Value& v) { return JsonText(v); }
// Text that does not parse to an object becomes {}, because rapidjson's member calls assert on any
// other type. Callers can therefore use HasMember and AddMember without a check.
Doc Parse(const std::string& s) {
  Doc d = ParseJson(s);
  if (!d.IsObject()) d.SetObject();
  return d;
}
std::string Str(const Value& v, const char* k) { return JsonStr(v, k); }
std::string Esc(std::string_view segment) { return base::strings::PathSegmentEscape(segment); }

base::http::Response Error(int code, const std::string& message, const std::string& reason) {
  return fakecloud::Json(code, fmt::format(R"({{"error":{{"code":{},"message":"{}","errors":[{{"reason":"{}","message":"{}"}}]}}}})",
                                           code, message, reason, message));
}

// Page tokens are opaque texts holding characters that a query must escape,
// as the cloud's do; one that does not come back whole is refused.
std::string PageToken(const std::string& next) { return next.empty() ? "" : "pg+" + next + "/=="; }
// Undoes PageToken: "pg+2/==" has 7 characters, so substr(3, 1) gives "2". An empty token means
// the first page and yields an empty string, while nullopt means refused. The length never
// underflows, since prefix and suffix cannot overlap and the shortest token that passes has 6
// characters.
std::optional<std::string> PageFrom(const std::string& token) {
  if (token.empty()) return std::string();
  if (!token.starts_with("pg+") || !token.ends_with("/==")) return std::nullopt;
  return token.substr(3, token.size() - 6);
}

// The request path's segments as the cloud's front end reads them, each
// decoded; nothing on a malformed escape.
std::optional<std::vector<std::string>> Segments(const base::http::ServerRequest& r) {
  // Decoding comes after the split, so an escaped slash stays inside its segment: "a%2Fb" is the
  // one segment "a/b", not two.
  std::vector<std::string> out;
  for (const auto& e : fakecloud::RawPathSegments(r)) {
    auto d = base::strings::PathUnescape(e);
    if (!d.ok()) return std::nullopt;
    out.push_back(std::move(*d));
  }
  return out;
}

// Joins the range with slashes and puts none before the first piece; an empty range gives "".
std::string Join(std::vector<std::string>::const_iterator b, std::vector<std::string>::const_iterator e) {
  std::string out;
  for (; b != e; ++b) out += (out.empty() ? "" : "/") + *b;
  return out;
}

}  // namespace

base::Result<std::unique_ptr<FakeGce>> FakeGce::Start(const fakecloud::Pki& pki, Options o) {
  // The handler captures the raw pointer because the unique_ptr is moved out to the caller; the
  // object itself stays at its heap address. o_ is filled before the server starts, since Serve
  // reads it without a lock.
  std::unique_ptr<FakeGce> f(new FakeGce());
  f->o_ = std::move(o);
  FakeGce* raw = f.get();
  UNICORV_ASSIGN_OR_RETURN(f->server_, fakecloud::Server::Start(pki, [raw](auto& r, auto& w) { raw->Serve(r, w); }));
  return f;
}

// Writes two records for one instance, a v1 and a beta one, through two separate Put calls that
// each take mu_. The id comes from the lengths: "node-0" in "us-central1-b" gets 1000 + 6 * 7 + 13
// = 1055. With an empty external_ip the accessConfigs list is empty.
void FakeGce::AddInstance(const std::string& zone, const std::string& name, const std::string& internal_ip,
                          const std::string& external_ip, const std::vector<std::string>& tags) {
  std::string tag_list;
  for (const auto& t : tags) tag_list += (tag_list.empty() ? "\"" : ",\"") + t + "\"";
  std::string access = external_ip.empty() ? "" : fmt::format(R"([{{"natIP":"{}"}}])", external_ip);
  auto record = [&](const std::string& alias) {
    return fmt::format(
        R"({{"name":"{}","id":"{}","zone":"{}/zones/{}","machineType":"zones/{}/machineTypes/n1-standard-1",)"
        R"("tags":{{"items":[{}]}},"disks":[],"networkInterfaces":[{{"networkIP":"{}","accessConfigs":{}{}}}]}})",
        name, 1000 + name.size() * 7 + zone.size(), Url(), zone, zone, tag_list, internal_ip,
        access.empty() ? "[]" : access, alias);
  };
  Put("zones/" + zone + "/instances", name, record(""));
  // Only the beta API's record carries the alias ranges.
  Put("beta/zones/" + zone + "/instances", name,
      record(fmt::format(R"(,"aliasIpRanges":[{{"ipCidrRange":"10.64.{}.0/24"}}])", name.size())));
}

// Stores the text as given, with no parsing and no selfLink or other field added, unlike an insert
// over HTTP. The collection is created if it is new.
void FakeGce::Put(const std::string& collection, const std::string& name, const std::string& json) {
  base::MutexLock l(mu_);
  store_[collection][name] = json;
}

// The last slash splits collection from name: "global/routes/r1" looks up "r1" in "global/routes".
// It uses find, so a miss leaves no empty collection behind.
std::string FakeGce::Resource(const std::string& path) const {
  size_t slash = path.rfind('/');
  base::MutexLock l(mu_);
  auto c = store_.find(path.substr(0, slash));
  if (c == store_.end()) return "";
  auto it = c->second.find(path.substr(slash + 1));
  return it == c->second.end() ? "" : it->second;
}

std::vector<std::string> FakeGce::Names(const std::string& collection) const {
  base::MutexLock l(mu_);
  std::vector<std::string> out;
  auto c = store_.find(collection);
  if (c != store_.end()) {
    for (const auto& [name, _] : c->second) out.push_back(name);
  }
  return out;
}

// Returns a copy made under the lock, so the caller can read it while later requests go on
// appending.
std::vector<std::string> FakeGce::TokenBodies() const {
  base::MutexLock l(mu_);
  return token_bodies_;
}

std::vector<std::string> FakeGce::ApiBearers() const {
  base::MutexLock l(mu_);
  return api_bearers_;
}

void FakeGce::Serve(base::http::ServerRequest& r, base::http::ResponseWriter& w) {
  const std::string method(r.msg.method_string());
  const std::string& path = r.path;
  auto send = [&](base::http::Response res) { (void)w.Send(std::move(res)); };

  // The metadata service.
  constexpr std::string_view kMeta = "/computeMetadata/v1/";
  if (path.starts_with(kMeta)) {
    // The metadata paths are gated by this header alone. They come before the bearer check,
    // because a client fetches its first token here, and their requests are not added to
    // api_bearers_.
    if (r.msg["Metadata-Flavor"] != "Google") return send(fakecloud::Reply(403, "missing Metadata-Flavor", "text/plain"));
    std::string key = path.substr(kMeta.size());
    // Needs at least one entry in Options::zones; the first one is the zone the local instance
    // reports.
    std::string zone = o_.zones.front();
    std::map<std::string, std::string> md = {
        {"project/project-id", o_.project},
        {"instance/zone", "projects/12345/zones/" + zone},
        {"instance/network-interfaces/0/network", "projects/12345/networks/default"},
        {"instance/hostname", o_.local_instance + ".c." + o_.project + ".internal"},
        {"instance/id", "4242"},
        {"instance/machine-type", "projects/12345/machineTypes/n1-standard-2"},
        {"instance/network-interfaces/0/ip", "10.240.0.2"},
        {"instance/network-interfaces/0/access-configs/0/external-ip", "198.51.100.2"},
        {"instance/service-accounts/default/token", R"({"access_token":"fake-token","expires_in":3600})"},
    };
    // The key must match in full: "instance/id" gives "4242", while "instance/id/" or a parent
    // path such as "instance" gives 404.
    auto it = md.find(key);
    if (it == md.end()) return send(fakecloud::Reply(404, "not found", "text/plain"));
    return send(fakecloud::Reply(200, it->second, "text/plain"));
  }
  // The alternate token source: the instance token in, a token of its own out.
  if (path == "/token" && method == "POST") {
    {
      // Recorded before the bearer check, so TokenBodies also holds the bodies of refused
      // requests. The inner block drops the lock before the reply is sent.
      base::MutexLock l(mu_);
      token_bodies_.push_back(r.msg.body());
    }
    if (r.msg[base::http::bh::field::authorization] != "Bearer fake-token") {
      return send(Error(401, "no or wrong bearer token", "authError"));
    }
    return send(fakecloud::Json(200, R"({"accessToken":"alt-token","expireTime":"2099-01-01T00:00:00Z"})"));
  }
  // Also recorded before the check, so ApiBearers shows wrong values as well. Both the metadata
  // token and the one from /token are accepted from here on.
  auto bearer = r.msg[base::http::bh::field::authorization];
  {
    base::MutexLock l(mu_);
    api_bearers_.emplace_back(bearer);
  }
  if (bearer != "Bearer fake-token" && bearer != "Bearer alt-token") {
    return send(Error(401, "no or wrong bearer token", "authError"));
  }
  // The hosted-cluster listing.
  if (path.starts_with("/v1/projects/") && path.ends_with("/clusters")) {
    // Matches any project and any method, since it tests only the two ends of the path.
    return send(fakecloud::Json(200, R"({"clusters":[{"name":"fake-cluster"}]})"));
  }
  auto all = Segments(r);
  if (!all) return send(Error(400, "Invalid escape in path " + std::string(r.msg.target()), "invalid"));
  // The size test must come first, as it guards the four index reads. A path of exactly four
  // segments passes and names the project itself.
  auto under = [&](const char* version) {
    return all->size() >= 4 && (*all)[0] == "compute" && (*all)[1] == version && (*all)[2] == "projects" &&
           (*all)[3] == o_.project;
  };
  // The beta API: instance reads only.
  if (under("beta") && method == "GET" && all->size() >= 5) {
    // For zones/us-central1-b/instances/node-0 below the project, the collection is
    // "beta/zones/us-central1-b/instances" and the name "node-0". The prefix keeps beta records
    // apart from v1 ones, so only what was Put under "beta/" is found.
    std::string collection = "beta/" + Join(all->begin() + 4, all->end() - 1);
    base::MutexLock l(mu_);
    auto c = store_.find(collection);
    if (c == store_.end() || !c->second.contains(all->back())) {
      return send(Error(404, "not found: " + collection + "/" + all->back(), "notFound"));
    }
    return send(fakecloud::Json(200, c->second[all->back()]));
  }
  const std::string prefix = "/compute/v1/projects/" + o_.project;
  // Beta requests that are not reads of a resource also end here with 404.
  if (!under("v1")) return send(Error(404, "unknown path " + path, "notFound"));
  std::vector<std::string> segs(all->begin() + 4, all->end());
  // Held to the end of Serve, so a check and the write that follows it are one step to other
  // requests. The code below uses store_ directly, since the public accessors take this same
  // mutex.
  base::MutexLock l(mu_);
  // The reply says RUNNING while the stored record already says DONE, so a client has to read the
  // operation once, through the ordinary GET below. ops_ is shared by all scopes, so names never
  // repeat: op-1, op-2 and so on.
  auto op = [&](const std::string& scope, const std::string& target) REQUIRES(mu_) {
    std::string name = fmt::format("op-{}", ++ops_);
    store_[scope + "/operations"][name] = fmt::format(R"({{"name":"{}","status":"DONE","targetLink":"{}"}})", name, target);
    return fakecloud::Json(200, fmt::format(R"({{"name":"{}","status":"RUNNING"}})", name));
  };
  if (segs.empty()) {
    // The record is made on the first read; p is a reference, so filling it also stores it.
    auto& p = store_["project"]["project"];
    if (p.empty()) p = fmt::format(R"({{"name":"{}","commonInstanceMetadata":{{"fingerprint":"f1","items":[]}}}})", o_.project);
    return send(fakecloud::Json(200, p));
  }
  if (segs.size() == 1 && segs[0] == "setCommonInstanceMetadata" && method == "POST") {
    Doc p = Parse(store_["project"]["project"]);
    Doc md = Parse(r.msg.body());
    // rapidjson's AddMember does not look for an existing key, so the old member must go first or
    // the object would hold it twice. The new value is copied with p's allocator because md owns
    // the memory of its own values.
    p.RemoveMember("commonInstanceMetadata");
    p.AddMember("commonInstanceMetadata", Value(md, p.GetAllocator()), p.GetAllocator());
    store_["project"]["project"] = Text(p);
    return send(op("global", ""));
  }
  if (segs.size() == 1 && segs[0] == "zones") {
    std::string items;
    for (const auto& z : o_.zones) {
      // The region is the zone without its last dash part: "us-central1-b" gives "us-central1".
      items += fmt::format(R"({}{{"name":"{}","region":"{}/regions/{}"}})", items.empty() ? "" : ",", z, Url() + prefix,
                           z.substr(0, z.rfind('-')));
    }
    return send(fakecloud::Json(200, R"({"items":[)" + items + "]}"));
  }
  // The target proxies' set-URL-map calls name no scope: they are global.
  if (segs[0] == "targetHttpProxies" || segs[0] == "targetHttpsProxies") segs.insert(segs.begin(), "global");
  // <scope>/<collection>[/<name>[/<verb>]] with scope "global", "regions/r" or "zones/z".
  size_t scope_len = segs[0] == "global" ? 1 : 2;
  // "global" needs at least one more segment and the other scopes two, so "regions/us-central1"
  // alone is a 404. This check makes the index reads below valid.
  if (segs.size() < scope_len + 1) return send(Error(404, "unknown path " + path, "notFound"));
  std::string scope;
  for (size_t i = 0; i < scope_len; ++i) scope += (i ? "/" : "") + segs[i];
  // "regions/us-central1/forwardingRules/a123/setTarget" gives the collection
  // "regions/us-central1/forwardingRules", the name "a123" and the verb "setTarget". Missing parts
  // stay empty, and segments after the verb are ignored.
  std::string collection = scope + "/" + segs[scope_len];
  std::string name = segs.size() > scope_len + 1 ? segs[scope_len + 1] : "";
  std::string verb = segs.size() > scope_len + 2 ? segs[scope_len + 2] : "";
  // Links name each segment escaped, as the provider sends them.
  std::string scope_link = Url() + prefix;
  // Store keys use the decoded segments while links use escaped ones; the two differ for names
  // with characters that a path must escape.
  for (size_t i = 0; i < scope_len; ++i) scope_link += "/" + Esc(segs[i]);
  std::string self = scope_link + "/" + Esc(segs[scope_len]) + "/";
  // Creates the collection if it is new. The reference and the iterator taken from it stay valid
  // when op adds its record, because inserting into a std::map moves no other element.
  auto& coll = store_[collection];
  if (method == "GET" && name.empty()) {
    // regex_match must cover the whole name: "name eq a.*" finds "a123", but "name eq 12" does
    // not. A filter in another form is ignored and everything is listed.
    std::string filter = fakecloud::QueryParam(r.raw_query, "filter");
    std::optional<std::regex> re;
    if (filter.starts_with("name eq ")) re.emplace(filter.substr(8));
    std::vector<const std::string*> hits;
    for (const auto& [n, rec] : coll) {
      if (!re || std::regex_match(n, *re)) hits.push_back(&rec);
    }
    auto from = PageFrom(fakecloud::QueryParam(r.raw_query, "pageToken"));
    if (!from) return send(Error(400, "Invalid value for field 'pageToken'", "invalid"));
    auto page = fakecloud::Page(hits.size(), *from, o_.page_size);
    std::string items;
    for (size_t i = page.begin; i < page.end; ++i) items += (items.empty() ? "" : ",") + *hits[i];
    std::string next = page.next.empty() ? "" : fmt::format(R"(,"nextPageToken":"{}")", PageToken(page.next));
    return send(fakecloud::Json(200, R"({"items":[)" + items + "]" + next + "}"));
  }
  // For an insert the name is empty; GET, PUT, DELETE and the verbs work on this entry. A GET
  // returns the record even if a verb follows the name, so verbs take effect only with other
  // methods.
  auto it = coll.find(name);
  if (method == "GET") {
    if (it == coll.end()) return send(Error(404, "The resource '" + collection + "/" + name + "' was not found", "notFound"));
    return send(fakecloud::Json(200, it->second));
  }
  if (method == "POST" && name.empty()) {
    Doc rec = Parse(r.msg.body());
    std::string n = Str(rec, "name");
    if (coll.contains(n)) {
      return send(Error(409, "The resource '" + collection + "/" + n + "' already exists", "alreadyExists"));
    }
    auto& a = rec.GetAllocator();
    // A selfLink in the body is dropped, so the stored link is the one built from the request path
    // and the name.
    rec.RemoveMember("selfLink");
    rec.AddMember("selfLink", Value((self + Esc(n)).c_str(), a), a);
    if (segs[0] == "zones") rec.AddMember("zone", Value(scope_link.c_str(), a), a);
    if (collection.ends_with("/disks")) rec.AddMember("kind", "compute#disk", a);
    // Only a missing scheme gets the default; a posted one such as "INTERNAL" is kept.
    if ((collection.ends_with("/forwardingRules") || collection.ends_with("/backendServices")) &&
        !rec.HasMember("loadBalancingScheme")) {
      rec.AddMember("loadBalancingScheme", "EXTERNAL", a);
    }
    bool needs_ip = collection.ends_with("/addresses") ? !rec.HasMember("address")
                                                       : collection.ends_with("/forwardingRules") &&
                                                             Str(rec, "IPAddress").empty();
    if (needs_ip) {
      std::string ip = fmt::format("203.0.113.{}", next_ip_++);
      const char* field = collection.ends_with("/addresses") ? "address" : "IPAddress";
      rec.RemoveMember(field);
      rec.AddMember(Value(field, a), Value(ip.c_str(), a), a);
    }
    coll[n] = Text(rec);
    return send(op(scope, self + Esc(n)));
  }
  // Everything below needs an existing record, so "it" can be dereferenced from here on.
  if (it == coll.end()) return send(Error(404, "The resource '" + collection + "/" + name + "' was not found", "notFound"));
  // Replaces the whole record: fields missing from the body are lost, and only selfLink is added
  // back. The key stays the name in the path, whatever name the body holds.
  if (method == "PUT" && verb.empty()) {
    Doc rec = Parse(r.msg.body());
    rec.RemoveMember("selfLink");
    rec.AddMember("selfLink", Value((self + Esc(name)).c_str(), rec.GetAllocator()), rec.GetAllocator());
    it->second = Text(rec);
    return send(op(scope, self + Esc(name)));
  }
  if (method == "DELETE") {
    std::string link = self + Esc(name);
    // Anything that points at the resource keeps it: health checks used by
    // pools and backend services, backend services by forwarding rules,
    // instance groups by backend services, disks by instances.
    for (const auto& [cname, c] : store_) {
      // The resource's own collection holds its selfLink and the operations hold it as targetLink;
      // without this skip they would count as users and block the delete.
      if (cname == collection || cname.ends_with("/operations")) continue;
      for (const auto& [user, rec] : c) {
        // The quotes force a match on the whole string, so deleting ".../hc-1" is not blocked by a
        // record that links to ".../hc-10".
        if (rec.find("\"" + link + "\"") != std::string::npos) {
          std::string kind = collection.substr(collection.rfind('/') + 1);
          return send(Error(400, "The " + kind + " resource '" + name + "' is already being used by '" + user + "'",
                            "resourceInUseByAnotherResource"));
        }
      }
    }
    // "it" is invalid after this, which is why link was built before.
    coll.erase(it);
    return send(op(scope, link));
  }
  // Verbs on one resource.
  if (verb == "listInstances") {  // an instance group's members, paged
    Doc g = Parse(it->second);
    std::vector<std::string> members;
    // A group that never had a member added may lack the list and is then answered as empty.
    if (g.HasMember("instances")) {
      for (const auto& m : g["instances"].GetArray()) members.push_back(m.GetString());
    }
    auto from = PageFrom(fakecloud::QueryParam(r.raw_query, "pageToken"));
    if (!from) return send(Error(400, "Invalid value for field 'pageToken'", "invalid"));
    auto page = fakecloud::Page(members.size(), *from, o_.page_size);
    std::string items;
    for (size_t i = page.begin; i < page.end; ++i) {
      items += fmt::format(R"({}{{"instance":"{}","status":"RUNNING"}})", items.empty() ? "" : ",", members[i]);
    }
    std::string next = page.next.empty() ? "" : fmt::format(R"(,"nextPageToken":"{}")", PageToken(page.next));
    return send(fakecloud::Json(200, R"({"items":[)" + items + "]" + next + "}"));
  }
  if (verb == "getHealth") {  // every backend healthy
    return send(fakecloud::Json(200, R"({"kind":"compute#backendServiceGroupHealth","healthStatus":[]})"));
  }
  // The verbs below edit this parsed copy, which is written back only at the end. An error return
  // in between leaves the stored record as it was, even if some entries were already handled.
  Doc rec = Parse(it->second);
  auto& a = rec.GetAllocator();
  Doc body = Parse(r.msg.body());
  if (verb.starts_with("set") && body.IsObject()) {  // setTarget, setUrlMap, ...: the body's fields replace the record's
    // Fields that the body does not name stay untouched: a setTarget with only "target" keeps the
    // record's IPAddress. Names and values are copied with rec's allocator, because body owns its
    // own.
    for (auto m = body.MemberBegin(); m != body.MemberEnd(); ++m) {
      rec.RemoveMember(m->name.GetString());
      rec.AddMember(Value(m->name, a), Value(m->value, a), a);
    }
  } else if (verb == "addInstance" || verb == "removeInstance") {
    if (!rec.HasMember("instances")) rec.AddMember("instances", Value(rapidjson::kArrayType), a);
    auto& list = rec["instances"];
    for (const auto& ref : body["instances"].GetArray()) {
      // The reference is appended directly to the project prefix, so it must start with a slash,
      // as in "/zones/us-central1-b/instances/node-0".
      std::string url = Url() + prefix + Str(ref, "instance");
      // Drops each equal entry first, so adding a present instance moves it to the end without a
      // duplicate, and removing an absent one still succeeds. Erase returns the next element, so m
      // advances only when nothing was erased.
      for (auto m = list.Begin(); m != list.End();) {
        if (m->IsString() && std::string(m->GetString()) == url) {
          m = list.Erase(m);
        } else {
          ++m;
        }
      }
      if (verb == "addInstance") list.PushBack(Value(url.c_str(), a), a);
    }
  } else if (verb == "addInstances" || verb == "removeInstances") {  // instance groups: full instance URLs
    if (!rec.HasMember("instances")) rec.AddMember("instances", Value(rapidjson::kArrayType), a);
    auto& list = rec["instances"];
    for (const auto& ref : body["instances"].GetArray()) {
      // Unlike addInstance, the full URL is compared as posted, and adding a member or removing a
      // non-member is an error. If the second of two URLs fails, the first is not applied either.
      std::string url = Str(ref, "instance");
      bool member = false;
      for (auto m = list.Begin(); m != list.End();) {
        if (std::string(m->GetString()) == url) {
          member = true;
          m = list.Erase(m);
        } else {
          ++m;
        }
      }
      if (verb == "addInstances") {
        if (member) return send(Error(400, "instance " + url + " is already a member of " + name, "memberAlreadyExists"));
        list.PushBack(Value(url.c_str(), a), a);
      } else if (!member) {
        return send(Error(400, "instance " + url + " is not a member of " + name, "memberNotFound"));
      }
    }
  } else if (verb == "attachDisk") {
    // Relies on the record having a "disks" array, which AddInstance writes as an empty list. The
    // device name is the key that must be unique within the instance.
    for (const auto& d : rec["disks"].GetArray()) {
      if (Str(d, "deviceName") == Str(body, "deviceName")) {
        return send(Error(400, "disk already attached", "invalid"));
      }
    }
    rec["disks"].PushBack(Value(body, a), a);
  } else if (verb == "detachDisk") {
    // The device name comes from the query, not the body. An unknown device changes nothing and
    // still gets an operation. The loop stops after Erase because d no longer points at the erased
    // disk.
    std::string dev = fakecloud::QueryParam(r.raw_query, "deviceName");
    auto& disks = rec["disks"];
    for (auto d = disks.Begin(); d != disks.End(); ++d) {
      if (Str(*d, "deviceName") == dev) {
        disks.Erase(d);
        break;
      }
    }
  } else {
    return send(Error(400, "unknown verb " + verb, "invalid"));
  }
  // The single write-back for the verbs that change a record, reached only when no check above has
  // returned an error.
  it->second = Text(rec);
  return send(op(scope, self + Esc(name)));
}

}  // namespace unicorv::pkg::cloudprovider::gce::fake
