/*
 * Serves identity, metadata, compute, network and volume requests over HTTP from records held in
 * memory. Serve picks a handler by path prefix; identity and metadata are answered without a
 * token, while the rest need the token issued last. Callers fill the state with the Add and Set
 * methods and read copies of it back, under the same mutex the handlers use. Identity, Compute and
 * Network take that mutex themselves, but Volumes, Attachments and Lbaas expect the caller to hold
 * it. Load balancer, floating IP and security group records are stored as JSON text and parsed
 * again whenever they are filtered or changed.
 */
#include "pkg/cloudprovider/providers/openstack/fake/fake.h"

#include <fmt/format.h>

#include <regex>

#include "base/strings/url.h"
#include "pkg/cloudprovider/jsonutil.h"

namespace unicorv::pkg::cloudprovider::openstack::fake {
namespace {

namespace bh = base::http::bh;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// `kind` becomes the key around the code and message, as in
// {"itemNotFound":{"code":404,"message":"..."}}. It is written unescaped, so pass a plain word;
// `message` is quoted and may hold any text.
base::http::Response Error(int code, const std::string& kind, const std::string& message) {
  return fakecloud::Json(code, fmt::format(R"({{"{}":{{"code":{},"message":{}}}}})", kind, code, JsonQuote(message)));
}

std::string PairsJson(const Pairs& pairs, const char* a, const char* b) {
  std::string out;
  for (const auto& [x, y] : pairs) {
    std::string second = y.empty() ? "" : fmt::format(R"(,"{}":{})", b, JsonQuote(y));
    out += fmt::format(R"({}{{"{}":{}{}}})", out.empty() ? "" : ",", a, JsonQuote(x), second);
  }
  return "[" + out + "]";
}

// The reverse of PairsJson; `a` and `b` must be given in the same order in both. A value that is
// not an array reads as no pairs, so an update that sends null clears the stored list.
Pairs ReadPairs(const rapidjson::Value& list, const char* a, const char* b) {
  Pairs out;
  if (list.IsArray()) {
    for (const auto& e : list.GetArray()) out.emplace_back(JsonStr(e, a), JsonStr(e, b));
  }
  return out;
}

// When addresses_json is set it replaces the whole "addresses" value as it stands, which lets a
// server answer with a shape that `addresses` cannot express. Only the name is quoted; the other
// fields go in raw.
std::string ServerJson(const FakeServer& s) {
  std::string nets;
  for (const auto& [net, addrs] : s.addresses) {
    std::string list;
    for (const auto& [type, addr] : addrs) {
      list += fmt::format(R"({}{{"OS-EXT-IPS:type":"{}","addr":"{}","version":4}})", list.empty() ? "" : ",", type,
                          addr);
    }
    nets += fmt::format(R"({}"{}":[{}])", nets.empty() ? "" : ",", net, list);
  }
  if (!s.addresses_json) nets = "{" + nets + "}";
  return fmt::format(R"({{"id":"{}","name":{},"status":"{}","addresses":{},"accessIPv4":"{}","accessIPv6":""}})",
                     s.id, JsonQuote(s.name), s.status, s.addresses_json.value_or(nets), s.access_ipv4);
}

// The path's segments as the service reads them: dot segments resolved
// on the path as sent, then each segment decoded (kept as sent when it
// does not decode), so an escaped "/" stays inside its ID.
std::vector<std::string> DecodedSegments(const base::http::ServerRequest& r) {
  std::vector<std::string> out;
  for (const auto& e : fakecloud::RawPathSegments(r)) {
    auto d = base::strings::PathUnescape(e);
    out.push_back(d.ok() ? *d : e);
  }
  return out;
}

}  // namespace

// Cuts one page out of `items` and links to the next. The marker is resolved against `items`, so
// callers filter first and must build the list in the same order for each request, or pages would
// skip or repeat entries.
base::http::Response PageOf(const std::vector<std::string>& items, const std::string& key, const std::string& base,
                            const std::string& query, size_t page_size) {
  auto span = fakecloud::Page(items.size(), fakecloud::QueryParam(query, "marker"), page_size);
  std::string list;
  for (size_t i = span.begin; i < span.end; ++i) list += (list.empty() ? "" : ",") + items[i];
  std::string links = "[]";
  if (!span.next.empty()) {
    // The old marker is taken out before the new one is added, or the link would carry two. With a
    // next marker of 4, "status=ACTIVE&marker=2" becomes "status=ACTIVE&marker=4".
    std::string q = std::regex_replace(query, std::regex("&?marker=[^&]*"), "");
    links = fmt::format(R"([{{"rel":"next","href":{}}}])",
                        JsonQuote(base + "?" + q + (q.empty() ? "" : "&") + "marker=" + span.next));
  }
  return fakecloud::Json(200, fmt::format(R"({{"{}":[{}],"{}_links":{}}})", key, list, key, links));
}

// True when each comparable query field equals the record's. Only string fields are compared, and
// only the first value of a repeated one: name=a&name=b looks for "a". An empty query matches
// every record.
bool MatchesQuery(const rapidjson::Value& doc, const base::strings::QueryValues& q) {
  for (const auto& [k, vals] : q) {
    // Fields the records do not carry (loadbalancer_id of a pool) filter nothing.
    if (k != "marker" && doc.HasMember(k.c_str()) && doc[k.c_str()].IsString() && !vals.empty() &&
        JsonStr(doc, k.c_str()) != vals.front()) {
      return false;
    }
  }
  return true;
}

base::Result<std::unique_ptr<FakeOpenStack>> FakeOpenStack::Start(const fakecloud::Pki& pki, Options o) {
  std::unique_ptr<FakeOpenStack> f(new FakeOpenStack());
  f->o_ = std::move(o);
  {
    base::MutexLock l(f->mu_);
    f->metadata_ = R"({"uuid":"local-uuid","name":"Node-0","availability_zone":"nova"})";
  }
  // The handler keeps a plain pointer. It stays good when the unique_ptr is moved to the caller,
  // because the object itself does not move. Options and metadata are set before the server
  // starts, as requests may come in from then on.
  FakeOpenStack* raw = f.get();
  UNICORV_ASSIGN_OR_RETURN(f->server_,
                           fakecloud::Server::Start(pki, [raw](auto& r, auto& w) { raw->Serve(r, w); }));
  return f;
}

void FakeOpenStack::AddServer(FakeServer s) {
  base::MutexLock l(mu_);
  servers_.push_back(std::move(s));
}
void FakeOpenStack::AddPort(FakePort p) {
  base::MutexLock l(mu_);
  ports_.push_back(std::move(p));
}
// Each route is a (nexthop, destination) pair, the order in which Network reads and writes them. A
// router with the same ID is replaced.
void FakeOpenStack::AddRouter(const std::string& id, Pairs routes) {
  base::MutexLock l(mu_);
  routers_[id] = std::move(routes);
}
// Gives a copy, so later updates do not show in it. An unknown ID looks the same as a router
// without routes.
Pairs FakeOpenStack::RouterRoutes(const std::string& id) const {
  base::MutexLock l(mu_);
  auto it = routers_.find(id);
  return it == routers_.end() ? Pairs{} : it->second;
}
Pairs FakeOpenStack::PortPairs(const std::string& id) const {
  base::MutexLock l(mu_);
  for (const auto& p : ports_) {
    if (p.id == id) return p.pairs;
  }
  return {};
}
// Also answers for the VIP ports that Lbaas adds, under IDs such as "vip-port-loadbalancer-1".
std::vector<std::string> FakeOpenStack::PortGroups(const std::string& id) const {
  base::MutexLock l(mu_);
  for (const auto& p : ports_) {
    if (p.id == id) return p.security_groups;
  }
  return {};
}
void FakeOpenStack::SetMetadata(std::string json) {
  base::MutexLock l(mu_);
  metadata_ = std::move(json);
}
// Network reads the list under the same lock, so it can be swapped while the server runs.
void FakeOpenStack::SetExtensions(std::vector<std::string> aliases) {
  base::MutexLock l(mu_);
  o_.extensions = std::move(aliases);
}
// Makes the token now in use fail with 401 in Serve. The next successful login overwrites this
// value, and only such logins move the count in Tokens().
void FakeOpenStack::Expire() {
  base::MutexLock l(mu_);
  token_ = "expired";
}
std::string FakeOpenStack::LastAuth() const {
  base::MutexLock l(mu_);
  return last_auth_;
}
void FakeOpenStack::AddVolume(FakeVolume v) {
  base::MutexLock l(mu_);
  // std::move is only a cast here: v.id is read to find the slot before the assignment empties
  // `v`. A volume with the same ID is replaced.
  volumes_[v.id] = std::move(v);
}
std::optional<FakeVolume> FakeOpenStack::GetVolume(const std::string& id) const {
  base::MutexLock l(mu_);
  auto it = volumes_.find(id);
  if (it == volumes_.end()) return std::nullopt;
  return it->second;
}
std::string FakeOpenStack::LastCreate() const {
  base::MutexLock l(mu_);
  return last_create_;
}
int FakeOpenStack::Tokens() const {
  base::MutexLock l(mu_);
  return tokens_;
}

void FakeOpenStack::Serve(base::http::ServerRequest& r, base::http::ResponseWriter& w) {
  const std::string& p = r.path;
  // Comes before the token check, since this is where a client gets its first token.
  if (p.starts_with("/identity/")) {
    (void)w.Send(Identity(r));
    return;
  }
  if (p == "/metadata/openstack/2012-08-10/meta_data.json") {
    base::MutexLock l(mu_);
    (void)w.Send(fakecloud::Json(200, metadata_));
    return;
  }
  {
    // This lock covers the token check only. It must be released before the routing below, because
    // Compute and Network lock mu_ again.
    base::MutexLock l(mu_);
    auto it = r.msg.find("X-Auth-Token");
    // Only the newest token counts: a second login turns the first one's token away. The test for
    // an empty token_ keeps an empty header from matching before anyone has logged in.
    if (it == r.msg.end() || token_.empty() || std::string(it->value()) != token_) {
      (void)w.Send(Error(401, "error", "The request you have made requires authentication."));
      return;
    }
  }
  if (p == "/") {
    // The version document goes out with status 300, which a client must accept for this request
    // though it is outside 2xx. volume_version_document, when set, replaces the list built here.
    std::string list;
    for (const auto& [id, status] : o_.volume_versions) {
      list += fmt::format(R"({}{{"id":"{}","status":"{}","updated":"2014-06-28T12:20:21Z"}})", list.empty() ? "" : ",",
                          id, status);
    }
    (void)w.Send(fakecloud::Json(300, o_.volume_version_document.value_or("{\"versions\":[" + list + "]}")));
  } else if (p.starts_with("/volume/")) {
    // Held for the whole call, as Volumes does no locking of its own. The same goes for
    // Attachments below.
    base::MutexLock l(mu_);
    (void)w.Send(Volumes(r));
  } else if (p.starts_with("/compute/v2.1/servers/") && p.find("/os-volume_attachments") != std::string::npos) {
    // This path also starts with "/compute/v2.1/", so it has to be tested before the general
    // compute branch, which would answer 404.
    base::MutexLock l(mu_);
    (void)w.Send(Attachments(r));
  } else if (p.starts_with("/compute/v2.1/")) {
    (void)w.Send(Compute(r));
  } else if (p.starts_with("/network/v2.0/")) {
    (void)w.Send(Network(r));
  } else {
    (void)w.Send(Error(404, "error", "no such path " + p));
  }
}

// Takes a v3 password login, a v2.0 password login or a v2.0 API-key login, and reduces each to a
// user name and password to compare. A user ID, domain, tenant or trust in the body does not
// affect the outcome; LastAuth lets a caller look at what was sent.
base::http::Response FakeOpenStack::Identity(base::http::ServerRequest& r) {
  bool v3 = r.path == "/identity/v3/auth/tokens";
  if (r.msg.method() != bh::verb::post || (!v3 && r.path != "/identity/v2.0/tokens")) {
    return Error(404, "error", "no such identity path");
  }
  auto doc = ParseJson(r.msg.body());
  std::string user, password;
  if (doc.IsObject() && doc.HasMember("auth")) {
    const auto& auth = doc["auth"];
    if (v3 && auth.HasMember("identity") && auth["identity"].HasMember("password")) {
      const auto& u = auth["identity"]["password"]["user"];
      user = JsonStr(u, "name");
      password = JsonStr(u, "password");
    } else if (!v3 && auth.HasMember("passwordCredentials")) {
      user = JsonStr(auth["passwordCredentials"], "username");
      password = JsonStr(auth["passwordCredentials"], "password");
    } else if (!v3 && auth.HasMember("RAX-KSKEY:apiKeyCredentials")) {
      user = JsonStr(auth["RAX-KSKEY:apiKeyCredentials"], "username");
      // The API key stands for the password.
      password = JsonStr(auth["RAX-KSKEY:apiKeyCredentials"], "apiKey") == o_.api_key ? o_.password : "";
    }
  }
  base::MutexLock l(mu_);
  // Stored before the check, so LastAuth also shows a login that was refused.
  last_auth_ = r.msg.body();
  if (user != o_.username || password != o_.password) {
    return Error(401, "error", "The request you have made requires authentication.");
  }
  // The first login gives "tok-1", the second "tok-2", so a renewed token always differs from the
  // one before.
  token_ = fmt::format("tok-{}", ++tokens_);
  std::string compute = Url() + "/compute/v2.1", network = Url() + "/network";
  base::http::Response res;
  if (v3) {
    auto ep = [&](const std::string& url, const std::string& iface) {
      return fmt::format(R"({{"interface":"{}","region_id":"{}","url":"{}"}})", iface, o_.region, url);
    };
    // The internal compute endpoint is listed ahead of the public one, under a reserved host name
    // that does not resolve, so a client that takes the first entry without looking at its
    // interface cannot connect. catalog_prefix goes in directly before the first entry and must
    // end with a comma unless it is empty. The expiry lies far ahead, so a token fails through
    // Expire or a newer login, not through time.
    res = fakecloud::Json(
        201, fmt::format(R"({{"token":{{"expires_at":"2999-01-01T00:00:00.000000Z","catalog":[{})"
                         R"({{"type":"compute","endpoints":[{},{}]}},{{"type":"network","endpoints":[{}]}},)"
                         R"({{"type":"volume","endpoints":[{}]}},{{"type":"volumev2","endpoints":[{}]}}]}}}})",
                         o_.catalog_prefix, ep("https://internal.invalid/compute", "internal"), ep(compute, "public"),
                         ep(network, "public"), ep(Url() + "/volume/v1/proj", "public"),
                         ep(Url() + "/volume/v2/proj", "public")));
    // In v3 the token travels in this header and not in the body; the v2.0 answer below carries it
    // as access.token.id.
    res.set("X-Subject-Token", token_);
  } else {
    res = fakecloud::Json(
        200, fmt::format(R"({{"access":{{"token":{{"id":"{}","expires":"2999-01-01T00:00:00Z"}},"serviceCatalog":[{})"
                         R"({{"type":"compute","endpoints":[{{"region":"{}","publicURL":"{}"}}]}},)"
                         R"({{"type":"network","endpoints":[{{"region":"{}","publicURL":"{}"}}]}},)"
                         R"({{"type":"volume","endpoints":[{{"region":"{}","publicURL":"{}"}}]}}]}}}})",
                         token_, o_.catalog_prefix, o_.region, compute, o_.region, network, o_.region, Url() + "/volume/v1/proj"));
  }
  return res;
}

base::http::Response FakeOpenStack::Compute(base::http::ServerRequest& r) {
  // "servers/detail" has the same prefix as a server's own path, so it is excluded here and served
  // as the list further down.
  if (r.msg.method() == bh::verb::get && r.path.starts_with("/compute/v2.1/servers/") &&
      r.path != "/compute/v2.1/servers/detail") {
    std::string id = r.path.substr(std::string("/compute/v2.1/servers/").size());
    base::MutexLock l(mu_);
    for (const auto& s : servers_) {
      if (s.id == id) return fakecloud::Json(200, "{\"server\":" + ServerJson(s) + "}");
    }
    return Error(404, "itemNotFound", "Instance " + id + " could not be found.");
  }
  if (r.path != "/compute/v2.1/servers/detail" || r.msg.method() != bh::verb::get) {
    return Error(404, "itemNotFound", "no such compute path");
  }
  std::string status = fakecloud::QueryParam(r.raw_query, "status");
  std::string name = fakecloud::QueryParam(r.raw_query, "name");
  // Without a name the pattern matches every server. Since the search is not anchored, "node-1"
  // also finds "node-10"; "^node-1$" finds just the one.
  std::regex re(name.empty() ? std::string(".*") : name);
  std::vector<std::string> items;
  base::MutexLock l(mu_);
  for (const auto& s : servers_) {
    // Nova matches the name filter as a regular expression anywhere in the name.
    if ((!status.empty() && s.status != status) || !std::regex_search(s.name, re)) continue;
    items.push_back(ServerJson(s));
  }
  return PageOf(items, "servers", Url() + r.path, r.raw_query, o_.page_size);
}

base::http::Response FakeOpenStack::Network(base::http::ServerRequest& r) {
  std::string rest = r.path.substr(std::string("/network/v2.0/").size());
  // Held for all the branches below, including the calls to LbaasV1 and Lbaas, which therefore
  // must not lock mu_ themselves.
  base::MutexLock l(mu_);
  if (rest == "extensions") {
    std::vector<std::string> items;
    for (const auto& e : o_.extensions) items.push_back(fmt::format(R"({{"alias":"{}","name":"{}"}})", e, e));
    return PageOf(items, "extensions", Url() + r.path, r.raw_query, o_.page_size);
  }
  // The port list is not filtered: of the query, only the marker has an effect.
  if (rest == "ports" && r.msg.method() == bh::verb::get) {
    std::vector<std::string> items;
    for (const auto& p : ports_) {
      items.push_back(fmt::format(R"({{"id":"{}","fixed_ips":[{{"ip_address":"{}"}}],"allowed_address_pairs":{}}})", p.id,
                                  p.fixed_ip, PairsJson(p.pairs, "ip_address", "mac_address")));
    }
    return PageOf(items, "ports", Url() + r.path, r.raw_query, o_.page_size);
  }
  if (rest.starts_with("lb/")) return LbaasV1(r, rest);
  if (rest.starts_with("lbaas/") || rest.starts_with("floatingips") || rest.starts_with("security-group")) {
    return Lbaas(r, rest);
  }
  auto body = ParseJson(r.msg.body());
  if (rest.starts_with("ports/") && r.msg.method() == bh::verb::put) {
    for (auto& p : ports_) {
      if ("ports/" + p.id != rest) continue;
      if (!body.IsObject() || !body.HasMember("port") || !body["port"].HasMember("allowed_address_pairs")) {
        return Error(400, "NeutronError", "port update without allowed_address_pairs");
      }
      // The pairs sent replace the stored ones and are not merged with them, so a client has to
      // send back those it wants to keep.
      p.pairs = ReadPairs(body["port"]["allowed_address_pairs"], "ip_address", "mac_address");
      // Security groups are optional in an update: left out, they stay as they are, while an empty
      // array removes them all.
      if (body["port"].HasMember("security_groups") && body["port"]["security_groups"].IsArray()) {
        p.security_groups.clear();
        for (const auto& g : body["port"]["security_groups"].GetArray()) p.security_groups.push_back(g.GetString());
      }
      return fakecloud::Json(200, fmt::format(R"({{"port":{{"id":"{}"}}}})", p.id));
    }
    return Error(404, "NeutronError", "Port could not be found.");
  }
  if (rest.starts_with("routers/")) {
    // 8 is the length of "routers/".
    auto it = routers_.find(rest.substr(8));
    if (it == routers_.end()) return Error(404, "NeutronError", "Router could not be found.");
    if (r.msg.method() == bh::verb::put) {
      if (!body.IsObject() || !body.HasMember("router") || !body["router"].HasMember("routes")) {
        return Error(400, "NeutronError", "router update without routes");
      }
      // Replaces the whole route list. Control then falls through to the common answer, so a PUT
      // returns the routes as just stored and a GET the current ones.
      it->second = ReadPairs(body["router"]["routes"], "nexthop", "destination");
    }
    return fakecloud::Json(200, fmt::format(R"({{"router":{{"id":"{}","routes":{}}}}})", it->first,
                                            PairsJson(it->second, "nexthop", "destination")));
  }
  return Error(404, "NeutronError", "no such network path");
}

std::vector<std::string> FakeOpenStack::Records(const std::string& collection) const {
  base::MutexLock l(mu_);
  std::vector<std::string> out;
  // Uses find and not [], so asking for a collection that was never used gives an empty list and
  // does not create it.
  auto it = lbaas_.find(collection);
  if (it != lbaas_.end()) {
    for (const auto& [id, text] : it->second) out.push_back(text);
  }
  return out;
}

// lbaas/<collection>[/<id>] and lbaas/pools/<pool>/members[/<id>], and
// floatingips: create, list (filtered by the query's fields), get, delete.
// Load balancers are ACTIVE at once and get a VIP; a pool lists its
// listener, a listener its load balancer, a pool its monitor.
base::http::Response FakeOpenStack::Lbaas(base::http::ServerRequest& r, const std::string& rest) {
  std::vector<std::string> parts;
  // Splits at each "/" and keeps empty parts. "lbaas/pools/" ends in an empty part, which below
  // becomes an empty ID and so means the collection. The loop ends once e reaches the end of the
  // string and b steps past it.
  for (size_t b = 0, e; b <= rest.size(); b = e + 1) {
    e = rest.find('/', b);
    if (e == std::string::npos) e = rest.size();
    parts.push_back(rest.substr(b, e - b));
  }
  // Floating IPs and security groups have no "lbaas" in front; dropping it puts the collection
  // first in both cases.
  if (parts[0] == "lbaas") parts.erase(parts.begin());
  std::string coll = parts[0], pool, id;
  // "pools/pool-1/members/member-2" gives pool "pool-1" and id "member-2". The members of all
  // pools share one store, told apart by the pool_id kept in each record.
  if (coll == "pools" && parts.size() >= 3 && parts[2] == "members") {
    coll = "members";
    pool = parts[1];
    id = parts.size() > 3 ? parts[3] : "";
  } else {
    id = parts.size() > 1 ? parts[1] : "";
  }
  // The key around a single record. Most come from cutting the final "s", as "healthmonitors" to
  // "healthmonitor"; the security group names are spelled out because their keys have an
  // underscore where the path has a dash.
  std::string single = coll == "floatingips"            ? "floatingip"
                       : coll == "security-groups"      ? "security_group"
                       : coll == "security-group-rules" ? "security_group_rule"
                                                        : coll.substr(0, coll.size() - 1);
  std::string list_key = coll == "security-groups"        ? "security_groups"
                         : coll == "security-group-rules" ? "security_group_rules"
                                                          : coll;
  auto& store = lbaas_[coll];
  auto method = r.msg.method();
  if (method == bh::verb::post && id.empty()) {
    auto body = ParseJson(r.msg.body());
    if (!body.IsObject() || !body.HasMember(single.c_str()) || !body[single.c_str()].IsObject()) {
      return Error(400, "NeutronError", "request without " + single);
    }
    // The request's object is copied into a document of its own, so fields the code does not know
    // are kept and listed back. Everything added below must come from this document's allocator.
    rapidjson::Document rec;
    rec.CopyFrom(body[single.c_str()], rec.GetAllocator());
    auto& a = rec.GetAllocator();
    // One counter numbers all collections, so a load balancer and then a listener become
    // "loadbalancer-1" and "listener-2". A request refused below still uses up a number, but its
    // record is not stored.
    std::string new_id = fmt::format("{}-{}", single, ++next_id_);
    rec.AddMember("id", rapidjson::Value(new_id.c_str(), a), a);
    if (coll == "loadbalancers") {
      if (!rec.HasMember("vip_subnet_id")) return Error(400, "NeutronError", "vip_subnet_id is required");
      // An address chosen by the client is kept; otherwise the counter supplies the last part, as
      // in 10.0.9.1.
      if (!rec.HasMember("vip_address")) {
        rec.AddMember("vip_address", rapidjson::Value(fmt::format("10.0.9.{}", next_id_).c_str(), a), a);
      }
      rec.AddMember("vip_port_id", rapidjson::Value(("vip-port-" + new_id).c_str(), a), a);
      // The VIP gets a real entry among the ports, so that a client can update it by ID, for
      // example to put security groups on it.
      ports_.push_back({"vip-port-" + new_id, JsonStr(rec, "vip_address"), {}, {}});
      rec.AddMember("provisioning_status", "ACTIVE", a);
    } else if (coll == "listeners") {
      // The request names its parent as loadbalancer_id, but a listener is read back with a list,
      // [{"id":"loadbalancer-1"}], so that form is added beside it. Pools get the same for their
      // listener.
      rapidjson::Value lbs(rapidjson::kArrayType), ref(rapidjson::kObjectType);
      ref.AddMember("id", rapidjson::Value(JsonStr(rec, "loadbalancer_id").c_str(), a), a);
      lbs.PushBack(ref, a);
      rec.AddMember("loadbalancers", lbs, a);
    } else if (coll == "pools") {
      rapidjson::Value ls(rapidjson::kArrayType), ref(rapidjson::kObjectType);
      ref.AddMember("id", rapidjson::Value(JsonStr(rec, "listener_id").c_str(), a), a);
      ls.PushBack(ref, a);
      rec.AddMember("listeners", ls, a);
      // Present from the start, though empty: creating or deleting a monitor sets this member in
      // place and relies on its being there.
      rec.AddMember("healthmonitor_id", "", a);
    } else if (coll == "members") {
      rec.AddMember("pool_id", rapidjson::Value(pool.c_str(), a), a);
    } else if (coll == "healthmonitors") {
      // All three must be whole numbers above zero; a number sent as a string, or 0, is refused.
      for (const char* k : {"delay", "timeout", "max_retries"}) {
        if (!rec.HasMember(k) || !rec[k].IsInt() || rec[k].GetInt() <= 0) {
          return Error(400, "NeutronError", fmt::format("{} is required", k));
        }
      }
      auto p = lbaas_["pools"].find(JsonStr(rec, "pool_id"));
      if (p == lbaas_["pools"].end()) return Error(404, "NeutronError", "pool not found");
      // The pool is stored as text, so linking the monitor means parsing it, changing the one
      // field and writing it back.
      auto pd = ParseJson(p->second);
      pd["healthmonitor_id"].SetString(new_id.c_str(), pd.GetAllocator());
      p->second = JsonText(pd);
    } else if (coll == "floatingips") {
      rec.AddMember("floating_ip_address", rapidjson::Value(fmt::format("198.51.100.{}", next_id_).c_str(), a), a);
    }
    store[new_id] = JsonText(rec);
    return fakecloud::Json(201, fmt::format(R"({{"{}":{}}})", single, store[new_id]));
  }
  if (!id.empty()) {
    auto it = store.find(id);
    if (it == store.end()) return Error(404, "NeutronError", single + " " + id + " could not be found");
    if (method == bh::verb::delete_) {
      if (coll == "healthmonitors") {
        // Undoes the link made at creation, so that no pool goes on naming a monitor that is gone.
        // `text` is a reference, so assigning to it updates the store.
        for (auto& [pid, text] : lbaas_["pools"]) {
          auto pd = ParseJson(text);
          if (JsonStr(pd, "healthmonitor_id") == id) {
            pd["healthmonitor_id"].SetString("", pd.GetAllocator());
            text = JsonText(pd);
          }
        }
      }
      // A group stays undeletable with 409 while a port lists it. A client first has to update
      // those ports with a security_groups list that leaves it out.
      if (coll == "security-groups") {
        for (const auto& p : ports_) {
          if (std::find(p.security_groups.begin(), p.security_groups.end(), id) != p.security_groups.end()) {
            return Error(409, "NeutronError", "Security Group " + id + " in use.");
          }
        }
      }
      store.erase(it);
      return fakecloud::Reply(204, "", "application/json");
    }
    // Reached by every method other than DELETE, and returns the record as stored.
    return fakecloud::Json(200, fmt::format(R"({{"{}":{}}})", single, it->second));
  }
  std::vector<std::string> items;
  base::strings::QueryValues q;
  (void)base::strings::ParseQuery(r.raw_query, q);
  for (const auto& [rid, text] : store) {
    auto doc = ParseJson(text);
    // The pool comes from the path and not from the query, so it is compared here and not in
    // MatchesQuery.
    if (coll == "members" && JsonStr(doc, "pool_id") != pool) continue;
    if (MatchesQuery(doc, q)) items.push_back(text);
  }
  return PageOf(items, list_key, Url() + r.path, r.raw_query, o_.page_size);
}

// /volume/v1/proj/volumes[/id] and /volume/v2/...: v1 names the volume
// "display_name", v2 "name".
base::http::Response FakeOpenStack::Volumes(base::http::ServerRequest& r) {
  auto segs = DecodedSegments(r);
  // "/volume/v1/proj/volumes/vol-1" splits into volume, v1, proj, volumes, vol-1. The size is
  // tested first so that segs[1] exists.
  bool v1 = segs.size() >= 4 && segs[1] == "v1";
  if (segs.size() < 4 || segs[0] != "volume" || (!v1 && segs[1] != "v2") || segs[2] != "proj" || segs[3] != "volumes" ||
      segs.size() > 5) {
    return Error(404, "itemNotFound", "no such volume path");
  }
  // The ID is one decoded segment: "a%2Fb" is looked up as the volume "a/b" and not taken for a
  // deeper path.
  std::string rest = segs.size() == 4 ? "volumes" : "volumes/" + segs[4];
  const char* name_key = v1 ? "display_name" : "name";
  // Builds the answer for both create and get. The server in server_id comes first with the
  // volume's own device; those in more_servers follow with /dev/vdz, so a reader that picks the
  // wrong attachment gets a different device.
  auto render = [&](const FakeVolume& v) {
    std::vector<std::string> servers;
    if (!v.server_id.empty()) servers.push_back(v.server_id);
    servers.insert(servers.end(), v.more_servers.begin(), v.more_servers.end());
    std::string att;
    for (const auto& server : servers) {
      att += fmt::format(R"({}{{"server_id":"{}","device":"{}","id":"{}"}})", att.empty() ? "" : ",", server,
                         server == v.server_id ? v.device : "/dev/vdz", v.id);
    }
    att = "[" + att + "]";
    return fmt::format(R"({{"volume":{{"id":"{}","{}":{},"status":"{}","size":{},"availability_zone":"{}",)"
                       R"("attachments":{},"metadata":{}}}}})",
                       v.id, name_key, JsonQuote(v.name), v.status, v.size, v.availability_zone, att, v.metadata_json);
  };
  if (rest == "volumes" && r.msg.method() == bh::verb::post) {
    // Kept before the body is checked, so LastCreate also shows a request that was refused.
    last_create_ = r.msg.body();
    auto body = ParseJson(r.msg.body());
    if (!body.IsObject() || !body.HasMember("volume") || !body["volume"].HasMember("size")) {
      return Error(400, "badRequest", "volume creation without size");
    }
    const auto& in = body["volume"];
    // Only ID and name are set here; the status, and the zone and metadata when the request has
    // none, keep the defaults of FakeVolume.
    FakeVolume v{fmt::format("vol-{}", ++next_volume_), JsonStr(in, name_key)};
    v.size = in["size"].GetInt();
    if (std::string az = JsonStr(in, "availability_zone"); !az.empty()) v.availability_zone = az;
    if (in.HasMember("metadata")) v.metadata_json = JsonText(in["metadata"]);
    volumes_[v.id] = v;
    return fakecloud::Json(202, render(v));
  }
  // The collection itself answers only POST; there is no volume list.
  if (!rest.starts_with("volumes/")) return Error(404, "itemNotFound", "no such volume path");
  auto it = volumes_.find(rest.substr(8));
  if (it == volumes_.end()) return Error(404, "itemNotFound", "Volume could not be found.");
  if (r.msg.method() == bh::verb::delete_) {
    // A volume has to be detached first, which clears server_id in Attachments.
    if (!it->second.server_id.empty()) return Error(400, "badRequest", "Volume is in use.");
    volumes_.erase(it);
    return fakecloud::Reply(202, "", "application/json");
  }
  return fakecloud::Json(200, render(it->second));
}

// POST /compute/v2.1/servers/<id>/os-volume_attachments and DELETE .../<volume>.
base::http::Response FakeOpenStack::Attachments(base::http::ServerRequest& r) {
  // Needs mu_ held by the caller. The server ID is segment 3 and the volume ID, if given, segment
  // 5. The server is not looked up, so it need not have been added.
  auto segs = DecodedSegments(r);
  if (segs.size() < 5 || segs.size() > 6 || segs[4] != "os-volume_attachments") {
    return Error(404, "itemNotFound", "no such attachment path");
  }
  const std::string server = segs[3];
  // The leading "/" tells the cases apart: an empty tail is the collection, and a tail longer than
  // one character holds a volume ID.
  const std::string tail = segs.size() == 6 ? "/" + segs[5] : "";
  if (r.msg.method() == bh::verb::post && tail.empty()) {
    auto body = ParseJson(r.msg.body());
    std::string id = body.IsObject() && body.HasMember("volumeAttachment") ? JsonStr(body["volumeAttachment"], "volumeId") : "";
    auto it = volumes_.find(id);
    if (it == volumes_.end()) return Error(404, "itemNotFound", "Volume could not be found.");
    // Attaching takes a volume from "available" to "in-use", so a second attach, even to the same
    // server, fails until it is detached.
    if (it->second.status != "available") return Error(400, "badRequest", "Invalid volume: status must be available");
    it->second.status = "in-use";
    it->second.server_id = server;
    it->second.device = "/dev/vdb";
    return fakecloud::Json(200, fmt::format(R"({{"volumeAttachment":{{"id":"{}","serverId":"{}","volumeId":"{}","device":"/dev/vdb"}}}})",
                                            id, server, id));
  }
  if (r.msg.method() == bh::verb::delete_ && tail.size() > 1) {
    auto it = volumes_.find(tail.substr(1));
    // A volume attached to another server counts as not found and is left as it is.
    if (it == volumes_.end() || it->second.server_id != server) return Error(404, "itemNotFound", "no such attachment");
    // Status, server and device are reset together, so the volume can be attached again or
    // deleted. Entries in more_servers stay.
    it->second.status = "available";
    it->second.server_id.clear();
    it->second.device.clear();
    return fakecloud::Reply(202, "", "application/json");
  }
  return Error(404, "itemNotFound", "no such attachment path");
}

}  // namespace unicorv::pkg::cloudprovider::openstack::fake
