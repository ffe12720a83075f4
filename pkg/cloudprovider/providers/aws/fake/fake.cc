/*
 * Answers signed AWS query requests and instance metadata lookups over HTTP from an in-memory
 * cloud, so that client code can run without a real account. Start seeds the state and then opens
 * the server, whose handler passes each request to Serve. Serve answers metadata by path, checks
 * the signature on the rest, and picks EC2, Auto Scaling or the classic load balancer API by the
 * Version parameter. Tests plant state, failures and refusals through the setters and read the
 * results back through the getters. Both sides share one State under one mutex, and replies are
 * XML built by hand from strings.
 */
#include "pkg/cloudprovider/providers/aws/fake/fake.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <set>

#include "base/strings/url.h"
#include "pkg/cloudprovider/xml.h"
#include "pkg/credentialprovider/aws/aws.h"

namespace unicorv::pkg::cloudprovider::aws::fake {

// Fields are filled by position in CreateVolume, so a new field has to go at the end or that
// initializer has to change with it.
struct Volume {
  std::string id, zone, type;
  int size = 0;
  std::map<std::string, std::string> tags;
  // An empty status means not attached. Otherwise it moves from "attaching" to "attached" to
  // "detaching" and back to empty, and instance and device are cleared with it.
  std::string instance, device, status;  // one attachment at most
  // Holds the first value of each parameter except Action and Version.
  std::map<std::string, std::string> asked;  // the CreateVolume parameters
};
// Built by position as id, name, vpc, tags, rules in Start, AddGroup and CreateSecurityGroup.
struct Group {
  std::string id, name, vpc = "vpc-1";
  std::map<std::string, std::string> tags;
  // The source part may also be "cidr6:x" or "prefix:id". As a set it rejects duplicates, which is
  // how AuthorizeSecurityGroupIngress detects them.
  std::set<std::string> rules;  // "proto|from|to|cidr:x" / "...|group:id"
};
struct Elb {
  std::string name, dns, scheme;
  // protocol, port, instance protocol, instance port, certificate
  std::vector<std::vector<std::string>> listeners;
  // Sets make registering an instance or attaching a subnet twice harmless, and give the getters
  // sorted output.
  std::set<std::string> subnets, instances;
  // Replaced as a whole by ApplySecurityGroupsToLoadBalancer, never merged.
  std::vector<std::string> groups;
  std::map<std::string, std::string> health, tags;
  std::map<std::string, std::string> policies;                 // name -> "type:attr=value"
  // A port with no policies has no entry here, rather than an empty list.
  std::map<std::string, std::vector<std::string>> backend;     // instance port -> policy names
  std::map<std::string, std::string> attributes;               // "AccessLog.Enabled" -> "false", ...
};
// Both bounds stay 0 until UpdateAutoScalingGroup sets them.
struct AutoscalingGroup {
  int min = 0, max = 0;
  std::vector<std::string> instances;
};
// The state text goes out unchanged in DescribeRouteTables. CreateRoute stores "active", while
// AddRoute can plant any other state.
struct RouteEntry {
  std::string dest, instance, state;
};

// Everything a test and the server's handler share. The handler and the accessors all take mu
// before they touch the guarded fields.
struct FakeAws::State {
  base::Mutex mu;
  // Not guarded, because Start writes it before the server runs and it is only read after that.
  std::string cluster;
  std::vector<Instance> instances GUARDED_BY(mu);
  std::vector<RouteEntry> routes GUARDED_BY(mu);
  std::map<std::string, Volume> volumes GUARDED_BY(mu);
  std::map<std::string, Group> groups GUARDED_BY(mu);
  std::vector<Subnet> subnets GUARDED_BY(mu);
  std::map<std::string, Elb> elbs GUARDED_BY(mu);
  std::map<std::string, AutoscalingGroup> asgs GUARDED_BY(mu);
  // One counter numbers both volumes and groups, so an id's number is never reused across the two
  // kinds.
  int next GUARDED_BY(mu) = 100;
  // Requests seen per action name, including those that were then refused or failed.
  std::map<std::string, int> calls GUARDED_BY(mu);
  std::string self GUARDED_BY(mu) = "i-self";
  // How many more requests carrying a NextToken are to be answered with 503.
  int fail_later_pages GUARDED_BY(mu) = 0;
  std::set<std::string> refused GUARDED_BY(mu);
};

namespace {

using Form = base::strings::QueryValues;

// Returns the first value of a parameter. A missing parameter and an empty one both give "", so
// callers treat the two alike, and the numbered loops below use "" as their end mark.
std::string P(const Form& f, const std::string& k) {
  auto it = f.find(k);
  return it == f.end() || it->second.empty() ? "" : it->second[0];
}

// "prefix.1", "prefix.2", ... (or "prefix.member.N").
std::vector<std::string> List(const Form& f, const std::string& prefix) {
  // Numbering starts at 1 and stops at the first gap: with prefix.1 and prefix.3 present, only
  // prefix.1 is returned.
  std::vector<std::string> out;
  for (int i = 1;; ++i) {
    std::string v = P(f, fmt::format("{}.{}", prefix, i));
    if (v.empty()) break;
    out.push_back(v);
  }
  return out;
}

// Collects Filter.N.Name with its values into a map. A filter sent without values is kept with an
// empty list, and Match then rejects everything for it.
std::map<std::string, std::vector<std::string>> Filters(const Form& f) {
  std::map<std::string, std::vector<std::string>> out;
  for (int i = 1;; ++i) {
    std::string name = P(f, fmt::format("Filter.{}.Name", i));
    if (name.empty()) break;
    out[name] = List(f, fmt::format("Filter.{}.Value", i));
  }
  return out;
}

// A filter that was not sent lets everything through. One that was sent passes if any of its
// values equals the attribute exactly; there are no wildcards. Callers join several Match calls so
// that all filters must hold.
bool Match(const std::map<std::string, std::vector<std::string>>& filters, const std::string& name,
           const std::string& value) {
  auto it = filters.find(name);
  return it == filters.end() || std::find(it->second.begin(), it->second.end(), value) != it->second.end();
}

// Looks at tag keys only, never at their values. One of the wanted keys is enough.
bool MatchTagKey(const std::map<std::string, std::vector<std::string>>& filters,
                 const std::map<std::string, std::string>& tags) {
  auto it = filters.find("tag-key");
  if (it == filters.end()) return true;
  return std::any_of(it->second.begin(), it->second.end(), [&](const std::string& k) { return tags.contains(k); });
}

// Tags are free text from the caller, so keys and values are escaped here. Set and Members do not
// escape, because their items are already XML.
std::string TagSet(const std::map<std::string, std::string>& tags) {
  std::string out = "<tagSet>";
  for (const auto& [k, v] : tags) out += fmt::format("<item><key>{}</key><value>{}</value></item>", XmlEscape(k), XmlEscape(v));
  return out + "</tagSet>";
}

// The EC2 list form, with each entry wrapped in an item element. An empty list still yields the
// outer element.
std::string Set(const char* name, const std::vector<std::string>& items) {
  std::string out = fmt::format("<{}>", name);
  for (const auto& i : items) out += "<item>" + i + "</item>";
  return out + fmt::format("</{}>", name);
}

// The list form of the load balancer and Auto Scaling APIs, which wrap entries in member instead
// of item.
std::string Members(const char* name, const std::vector<std::string>& items) {
  std::string out = fmt::format("<{}>", name);
  for (const auto& i : items) out += "<member>" + i + "</member>";
  return out + fmt::format("</{}>", name);
}

// The root element is named after the action, so DescribeVolumes answers with
// DescribeVolumesResponse. The inner text goes in unescaped and must already be XML.
base::http::Response Ok(const std::string& action, const std::string& inner) {
  return fakecloud::Reply(200, fmt::format("<{0}Response>{1}</{0}Response>", action, inner), "text/xml");
}

// EC2 nests its errors as Response, Errors, Error. The code goes in unescaped, the message is
// escaped because it can echo request text.
base::http::Response Ec2Error(int status, const std::string& code, const std::string& message) {
  return fakecloud::Reply(status,
                          fmt::format("<Response><Errors><Error><Code>{}</Code><Message>{}</Message></Error></Errors>"
                                      "</Response>",
                                      code, XmlEscape(message)),
                          "text/xml");
}

// The load balancer and Auto Scaling error form, with ErrorResponse as root and no Errors level.
// Clients of those APIs look for the code there, so the two helpers are not interchangeable.
base::http::Response ElbError(int status, const std::string& code, const std::string& message) {
  return fakecloud::Reply(status,
                          fmt::format("<ErrorResponse><Error><Code>{}</Code><Message>{}</Message></Error></ErrorResponse>",
                                      code, XmlEscape(message)),
                          "text/xml");
}

std::vector<std::string> Rules(const Form& f) {
  std::vector<std::string> out;
  for (int i = 1;; ++i) {
    std::string pre = fmt::format("IpPermissions.{}.", i);
    std::string proto = P(f, pre + "IpProtocol");
    if (proto.empty()) break;
    std::string base = proto + "|" + P(f, pre + "FromPort") + "|" + P(f, pre + "ToPort") + "|";
    for (const auto& c : List(f, pre + "IpRanges")) (void)c;
    for (int j = 1;; ++j) {
      std::string cidr = P(f, fmt::format("{}IpRanges.{}.CidrIp", pre, j));
      if (cidr.empty()) break;
      out.push_back(base + "cidr:" + cidr);
    }
    for (int j = 1;; ++j) {
      std::string g = P(f, fmt::format("{}Groups.{}.GroupId", pre, j));
      if (g.empty()) break;
      out.push_back(base + "group:" + g);
    }
    for (int j = 1;; ++j) {
      std::string cidr = P(f, fmt::format("{}Ipv6Ranges.{}.CidrIpv6", pre, j));
      if (cidr.empty()) break;
      out.push_back(base + "cidr6:" + cidr);
    }
    for (int j = 1;; ++j) {
      std::string list = P(f, fmt::format("{}PrefixListIds.{}.PrefixListId", pre, j));
      if (list.empty()) break;
      out.push_back(base + "prefix:" + list);
    }
  }
  return out;
}

// The reverse of Rules, turning stored strings into EC2's XML. Each string becomes a permission of
// its own, even where several share a protocol and ports.
std::string Permissions(const std::set<std::string>& rules) {
  std::vector<std::string> items;
  for (const auto& r : rules) {
    size_t a = r.find('|'), b = r.find('|', a + 1), c = r.find('|', b + 1);
    std::string proto = r.substr(0, a), from = r.substr(a + 1, b - a - 1), to = r.substr(b + 1, c - b - 1);
    std::string src = r.substr(c + 1);
    std::string item = "<ipProtocol>" + proto + "</ipProtocol>";
    // A rule without ports leaves out both elements instead of sending empty ones.
    if (!from.empty()) item += "<fromPort>" + from + "</fromPort><toPort>" + to + "</toPort>";
    // The colon is part of the prefix, so "cidr6:" does not match here and exactly one of the four
    // branches fits a rule made by Rules. The substr offsets are the prefix lengths.
    if (src.starts_with("cidr:")) item += Set("ipRanges", {"<cidrIp>" + src.substr(5) + "</cidrIp>"}) + "<groups/>";
    if (src.starts_with("group:")) item += "<ipRanges/>" + Set("groups", {"<groupId>" + src.substr(6) + "</groupId>"});
    if (src.starts_with("cidr6:")) item += Set("ipv6Ranges", {"<cidrIpv6>" + src.substr(6) + "</cidrIpv6>"});
    if (src.starts_with("prefix:")) item += Set("prefixListIds", {"<prefixListId>" + src.substr(7) + "</prefixListId>"});
    items.push_back(item);
  }
  return Set("ipPermissions", items);
}

// Whether the request carries a version 4 signature made with the fake's
// key for us-east-1: signed again here over the headers it names.
bool SignedByUs(const base::http::Request& msg) {
  std::string auth(msg[base::http::bh::field::authorization]);
  const std::string prefix = std::string("AWS4-HMAC-SHA256 Credential=") + kAccessKey + "/";
  if (!auth.starts_with(prefix)) return false;
  // The credential is the first field of the header and ends at the first comma.
  size_t scope_end = auth.find(',');
  std::string scope = auth.substr(prefix.size(), scope_end - prefix.size());  // date/region/service/aws4_request
  std::vector<std::string> parts;
  // Splits the scope at slashes: "D/us-east-1/ec2/aws4_request" gives four parts, with the region
  // at 1 and the service at 2. For the last part slash is npos, and substr clamps the huge length
  // to the end of the string.
  for (size_t start = 0;;) {
    size_t slash = scope.find('/', start);
    parts.push_back(scope.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 4 || parts[1] != "us-east-1") return false;
  size_t sh = auth.find("SignedHeaders=");
  if (sh == std::string::npos) return false;
  // 14 is the length of "SignedHeaders=". The names run to the next comma and are separated by
  // semicolons.
  std::string names = auth.substr(sh + 14, auth.find(',', sh) - sh - 14);
  std::tm tm{};
  // The signature covers the time of signing, so signing again needs the client's own stamp. The
  // current time would give another signature.
  std::string stamp(msg["X-Amz-Date"]);
  if (!strptime(stamp.c_str(), "%Y%m%dT%H%M%SZ", &tm)) return false;
  base::http::Request copy{msg.method(), msg.target(), 11};
  // Only the headers named as signed go into the copy. Others, such as those added by the HTTP
  // layer, were not part of the client's signature.
  for (size_t start = 0;;) {
    size_t semi = names.find(';', start);
    std::string n = names.substr(start, semi - start);
    // The date header is not copied, since the time reaches SignV4 as its last argument.
    if (n != "x-amz-date") copy.set(n, msg[n]);
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  copy.body() = msg.body();
  // The service comes from the request's own scope, so one check covers all three APIs. timegm
  // reads the stamp as UTC, matching its Z suffix; mktime would shift it by the local zone.
  credentialprovider::aws::SignV4(copy, parts[1], parts[2], {kAccessKey, kSecretKey, ""},
                                  base::clock::Time(std::chrono::seconds(timegm(&tm))));
  // The whole header is compared, so a difference in scope, header list or signature fails alike.
  return std::string(copy[base::http::bh::field::authorization]) == auth;
}

}  // namespace

// The server has to go before the state, whatever order the members are declared in, because its
// handler reaches s_ through a raw pointer.
FakeAws::~FakeAws() { server_.reset(); }

// Builds the fake and fills it before the server accepts requests, so the first request already
// finds the subnets, the node group and the instance i-self. If the server cannot start, its error
// is returned and the half-built fake is destroyed.
base::Result<std::unique_ptr<FakeAws>> FakeAws::Start(const fakecloud::Pki& pki, std::string cluster) {
  std::unique_ptr<FakeAws> f(new FakeAws());
  f->s_ = std::make_unique<State>();
  f->s_->cluster = cluster;
  const std::string tag = "corvane.internal/cluster/" + cluster;
  {
    // No other thread can see the state yet; the lock satisfies the GUARDED_BY checks.
    base::MutexLock l(f->s_->mu);
    // subnet-x has no tags and shares a zone with subnet-a, so a lookup that filters by the
    // cluster tag must leave it out.
    f->s_->subnets = {{"subnet-a", "us-east-1a", {{tag, "owned"}}}, {"subnet-b", "us-east-1b", {{tag, "owned"}}},
                      {"subnet-x", "us-east-1a", {}}};
    f->s_->groups["sg-nodes"] = {"sg-nodes", "nodes", "vpc-1", {{tag, "owned"}}, {}};
  }
  std::map<std::string, std::string> self_tags;
  // With an empty cluster name the instance carries no tag at all, while the subnets and the group
  // keep theirs.
  if (!cluster.empty()) self_tags[tag] = "owned";
  // AddInstance takes mu itself, so this call has to stay outside the locked block above.
  f->AddInstance({"i-self", "ip-10-0-0-1.ec2.internal", "10.0.0.1", "", "us-east-1a", "subnet-a", "running",
                  self_tags, {{"/dev/sda1", "vol-root"}}, {"sg-nodes"}});
  // The handler captures the object's address, not the unique_ptr. Returning f moves only the
  // pointer, so the address stays valid for the caller.
  FakeAws* raw = f.get();
  UNICORV_ASSIGN_OR_RETURN(f->server_, fakecloud::Server::Start(pki, [raw](auto& r, auto& w) { raw->Serve(r, w); }));
  return f;
}

// Chooses the instance that the metadata paths describe. With an id that no instance has, each
// metadata key answers 404.
void FakeAws::SetSelf(const std::string& instance_id) {
  base::MutexLock l(s_->mu);
  s_->self = instance_id;
}

// Replaces the whole list, including the seeded subnets.
void FakeAws::SetSubnets(std::vector<Subnet> subnets) {
  base::MutexLock l(s_->mu);
  s_->subnets = std::move(subnets);
}

// Ids are not checked for duplicates. If two instances share the self id, metadata describes the
// one added last.
void FakeAws::AddInstance(Instance in) {
  base::MutexLock l(s_->mu);
  s_->instances.push_back(std::move(in));
}

// An existing group with this id is replaced, and its rules are lost.
void FakeAws::AddGroup(const std::string& id, const std::string& name, std::map<std::string, std::string> tags,
                       const std::string& vpc) {
  base::MutexLock l(s_->mu);
  s_->groups[id] = {id, name, vpc, std::move(tags), {}};
}

void FakeAws::SetLoadBalancerGroups(const std::string& name, std::vector<std::string> groups) {
  base::MutexLock l(s_->mu);
  s_->elbs[name].groups = std::move(groups);
}

// An unknown name gives an empty list, the same as a load balancer without groups. HasLoadBalancer
// tells the two apart.
std::vector<std::string> FakeAws::LoadBalancerGroups(const std::string& name) const {
  base::MutexLock l(s_->mu);
  auto it = s_->elbs.find(name);
  return it == s_->elbs.end() ? std::vector<std::string>{} : it->second.groups;
}

std::vector<std::string> FakeAws::LoadBalancerSubnets(const std::string& name) const {
  base::MutexLock l(s_->mu);
  auto it = s_->elbs.find(name);
  return it == s_->elbs.end() ? std::vector<std::string>{}
                              : std::vector<std::string>(it->second.subnets.begin(), it->second.subnets.end());
}

std::map<std::string, std::string> FakeAws::LoadBalancerTags(const std::string& name) const {
  base::MutexLock l(s_->mu);
  auto it = s_->elbs.find(name);
  return it == s_->elbs.end() ? std::map<std::string, std::string>{} : it->second.tags;
}

// Affects only requests that carry a NextToken, so the first page of a listing still succeeds.
// With 2, the next two follow-up pages get 503 and the third is served.
void FakeAws::FailLaterPages(int times) {
  base::MutexLock l(s_->mu);
  s_->fail_later_pages = times;
}

// Makes the action fail with a 400 until it is called again with refuse set to false. Refused
// requests still count in Calls.
void FakeAws::Refuse(const std::string& action, bool refuse) {
  base::MutexLock l(s_->mu);
  if (refuse) s_->refused.insert(action);
  else s_->refused.erase(action);
}

// Empty both for an unknown name and before ConfigureHealthCheck has run.
std::string FakeAws::LoadBalancerHealthTarget(const std::string& name) const {
  base::MutexLock l(s_->mu);
  auto it = s_->elbs.find(name);
  if (it == s_->elbs.end()) return "";
  auto t = it->second.health.find("Target");
  return t == it->second.health.end() ? "" : t->second;
}

// Counts signed requests without a NextToken, whether or not they succeeded, so a listing fetched
// over several pages counts once.
int FakeAws::Calls(const std::string& action) const {
  base::MutexLock l(s_->mu);
  auto it = s_->calls.find(action);
  return it == s_->calls.end() ? 0 : it->second;
}

// Unlike CreateRoute this does not look for an existing route to the same destination, so a test
// can plant duplicates and routes in other states.
void FakeAws::AddRoute(const std::string& dest, const std::string& instance, const std::string& state) {
  base::MutexLock l(s_->mu);
  s_->routes.push_back({dest, instance, state});
}

std::vector<std::string> FakeAws::Routes() const {
  base::MutexLock l(s_->mu);
  std::vector<std::string> out;
  for (const auto& r : s_->routes) out.push_back(r.dest + " -> " + r.instance + "[" + r.state + "]");
  return out;
}

bool FakeAws::HasVolume(const std::string& id) const {
  base::MutexLock l(s_->mu);
  return s_->volumes.contains(id);
}

// Empty for an unknown volume, a missing tag and a tag with an empty value alike.
std::string FakeAws::VolumeTag(const std::string& id, const std::string& key) const {
  base::MutexLock l(s_->mu);
  auto it = s_->volumes.find(id);
  if (it == s_->volumes.end() || !it->second.tags.contains(key)) return "";
  return it->second.tags.at(key);
}

std::map<std::string, std::string> FakeAws::VolumeRequest(const std::string& id) const {
  base::MutexLock l(s_->mu);
  auto it = s_->volumes.find(id);
  return it == s_->volumes.end() ? std::map<std::string, std::string>{} : it->second.asked;
}

bool FakeAws::HasLoadBalancer(const std::string& name) const {
  base::MutexLock l(s_->mu);
  return s_->elbs.contains(name);
}

std::vector<std::string> FakeAws::LoadBalancerInstances(const std::string& name) const {
  base::MutexLock l(s_->mu);
  auto it = s_->elbs.find(name);
  if (it == s_->elbs.end()) return {};
  return {it->second.instances.begin(), it->second.instances.end()};
}

// Load balancer port and instance port, such as "80->30080", in the order the listeners were
// added.
std::vector<std::string> FakeAws::LoadBalancerPorts(const std::string& name) const {
  base::MutexLock l(s_->mu);
  auto it = s_->elbs.find(name);
  std::vector<std::string> out;
  if (it == s_->elbs.end()) return out;
  for (const auto& ls : it->second.listeners) out.push_back(ls[1] + "->" + ls[3]);
  return out;
}

// The full form, such as "HTTPS:443->HTTP:30080[cert]". The brackets are left out when the
// listener has no certificate.
std::vector<std::string> FakeAws::LoadBalancerListeners(const std::string& name) const {
  base::MutexLock l(s_->mu);
  std::vector<std::string> out;
  auto it = s_->elbs.find(name);
  if (it == s_->elbs.end()) return out;
  for (const auto& ls : it->second.listeners) {
    out.push_back(fmt::format("{}:{}->{}:{}", ls[0], ls[1], ls[2], ls[3]) + (ls[4].empty() ? "" : "[" + ls[4] + "]"));
  }
  return out;
}

// One entry per instance port, such as "30080=a,b", with the policy names in the order they were
// set. Ports are sorted as text, so "30080" comes before "80".
std::vector<std::string> FakeAws::BackendPolicies(const std::string& name) const {
  base::MutexLock l(s_->mu);
  std::vector<std::string> out;
  auto it = s_->elbs.find(name);
  if (it == s_->elbs.end()) return out;
  for (const auto& [port, names] : it->second.backend) {
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ",") + n;
    out.push_back(port + "=" + joined);
  }
  return out;
}

std::map<std::string, std::string> FakeAws::LoadBalancerPolicies(const std::string& name) const {
  base::MutexLock l(s_->mu);
  auto it = s_->elbs.find(name);
  return it == s_->elbs.end() ? std::map<std::string, std::string>{} : it->second.policies;
}

std::map<std::string, std::string> FakeAws::LoadBalancerAttributes(const std::string& name) const {
  base::MutexLock l(s_->mu);
  auto it = s_->elbs.find(name);
  return it == s_->elbs.end() ? std::map<std::string, std::string>{} : it->second.attributes;
}

// Sets only the members, so calling it again for a known group keeps the bounds it had.
void FakeAws::AddAutoscalingGroup(const std::string& name, std::vector<std::string> instances) {
  base::MutexLock l(s_->mu);
  s_->asgs[name].instances = std::move(instances);
}

// Returns -1 for both bounds if the group is unknown, because 0 and 0 is what a known group has
// before its first update.
std::pair<int, int> FakeAws::AutoscalingGroupSize(const std::string& name) const {
  base::MutexLock l(s_->mu);
  auto it = s_->asgs.find(name);
  return it == s_->asgs.end() ? std::pair<int, int>{-1, -1} : std::pair<int, int>{it->second.min, it->second.max};
}

// Scans in id order and returns the first group with this name, in whatever VPC it is.
std::string FakeAws::GroupID(const std::string& name) const {
  base::MutexLock l(s_->mu);
  for (const auto& [id, g] : s_->groups) {
    if (g.name == name) return id;
  }
  return "";
}

// The rule has to be spelled the way Rules writes it, or later revokes and GroupAllows will not
// find it.
void FakeAws::AddGroupRule(const std::string& group, const std::string& rule) {
  base::MutexLock l(s_->mu);
  s_->groups[group].rules.insert(rule);
}

// Compares the rule text and does not evaluate ranges: a stored "tcp|80|90|cidr:x" does not make
// "tcp|80|80|cidr:x" true.
bool FakeAws::GroupAllows(const std::string& group, const std::string& rule) const {
  base::MutexLock l(s_->mu);
  auto it = s_->groups.find(group);
  return it != s_->groups.end() && it->second.rules.contains(rule);
}

// Runs the checks in a fixed order: metadata, signature, counting, planted page failures,
// refusals, then the action itself. Each branch sends exactly one response and returns.
void FakeAws::Serve(base::http::ServerRequest& r, base::http::ResponseWriter& w) {
  auto send = [&](base::http::Response res) { (void)w.Send(std::move(res)); };
  State& s = *s_;
  // The instance metadata service.
  constexpr std::string_view kMeta = "/latest/meta-data/";
  // Metadata requests carry no signature, so they have to be answered before the check below.
  if (r.path.starts_with(kMeta)) {
    std::string key = r.path.substr(kMeta.size());
    std::map<std::string, std::string> md;
    {
      // The values are copied under the lock and sent after it is released.
      base::MutexLock l(s.mu);
      for (const Instance& in : s.instances) {
        if (in.id != s.self) continue;
        md = {{"instance-id", in.id},
              {"placement/availability-zone", in.zone},
              {"local-ipv4", in.private_ip},
              {"local-hostname", in.private_dns}};
      }
    }
    auto it = md.find(key);
    // Covers an unknown key as well as a self id with no instance, since md is then empty.
    if (it == md.end()) return send(fakecloud::Reply(404, "not found", "text/plain"));
    return send(fakecloud::Reply(200, it->second, "text/plain"));
  }
  if (!SignedByUs(r.msg)) {
    return send(Ec2Error(401, "AuthFailure", "request not signed with the fake's key for us-east-1"));
  }
  Form f;
  (void)base::strings::ParseQuery(r.msg.body(), f);
  // Parameters are read from the request body only, not from the URL.
  const std::string action = P(f, "Action");
  // True for Auto Scaling as well as for load balancers, because the two share the error form.
  // Every other version is treated as EC2.
  const bool elb = P(f, "Version") == "2012-06-01" || P(f, "Version") == "2011-01-01";
  // Held until the response is sent, so API requests run one at a time and the pointers and
  // iterators taken below stay valid.
  base::MutexLock l(s.mu);
  if (P(f, "NextToken").empty()) ++s.calls[action];  // a paged listing counts once
  // Checked before refusals, so a follow-up page uses up one planted failure even if its action is
  // also refused.
  if (!P(f, "NextToken").empty() && s.fail_later_pages > 0) {
    --s.fail_later_pages;
    return send(Ec2Error(503, "Unavailable", "the service is unavailable"));
  }
  if (s.refused.contains(action)) {
    return send(elb ? ElbError(400, "ValidationError", "refused by the test")
                    : Ec2Error(400, "InvalidParameterValue", "refused by the test"));
  }
  // Makes ids like "vol-0064" from the counter's starting value of 100, in hex with at least four
  // digits. The next group created after that would be "sg-0065".
  auto id = [&](const char* prefix) REQUIRES(s.mu) { return fmt::format("{}-{:04x}", prefix, s.next++); };
  const std::string cluster_tag = "corvane.internal/cluster/" + s.cluster;

  if (!elb) {
    auto filters = Filters(f);
    if (action == "DescribeInstances") {
      auto ids = List(f, "InstanceId");
      // Pointers avoid copying the instances and stay valid because nothing in this branch changes
      // s.instances.
      std::vector<const Instance*> hits;
      for (const auto& in : s.instances) {
        // Ids that do not exist drop out of the result silently; no error is sent for them.
        if (!ids.empty() && std::find(ids.begin(), ids.end(), in.id) == ids.end()) continue;
        if (!Match(filters, "private-dns-name", in.private_dns) || !Match(filters, "instance-state-name", in.state) ||
            !MatchTagKey(filters, in.tags)) {
          continue;
        }
        hits.push_back(&in);
      }
      // The filters run before the paging, so page bounds count matching instances only.
      auto page = fakecloud::Page(hits.size(), P(f, "NextToken"), 2);
      std::vector<std::string> res;
      for (size_t i = page.begin; i < page.end; ++i) {
        const Instance& in = *hits[i];
        std::vector<std::string> devs, groups;
        for (const auto& [d, v] : in.devices) {
          devs.push_back(fmt::format("<deviceName>{}</deviceName><ebs><volumeId>{}</volumeId></ebs>", d, v));
        }
        for (const auto& g : in.groups) groups.push_back("<groupId>" + g + "</groupId>");
        std::string item = fmt::format(
            "<instanceId>{}</instanceId><privateDnsName>{}</privateDnsName><dnsName></dnsName>"
            "<privateIpAddress>{}</privateIpAddress>{}<placement><availabilityZone>{}</availabilityZone></placement>"
            "<instanceType>m4.large</instanceType><vpcId>vpc-1</vpcId><subnetId>{}</subnetId>"
            "<instanceState><name>{}</name></instanceState>{}{}{}",
            in.id, in.private_dns, in.private_ip,
            in.public_ip.empty() ? "" : "<ipAddress>" + in.public_ip + "</ipAddress>", in.zone, in.subnet, in.state,
            TagSet(in.tags), Set("blockDeviceMapping", devs), Set("groupSet", groups));
        // Each instance gets a reservation of its own, so a client has to walk all reservations to
        // see all instances.
        res.push_back(Set("instancesSet", {item}));
      }
      // The token is left out on the last page, which is how the client knows to stop.
      std::string next = page.next.empty() ? "" : "<nextToken>" + page.next + "</nextToken>";
      return send(Ok(action, Set("reservationSet", res) + next));
    }
    if (action == "DescribeRouteTables") {
      // The cluster's table is the VPC's main one and leads to the internet.
      std::map<std::string, std::string> tags{{cluster_tag, "owned"}};
      std::vector<std::string> tables;
      if (Match(filters, "route-table-id", "rtb-1") && MatchTagKey(filters, tags)) {
        // These two routes are fixed text and not in s.routes, so DeleteRoute cannot remove them
        // and CreateRoute does not see them as duplicates.
        std::vector<std::string> routes{"<destinationCidrBlock>10.0.0.0/16</destinationCidrBlock><gatewayId>local</gatewayId><state>active</state>",
                                        "<destinationCidrBlock>0.0.0.0/0</destinationCidrBlock><gatewayId>igw-1</gatewayId><state>active</state>"};
        for (const auto& rt : s.routes) {
          routes.push_back(fmt::format("<destinationCidrBlock>{}</destinationCidrBlock><instanceId>{}</instanceId><state>{}</state>",
                                       rt.dest, rt.instance, rt.state));
        }
        tables.push_back("<routeTableId>rtb-1</routeTableId>" +
                         Set("associationSet", {"<routeTableAssociationId>rtbassoc-1</routeTableAssociationId><main>true</main>"}) +
                         Set("routeSet", routes) + TagSet(tags));
      }
      std::vector<std::string> private_subnets;
      for (const auto& sn : s.subnets) {
        // Only subnets that are not public are tied to the private table. Public ones have no
        // association of their own and so fall to the main table, which has the internet route.
        if (!sn.is_public) {
          private_subnets.push_back(fmt::format("<routeTableAssociationId>rtbassoc-{}</routeTableAssociationId>"
                                                "<subnetId>{}</subnetId><main>false</main>", sn.id, sn.id));
        }
      }
      // The private table has no tags, so any tag-key filter hides it. It is also left out when
      // every subnet is public.
      if (!private_subnets.empty() && Match(filters, "route-table-id", "rtb-private") && MatchTagKey(filters, {})) {
        tables.push_back("<routeTableId>rtb-private</routeTableId>" + Set("associationSet", private_subnets) +
                         Set("routeSet", {"<destinationCidrBlock>10.0.0.0/16</destinationCidrBlock><gatewayId>local</gatewayId>"}));
      }
      return send(Ok(action, Set("routeTableSet", tables)));
    }
    // Accepted without recording the attribute; only Calls shows that it happened.
    if (action == "ModifyInstanceAttribute") return send(Ok(action, "<return>true</return>"));
    if (action == "CreateRoute") {
      // A table holds one route per destination, so the instance does not matter here. To move a
      // route the client has to delete it first.
      for (const auto& rt : s.routes) {
        if (rt.dest == P(f, "DestinationCidrBlock")) return send(Ec2Error(400, "RouteAlreadyExists", "route exists"));
      }
      s.routes.push_back({P(f, "DestinationCidrBlock"), P(f, "InstanceId"), "active"});
      return send(Ok(action, "<return>true</return>"));
    }
    if (action == "DeleteRoute") {
      auto it = std::find_if(s.routes.begin(), s.routes.end(), [&](const auto& rt) { return rt.dest == P(f, "DestinationCidrBlock"); });
      if (it == s.routes.end()) return send(Ec2Error(400, "InvalidRoute.NotFound", "no route"));
      s.routes.erase(it);
      return send(Ok(action, "<return>true</return>"));
    }
    if (action == "CreateTags") {
      // Puts every tag on every listed resource. Only volumes and groups are looked up; other ids,
      // instance ids included, are passed over and the call still succeeds.
      for (const auto& res : List(f, "ResourceId")) {
        for (int i = 1;; ++i) {
          std::string k = P(f, fmt::format("Tag.{}.Key", i));
          if (k.empty()) break;
          std::string v = P(f, fmt::format("Tag.{}.Value", i));
          if (s.volumes.contains(res)) s.volumes[res].tags[k] = v;
          if (s.groups.contains(res)) s.groups[res].tags[k] = v;
        }
      }
      return send(Ok(action, "<return>true</return>"));
    }
    if (action == "CreateVolume") {
      // The leading "0" keeps stoi from throwing on a missing size: "" becomes 0, and "10" becomes
      // "010", which is still 10 in base ten.
      Volume v{id("vol"), P(f, "AvailabilityZone"), P(f, "VolumeType"), std::stoi("0" + P(f, "Size")), {}, "", "", "", {}};
      // Keeps the request as sent so that VolumeRequest can show parameters that have no field in
      // Volume.
      for (const auto& [k, vals] : f) {
        if (k != "Action" && k != "Version" && !vals.empty()) v.asked[k] = vals[0];
      }
      s.volumes[v.id] = v;
      return send(Ok(action, fmt::format("<volumeId>{}</volumeId><availabilityZone>{}</availabilityZone>", v.id, v.zone)));
    }
    if (action == "DescribeVolumes") {
      std::vector<std::string> items;
      // Only volumes asked for by id are listed. Unknown ids are skipped as long as at least one
      // is found; a request with no ids ends in the NotFound error.
      for (const auto& vid : List(f, "VolumeId")) {
        auto it = s.volumes.find(vid);
        if (it == s.volumes.end()) continue;
        Volume& v = it->second;
        std::string att;
        if (!v.status.empty()) {
          att = Set("attachmentSet", {fmt::format("<volumeId>{}</volumeId><instanceId>{}</instanceId><device>{}</device><status>{}</status>",
                                                  v.id, v.instance, v.device, v.status)});
        }
        // The reply is built before the state moves on, so a fresh attachment reads "attaching"
        // once and "attached" from the next call. A client that polls sees both states.
        items.push_back(fmt::format("<volumeId>{}</volumeId><availabilityZone>{}</availabilityZone>{}", v.id, v.zone, att));
        // Transitions settle after they were seen once.
        if (v.status == "attaching") v.status = "attached";
        if (v.status == "detaching") {
          // The device leaves the instance only now, so DescribeInstances still lists it while the
          // volume is detaching.
          for (auto& in : s.instances) {
            if (in.id == v.instance) in.devices.erase(v.device);
          }
          // Only this clears an attachment. Until a DescribeVolumes has seen "detaching", the
          // volume can be neither deleted nor attached again.
          v.status = v.instance = v.device = "";
        }
      }
      if (items.empty()) return send(Ec2Error(400, "InvalidVolume.NotFound", "no such volume"));
      return send(Ok(action, Set("volumeSet", items)));
    }
    if (action == "AttachVolume" || action == "DetachVolume") {
      auto it = s.volumes.find(P(f, "VolumeId"));
      if (it == s.volumes.end()) return send(Ec2Error(400, "InvalidVolume.NotFound", "no such volume"));
      Volume& v = it->second;
      if (action == "AttachVolume") {
        // Any status counts as in use, including "detaching" and an attachment to the same
        // instance.
        if (!v.status.empty()) return send(Ec2Error(400, "VolumeInUse", "volume " + v.id + " is in use"));
        v.instance = P(f, "InstanceId");
        v.device = P(f, "Device");
        v.status = "attaching";
        // The instance shows the device at once, while the volume itself still reads "attaching".
        for (auto& in : s.instances) {
          if (in.id == v.instance) in.devices[v.device] = v.id;
        }
      } else {
        if (v.status.empty()) return send(Ec2Error(400, "IncorrectState", "volume not attached"));
        // Instance and device are kept, because the reply below and the settling step in
        // DescribeVolumes still need them.
        v.status = "detaching";
      }
      return send(Ok(action, fmt::format("<volumeId>{}</volumeId><instanceId>{}</instanceId><device>{}</device><status>{}</status>",
                                         v.id, v.instance, v.device, v.status)));
    }
    if (action == "DeleteVolume") {
      auto it = s.volumes.find(P(f, "VolumeId"));
      if (it == s.volumes.end()) return send(Ec2Error(400, "InvalidVolume.NotFound", "no such volume"));
      if (!it->second.status.empty()) return send(Ec2Error(400, "VolumeInUse", "volume is attached"));
      s.volumes.erase(it);
      return send(Ok(action, "<return>true</return>"));
    }
    if (action == "DescribeSubnets") {
      std::vector<std::string> items;
      for (const auto& sn : s.subnets) {
        if (!Match(filters, "subnet-id", sn.id) || !MatchTagKey(filters, sn.tags)) continue;
        items.push_back(fmt::format("<subnetId>{}</subnetId><availabilityZone>{}</availabilityZone><vpcId>vpc-1</vpcId>{}",
                                    sn.id, sn.zone, TagSet(sn.tags)));
      }
      return send(Ok(action, Set("subnetSet", items)));
    }
    if (action == "DescribeSecurityGroups") {
      auto ids = List(f, "GroupId");
      std::vector<std::string> items;
      for (const auto& [gid, g] : s.groups) {
        if (!ids.empty() && std::find(ids.begin(), ids.end(), gid) == ids.end()) continue;
        if (!Match(filters, "group-name", g.name) || !Match(filters, "vpc-id", g.vpc) || !MatchTagKey(filters, g.tags)) {
          continue;
        }
        // Keeps only groups with a rule that admits one of the given groups. The match includes
        // "|group:", so an id has to fit in full and not just as the tail of a longer one.
        if (auto src = filters.find("ip-permission.group-id"); src != filters.end()) {
          bool admits = false;
          for (const auto& rule : g.rules) {
            for (const auto& from : src->second) admits = admits || rule.ends_with("|group:" + from);
          }
          if (!admits) continue;
        }
        items.push_back(fmt::format("<groupId>{}</groupId><groupName>{}</groupName><vpcId>{}</vpcId>{}{}", gid, g.name,
                                    g.vpc, TagSet(g.tags), Permissions(g.rules)));
      }
      // Asking by id and finding nothing is an error, also when a filter removed the group. A
      // search by filters alone gives an empty set instead.
      if (!ids.empty() && items.empty()) return send(Ec2Error(400, "InvalidGroup.NotFound", "no such group"));
      return send(Ok(action, Set("securityGroupInfo", items)));
    }
    if (action == "CreateSecurityGroup") {
      // Names are unique across the whole fake, whatever VPC is asked for, which suits GroupID's
      // lookup by name alone.
      for (const auto& [gid, g] : s.groups) {
        if (g.name == P(f, "GroupName")) return send(Ec2Error(400, "InvalidGroup.Duplicate", "group exists"));
      }
      // The id is taken after the duplicate check, so a rejected request does not use up a number.
      Group g{id("sg"), P(f, "GroupName"), P(f, "VpcId"), {}, {}};
      s.groups[g.id] = g;
      return send(Ok(action, "<groupId>" + g.id + "</groupId>"));
    }
    if (action == "AuthorizeSecurityGroupIngress" || action == "RevokeSecurityGroupIngress") {
      auto it = s.groups.find(P(f, "GroupId"));
      if (it == s.groups.end()) return send(Ec2Error(400, "InvalidGroup.NotFound", "no such group"));
      for (const auto& rule : Rules(f)) {
        // The enclosing condition leaves two actions, told apart by their first letter: A
        // authorizes and R revokes.
        if (action[0] == 'A') {
          if (!it->second.rules.insert(rule).second) return send(Ec2Error(400, "InvalidPermission.Duplicate", rule));
        } else if (it->second.rules.erase(rule) == 0) {
          return send(Ec2Error(400, "InvalidPermission.NotFound", rule));
        }
      }
      return send(Ok(action, "<return>true</return>"));
    }
    if (action == "DeleteSecurityGroup") {
      std::string gid = P(f, "GroupId");
      if (!s.groups.contains(gid)) return send(Ec2Error(400, "InvalidGroup.NotFound", "no such group"));
      // A load balancer has to be deleted, or given other groups, before its security group can
      // go. Clients that delete in the wrong order get the same kind of error again until then.
      for (const auto& [n, e] : s.elbs) {
        if (std::find(e.groups.begin(), e.groups.end(), gid) != e.groups.end()) {
          return send(Ec2Error(400, "DependencyViolation", "group in use by " + n));
        }
      }
      // A group that another group's rule admits cannot go either.
      for (const auto& [other, g] : s.groups) {
        for (const auto& rule : g.rules) {
          if (rule.ends_with("|group:" + gid)) return send(Ec2Error(400, "DependencyViolation", "group referenced by " + other));
        }
      }
      s.groups.erase(gid);
      return send(Ok(action, "<return>true</return>"));
    }
    return send(Ec2Error(400, "InvalidAction", "unknown action " + action));
  }

  if (P(f, "Version") == "2011-01-01") {  // Auto Scaling
    if (action == "DescribeAutoScalingGroups") {
      std::vector<std::string> out;
      // Unknown names are left out without an error, and a request with no names gets an empty
      // list.
      for (const auto& n : List(f, "AutoScalingGroupNames.member")) {
        auto g = s.asgs.find(n);
        if (g == s.asgs.end()) continue;
        std::vector<std::string> inst;
        for (const auto& i : g->second.instances) inst.push_back("<InstanceId>" + i + "</InstanceId>");
        out.push_back(fmt::format("<AutoScalingGroupName>{}</AutoScalingGroupName><MinSize>{}</MinSize><MaxSize>{}</MaxSize>{}",
                                  n, g->second.min, g->second.max, Members("Instances", inst)));
      }
      return send(Ok(action, "<DescribeAutoScalingGroupsResult>" + Members("AutoScalingGroups", out) +
                                 "</DescribeAutoScalingGroupsResult>"));
    }
    if (action == "UpdateAutoScalingGroup") {
      auto g = s.asgs.find(P(f, "AutoScalingGroupName"));
      if (g == s.asgs.end()) return send(ElbError(400, "ValidationError", "AutoScalingGroup name not found"));
      // Each bound is optional, and one that is not sent keeps its value.
      if (!P(f, "MinSize").empty()) g->second.min = std::stoi(P(f, "MinSize"));
      if (!P(f, "MaxSize").empty()) g->second.max = std::stoi(P(f, "MaxSize"));
      return send(Ok(action, ""));
    }
    return send(ElbError(400, "InvalidAction", "unknown action " + action));
  }

  // The classic load balancer API.
  const std::string name = P(f, "LoadBalancerName");
  // Shared by creation, where the name must be free, and by the actions after it, where it must
  // exist. DescribeLoadBalancers takes a list of names and does its own lookups.
  auto it = s.elbs.find(name);
  if (action == "DescribeLoadBalancers") {
    std::vector<std::string> out;
    for (const auto& n : List(f, "LoadBalancerNames.member")) {
      auto e = s.elbs.find(n);
      // One unknown name fails the whole request, even if others were found.
      if (e == s.elbs.end()) return send(ElbError(400, "LoadBalancerNotFound", "There is no ACTIVE Load Balancer named '" + n + "'"));
      std::vector<std::string> ls, inst, subnets(e->second.subnets.begin(), e->second.subnets.end());
      for (const auto& l : e->second.listeners) {
        std::string cert = l[4].empty() ? "" : "<SSLCertificateId>" + l[4] + "</SSLCertificateId>";
        ls.push_back(fmt::format("<Listener><Protocol>{}</Protocol><LoadBalancerPort>{}</LoadBalancerPort><InstanceProtocol>{}"
                                 "</InstanceProtocol><InstancePort>{}</InstancePort>{}</Listener>",
                                 l[0], l[1], l[2], l[3], cert));
      }
      std::vector<std::string> backends;
      for (const auto& [port, names] : e->second.backend) {
        backends.push_back("<InstancePort>" + port + "</InstancePort>" + Members("PolicyNames", names));
      }
      for (const auto& i : e->second.instances) inst.push_back("<InstanceId>" + i + "</InstanceId>");
      std::string hc;
      // Empty until ConfigureHealthCheck has run. The stored keys are used as element names.
      for (const auto& [k, v] : e->second.health) hc += fmt::format("<{0}>{1}</{0}>", k, v);
      out.push_back(fmt::format("<LoadBalancerName>{}</LoadBalancerName><DNSName>{}</DNSName>{}{}{}{}{}<HealthCheck>{}</HealthCheck>",
                                n, e->second.dns, Members("ListenerDescriptions", ls), Members("Instances", inst),
                                Members("Subnets", subnets), Members("SecurityGroups", e->second.groups),
                                Members("BackendServerDescriptions", backends), hc));
    }
    return send(Ok(action, "<DescribeLoadBalancersResult>" + Members("LoadBalancerDescriptions", out) +
                               "</DescribeLoadBalancersResult>"));
  }
  if (action == "CreateLoadBalancer") {
    if (it != s.elbs.end()) return send(ElbError(400, "DuplicateLoadBalancerName", "exists"));
    Elb e;
    e.name = name;
    e.dns = name + "-1234.us-east-1.elb.amazonaws.com";
    e.scheme = P(f, "Scheme");
    for (int i = 1;; ++i) {
      std::string pre = fmt::format("Listeners.member.{}.", i);
      if (P(f, pre + "Protocol").empty()) break;
      // The five positions are fixed and read by index elsewhere: 1 is the load balancer port, 3
      // the instance port and 4 the certificate, empty if none was sent.
      e.listeners.push_back({P(f, pre + "Protocol"), P(f, pre + "LoadBalancerPort"), P(f, pre + "InstanceProtocol"),
                             P(f, pre + "InstancePort"), P(f, pre + "SSLCertificateId")});
    }
    for (const auto& sn : List(f, "Subnets.member")) e.subnets.insert(sn);
    e.groups = List(f, "SecurityGroups.member");
    for (int i = 1;; ++i) {
      std::string k = P(f, fmt::format("Tags.member.{}.Key", i));
      if (k.empty()) break;
      e.tags[k] = P(f, fmt::format("Tags.member.{}.Value", i));
    }
    // A new load balancer's attributes as the API gives them.
    e.attributes = {{"AccessLog.Enabled", "false"},
                    {"ConnectionDraining.Enabled", "false"},
                    {"ConnectionDraining.Timeout", "300"},
                    {"ConnectionSettings.IdleTimeout", "60"},
                    {"CrossZoneLoadBalancing.Enabled", "false"}};
    s.elbs[name] = e;
    return send(Ok(action, "<CreateLoadBalancerResult><DNSName>" + e.dns + "</DNSName></CreateLoadBalancerResult>"));
  }
  // Every action below works on an existing load balancer, so this single check stands for all of
  // them, and an unknown action on an unknown name also ends here.
  if (it == s.elbs.end()) return send(ElbError(400, "LoadBalancerNotFound", "no load balancer " + name));
  Elb& e = it->second;
  if (action == "DeleteLoadBalancer") {
    // This ends the life of e as well, so nothing after it may use e. The common reply at the end
    // does not.
    s.elbs.erase(it);
  } else if (action == "RegisterInstancesWithLoadBalancer" || action == "DeregisterInstancesFromLoadBalancer") {
    for (int i = 1;; ++i) {
      std::string iid = P(f, fmt::format("Instances.member.{}.InstanceId", i));
      if (iid.empty()) break;
      if (action[0] == 'R') e.instances.insert(iid); else e.instances.erase(iid);
    }
  } else if (action == "ConfigureHealthCheck") {
    // All five settings are overwritten each time; one that is missing from the request is stored
    // as empty.
    for (const char* k : {"Target", "HealthyThreshold", "UnhealthyThreshold", "Timeout", "Interval"}) {
      e.health[k] = P(f, std::string("HealthCheck.") + k);
    }
  } else if (action == "CreateLoadBalancerListeners") {
    for (int i = 1;; ++i) {
      std::string pre = fmt::format("Listeners.member.{}.", i);
      if (P(f, pre + "Protocol").empty()) break;
      e.listeners.push_back({P(f, pre + "Protocol"), P(f, pre + "LoadBalancerPort"), P(f, pre + "InstanceProtocol"),
                             P(f, pre + "InstancePort"), P(f, pre + "SSLCertificateId")});
    }
  } else if (action == "DeleteLoadBalancerListeners") {
    for (const auto& port : List(f, "LoadBalancerPorts.member")) {
      // Compares the load balancer port, not the instance port. Ports without a listener are
      // ignored.
      std::erase_if(e.listeners, [&](const auto& l) { return l[1] == port; });
    }
  } else if (action == "AttachLoadBalancerToSubnets" || action == "DetachLoadBalancerFromSubnets") {
    for (const auto& sn : List(f, "Subnets.member")) {
      if (action[0] == 'A') e.subnets.insert(sn); else e.subnets.erase(sn);
    }
  } else if (action == "ApplySecurityGroupsToLoadBalancer") {
    e.groups = List(f, "SecurityGroups.member");
  } else if (action == "CreateLoadBalancerPolicy") {
    const std::string policy = P(f, "PolicyName");
    // Builds the text kept in policies, such as "ProxyProtocolPolicyType:ProxyProtocol=true" for a
    // type with one attribute.
    std::string desc = P(f, "PolicyTypeName") + ":";
    for (int i = 1;; ++i) {
      std::string pre = fmt::format("PolicyAttributes.member.{}.", i);
      if (P(f, pre + "AttributeName").empty()) break;
      desc += P(f, pre + "AttributeName") + "=" + P(f, pre + "AttributeValue");
    }
    // A policy cannot be changed in place, so a repeated name is an error even when the content is
    // the same.
    if (e.policies.contains(policy)) return send(ElbError(400, "DuplicatePolicyName", "policy " + policy + " exists"));
    e.policies[policy] = desc;
  } else if (action == "SetLoadBalancerPoliciesForBackendServer") {
    auto names = List(f, "PolicyNames.member");
    // All names are checked before anything changes, so a bad name leaves the port's policies as
    // they were.
    for (const auto& n : names) {
      if (!e.policies.contains(n)) return send(ElbError(400, "PolicyNotFound", "no policy " + n));
    }
    // An empty list is how a client clears a port. Erasing the entry keeps the port out of
    // DescribeLoadBalancers and BackendPolicies.
    if (names.empty()) {
      e.backend.erase(P(f, "InstancePort"));
    } else {
      e.backend[P(f, "InstancePort")] = names;
    }
  } else if (action == "DescribeLoadBalancerAttributes") {
    std::map<std::string, std::string> groups;  // "AccessLog" -> "<Enabled>..</Enabled>..."
    for (const auto& [k, v] : e.attributes) {
      size_t dot = k.find('.');
      // Splits at the first dot and gathers by the part before it: "ConnectionDraining.Enabled"
      // and "ConnectionDraining.Timeout" become one ConnectionDraining element with two children.
      groups[k.substr(0, dot)] += fmt::format("<{0}>{1}</{0}>", k.substr(dot + 1), v);
    }
    std::string body;
    for (const auto& [g, inner] : groups) body += fmt::format("<{0}>{1}</{0}>", g, inner);
    return send(Ok(action, "<DescribeLoadBalancerAttributesResult><LoadBalancerAttributes>" + body +
                               "</LoadBalancerAttributes></DescribeLoadBalancerAttributesResult>"));
  } else if (action == "ModifyLoadBalancerAttributes") {
    constexpr std::string_view kPre = "LoadBalancerAttributes.";
    for (const auto& [k, v] : f) {
      // "LoadBalancerAttributes.CrossZoneLoadBalancing.Enabled" is stored under
      // "CrossZoneLoadBalancing.Enabled", the same key form as the defaults. Attributes that are
      // not sent keep their values.
      if (k.starts_with(kPre) && !v.empty()) e.attributes[k.substr(kPre.size())] = v[0];
    }
  } else {
    return send(ElbError(400, "InvalidAction", "unknown action " + action));
  }
  // The shared success reply, with an empty body, for the actions above that have not returned
  // yet.
  return send(Ok(action, ""));
}

}  // namespace unicorv::pkg::cloudprovider::aws::fake
