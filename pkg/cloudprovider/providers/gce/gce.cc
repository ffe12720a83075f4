/*
 * Answers a cluster's questions about its nodes, zones, routes and clusters from the instance
 * metadata service and the compute API. New fixes the project, region, zones and network URL once,
 * and later methods build their requests from those members. Lookups by node name go through
 * GetInstanceByName or GetInstancesByNames and end in FromRecord, which turns a JSON record into
 * an Instance. Node tags and the cluster ID are cached, each under its own mutex. A cluster ID
 * store must be set, directly or by Initialize, before ClusterID or FederationID can answer.
 * Register supplies the factory that reads a config and calls New.
 */
#include "pkg/cloudprovider/providers/gce/gce.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <charconv>
#include <algorithm>
#include <iterator>
#include <mutex>
#include <regex>
#include <sstream>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "base/strings/url.h"
#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/transport.h"
#include "pkg/cloudprovider/providers/gce/api.h"
#include "pkg/cloudprovider/providers/gce/metrics.h"

namespace unicorv::pkg::cloudprovider::gce {

using namespace std::chrono_literals;

// Cuts at the last hyphen, because region names hold hyphens themselves: "us-central1-b" gives
// "us-central1". A zone without any hyphen is an error.
base::Result<std::string> GetGCERegion(const std::string& zone) {
  size_t ix = zone.rfind('-');
  if (ix == std::string::npos) return base::InvalidArgument(fmt::format("unexpected zone: {}", zone));
  return zone.substr(0, ix);
}

// Without a dot, find returns npos and substr keeps the whole name. "node-1.c.proj.internal"
// becomes "node-1", so host names and short names compare equal once both have passed through
// here.
std::string CanonicalizeInstanceName(const std::string& name) { return name.substr(0, name.find('.')); }

// Takes a full link, a partial path or a bare name: "zones/us-central1-b" gives "us-central1-b"
// and "n1" stays "n1". Text that ends in a slash gives an empty name.
std::string LastComponent(const std::string& s) {
  size_t ix = s.rfind('/');
  std::string last = ix == std::string::npos ? s : s.substr(ix + 1);
  // A link's segments are escaped; the name is what the segment decodes to.
  auto name = base::strings::PathUnescape(last);
  // A segment that cannot be unescaped is handed back as it stands, so callers have no error to
  // handle.
  return name.ok() ? *name : last;
}

base::Result<std::vector<std::string>> SplitProviderID(const std::string& id) {
  // Static, so the pattern is compiled on the first call and then reused; C++ makes that
  // initialization thread-safe.
  static const std::regex re("^gce://([^/]+)/([^/]+)/([^/]+)$");
  std::smatch m;
  if (!std::regex_match(id, m, re)) return base::InvalidArgument("error splitting providerID");
  return std::vector<std::string>{m[1], m[2], m[3]};
}

// Picks the longest tag that the name starts with: for "kube-node-abc" with tags "kube" and
// "kube-node" the result is "kube-node". No matching tag gives nullopt, which ComputeHostTags
// turns into an error.
std::optional<std::string> HostTag(const std::string& name, const std::vector<std::string>& tags) {
  std::optional<std::string> best;
  for (const auto& t : tags) {
    if (name.starts_with(t) && (!best || t.size() > best->size())) best = t;
  }
  return best;
}

std::vector<std::string> NodeNames(const std::vector<api::Node>& nodes) {
  std::vector<std::string> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back(n.ObjectMeta.Name);
  return out;
}

// Nodes with a missing or empty zone label are left out, so the groups together can hold fewer
// nodes than the input. Within a zone the input order is kept.
std::map<std::string, std::vector<api::Node>> SplitNodesByZone(const std::vector<api::Node>& nodes) {
  std::map<std::string, std::vector<api::Node>> out;
  for (const auto& n : nodes) {
    auto it = n.ObjectMeta.Labels.find(kZoneLabel);
    if (it != n.ObjectMeta.Labels.end() && !it->second.empty()) out[it->second].push_back(n);
  }
  return out;
}

// Eight random bytes become 16 lower-case hex digits. The format applies to each byte separately,
// so a byte of 7 is written "07" and the length stays fixed.
base::Result<std::string> MakeUID() {
  unsigned char b[8];
  // RAND_bytes reports success as 1 and failure as 0 or a negative value, hence the comparison
  // with 1 instead of a plain truth test.
  if (RAND_bytes(b, sizeof b) != 1) return base::Internal("reading random bytes failed");
  return fmt::format("{:02x}", fmt::join(b, b + sizeof b, ""));
}

namespace {

// Returns the segment after the first "projects": ".../projects/p1/global/networks/n" gives "p1".
// err is written on failure and otherwise left alone, so the caller passes in a fresh status and
// tests it afterwards.
std::string ProjectIDInURL(const std::string& url, base::Status* err) {
  std::vector<std::string> parts;
  std::stringstream ss(url);
  for (std::string p; std::getline(ss, p, '/');) parts.push_back(p);
  // Comparing i + 1 keeps parts[i + 1] in range when "projects" is the last segment, and avoids
  // the unsigned wrap that size() - 1 would give for an empty URL.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "projects") return parts[i + 1];
  }
  *err = base::InvalidArgument(fmt::format("could not find project field in url: {}", url));
  return "";
}

// Every piece, a trailing empty one too: "projects/1/zones/z/" has five.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  for (std::string_view p : base::strings::Split(s, sep)) out.emplace_back(p);
  return out;
}

// An instance record; a member of another kind than the API's fails the
// record whole, so a garbled one is never read as an instance without its
// disks, tags or name.
base::Result<Instance> FromRecord(const rapidjson::Value& v, const std::string& zone) {
  // RapidJSON's FindMember requires an object, so this test has to come before every member lookup
  // below.
  if (!v.IsObject()) return base::InvalidArgument("instance: the record is not an object");
  UNICORV_RETURN_IF_ERROR(CheckTextMembers(v, {"zone", "name", "machineType"}, "instance"));
  // An id may be absent, null, text or an unsigned 64-bit number. A negative or fractional number
  // fails the record.
  if (auto id = v.FindMember("id"); id != v.MemberEnd() && !id->value.IsNull() && !id->value.IsString() &&
                                     !id->value.IsUint64()) {
    return base::InvalidArgument("instance: id is neither text nor a number");
  }
  Instance in;
  // A zone given by the caller wins over the record's own. With an empty one, the zone is the last
  // segment of the record's zone link.
  in.Zone = zone.empty() ? LastComponent(Str(v, "zone")) : zone;
  in.Name = Str(v, "name");
  std::string id = Str(v, "id");  // the API writes 64-bit numbers as strings
  // An id that is no number leaves 0 rather than ending the process.
  if (!id.empty()) std::from_chars(id.data(), id.data() + id.size(), in.ID);
  // An id sent as a JSON number is taken directly; one sent as text, such as "42", has already
  // been parsed to 42 above.
  if (v.HasMember("id") && v["id"].IsUint64()) in.ID = v["id"].GetUint64();
  in.Type = LastComponent(Str(v, "machineType"));
  // Missing or null disks leave the list empty, while any other kind than a list is an error. Tags
  // and their items below follow the same rule.
  if (auto disks = v.FindMember("disks"); disks != v.MemberEnd() && !disks->value.IsNull()) {
    if (!disks->value.IsArray()) return base::InvalidArgument("instance: disks is not a list");
    for (const auto& d : disks->value.GetArray()) {
      if (!d.IsObject()) return base::InvalidArgument("instance: a disk is not an object");
      UNICORV_RETURN_IF_ERROR(CheckTextMembers(d, {"deviceName"}, "instance disk"));
      in.DiskDeviceNames.push_back(Str(d, "deviceName"));
    }
  }
  if (auto tags = v.FindMember("tags"); tags != v.MemberEnd() && !tags->value.IsNull()) {
    if (!tags->value.IsObject()) return base::InvalidArgument("instance: tags is not an object");
    if (auto items = tags->value.FindMember("items"); items != tags->value.MemberEnd() && !items->value.IsNull()) {
      if (!items->value.IsArray()) return base::InvalidArgument("instance: tags items is not a list");
      for (const auto& t : items->value.GetArray()) {
        if (!t.IsString()) return base::InvalidArgument("instance: a tag is not text");
        in.Tags.push_back(t.GetString());
      }
    }
  }
  // A deep copy with its own allocator, so the record stays valid after the response it was read
  // from is gone. NodeAddresses reads the network interfaces from it later.
  auto raw = std::make_shared<rapidjson::Document>();
  raw->CopyFrom(v, raw->GetAllocator());
  in.raw = std::move(raw);
  return in;
}

// The project is appended straight to Base(). New later runs ProjectIDInURL on the result, so the
// URL has to contain a "projects" segment followed by the project.
std::string GceNetworkURL(const GCECloud::Api& api, const std::string& project, const std::string& network) {
  return api.Base() + project + "/global/networks/" + Seg(network);
}

// Subnetworks belong to a region while networks are global, which is why this path needs the
// region and the one above does not.
std::string GceSubnetworkURL(const GCECloud::Api& api, const std::string& project, const std::string& region,
                             const std::string& subnetwork) {
  return api.Base() + project + "/regions/" + Seg(region) + "/subnetworks/" + Seg(subnetwork);
}

// The network of the instance's first interface: "projects/<number>/networks/<name>".
base::Result<std::string> GetNetworkNameViaMetadata(GCECloud::Api& api) {
  UNICORV_ASSIGN_OR_RETURN(auto net_path, api.Metadata("instance/network-interfaces/0/network"));
  auto parts = Split(net_path, '/');
  // "projects/123/networks/default" splits into four parts with the name at index 3. Another count
  // is an error, which also keeps the index below in range.
  if (parts.size() != 4) return base::InvalidArgument(fmt::format("unexpected response: {}", net_path));
  return parts[3];
}

// The project's zones in `region`, in listing order (the first page).
base::Result<std::vector<std::string>> GetZonesForRegion(GCECloud::Api& api, const std::string& project,
                                                         const std::string& region) {
  // Counted as the region's zone listing, though the request names no region.
  const MetricContext ctx("zones_list", region, kNotApplicable);
  // Sent unmeasured because ctx already records the outcome of this request, failures included.
  auto zones = api.Unmeasured("GET", api.Base() + project + "/zones", "");
  (void)ctx.Observe(zones.status());
  if (!zones.ok()) return base::Unavailable(fmt::format("unexpected response listing zones: {}", zones.status().message()));
  // A listing of another shape fails whole: read as empty, the provider
  // would manage no zone at all and find no instance.
  auto bad = [](std::string_view what) {
    return base::DataLoss(fmt::format("unexpected response listing zones: {}", what));
  };
  std::vector<std::string> out;
  auto items = zones->FindMember("items");
  // Missing or null items is a valid answer that lists no zones, unlike items of the wrong kind.
  if (items == zones->MemberEnd() || items->value.IsNull()) return out;
  if (!items->value.IsArray()) return bad("items is not a list");
  for (const auto& z : items->value.GetArray()) {
    if (!z.IsObject()) return bad("a zone is not an object");
    if (auto st = CheckTextMembers(z, {"name", "region"}, "zone"); !st.ok()) return bad(st.message());
    // A zone's region is a link, so its last segment is compared: ".../regions/us-central1"
    // matches "us-central1".
    if (LastComponent(Str(z, "region")) == region) out.push_back(Str(z, "name"));
  }
  return out;
}

}  // namespace

// Needs two metadata reads, because the zone path carries the project's number and not its ID. For
// "projects/123/zones/us-central1-b" the second half of the pair is "us-central1-b" and the first
// comes from project/project-id.
base::Result<std::pair<std::string, std::string>> GCECloud::GetProjectAndZone() {
  UNICORV_ASSIGN_OR_RETURN(auto zone_path, api_->Metadata("instance/zone"));
  // projects/<number>/zones/<zone>
  auto parts = Split(zone_path, '/');
  if (parts.size() != 4) return base::InvalidArgument(fmt::format("unexpected response: {}", zone_path));
  UNICORV_ASSIGN_OR_RETURN(auto project, api_->Metadata("project/project-id"));
  return std::pair{std::move(project), parts[3]};
}

// The order of steps matters: metadata supplies the defaults, the config overrides them, the token
// is awaited, and then zones may be listed through the API. A null config leaves every default in
// place. If a step fails, the unique_ptr destroys the half-built provider and the caller gets the
// error.
base::Result<std::unique_ptr<GCECloud>> GCECloud::New(const Config* config, Settings settings) {
  Config empty;
  const Config& c = config ? *config : empty;
  std::unique_ptr<GCECloud> g(new GCECloud());
  g->settings_ = settings;
  g->api_ = std::make_unique<Api>(c, settings);
  g->manager_ = NewServiceManager(g.get());
  Api& api = *g->api_;
  // The local instance's project, zone and network.
  UNICORV_ASSIGN_OR_RETURN(auto project_zone, g->GetProjectAndZone());
  std::tie(g->project_, g->local_zone_) = std::move(project_zone);
  // The region follows from the local instance's zone; no config setting handled here changes it.
  UNICORV_ASSIGN_OR_RETURN(g->region_, GetGCERegion(g->local_zone_));
  UNICORV_ASSIGN_OR_RETURN(auto network, GetNetworkNameViaMetadata(api));
  g->network_url_ = GceNetworkURL(api, g->project_, network);
  // By default the provider manages the local instance's zone and no other.
  g->zones_ = {g->local_zone_};
  if (config) {
    base::LogInfo("Using GCE provider config {}", Redacted(c));
    // This override has to precede the network settings below, since they put g->project_ into the
    // URL of a bare name.
    if (!c.project_id.empty()) g->project_ = c.project_id;
    // A bare network or subnetwork name lies in the cluster's project: the
    // file's, else the instance's (an empty project would name no network).
    if (!c.network_name.empty()) {
      g->network_url_ =
          c.network_name.find('/') != std::string::npos ? c.network_name : GceNetworkURL(api, g->project_, c.network_name);
    }
    // A value with a slash is taken as a complete URL and used unchanged. A bare name such as
    // "sub1" is expanded with the project and region.
    if (!c.subnetwork_name.empty()) {
      g->subnetwork_url_ = c.subnetwork_name.find('/') != std::string::npos
                               ? c.subnetwork_name
                               : GceSubnetworkURL(api, g->project_, g->region_, c.subnetwork_name);
    }
    if (!c.token_url.empty()) {
      // Checked before SetAltToken, so a plain http address fails construction instead of carrying
      // the token exchange unencrypted. The comparison is case sensitive.
      if (!c.token_url.starts_with("https://")) {
        return base::InvalidArgument(fmt::format("token-url {} is not an https URL", base::strings::Quote(c.token_url)));
      }
      api.SetAltToken(c.token_url, c.token_body);
    }
    g->node_tags_ = c.node_tags;
    g->node_prefix_ = c.node_instance_prefix;
    // An empty list marks that the region's zones still have to be listed, which happens further
    // down once a token is available.
    if (c.multizone) g->zones_.clear();
  }
  base::LogInfo("Using existing Token Source {}", api.DescribeTokenSource());
  // The zone listing below is an API request, so construction holds here until a token can be had
  // and fails if none can.
  UNICORV_RETURN_IF_ERROR(api.WaitForToken());
  base::Status err;
  g->network_project_ = ProjectIDInURL(g->network_url_, &err);
  UNICORV_RETURN_IF_ERROR(err);
  // True when the network belongs to another project than the cluster's: a network in "host" and a
  // cluster in "svc" set it, the same project on both sides clears it.
  g->on_xpn_ = g->network_project_ != g->project_;
  // Reached with an empty list when the config asks for multizone. The listing uses the final
  // project_, so it has to follow the config block.
  if (g->zones_.empty()) {
    UNICORV_ASSIGN_OR_RETURN(g->zones_, GetZonesForRegion(api, g->project_, g->region_));
  }
  if (g->zones_.size() != 1) base::LogInfo("managing multiple zones: [{}]", fmt::join(g->zones_, " "));
  return g;
}

GCECloud::~GCECloud() = default;

// Name servers pass through untouched. Search domains that IsScrubbedSearch matches are dropped
// and the rest keep their order.
std::pair<std::vector<std::string>, std::vector<std::string>> GCECloud::ScrubDNS(
    const std::vector<std::string>& nameservers, const std::vector<std::string>& searches) {
  std::vector<std::string> kept;
  std::copy_if(searches.begin(), searches.end(), std::back_inserter(kept),
               [](const std::string& s) { return !IsScrubbedSearch(s); });
  return {nameservers, kept};
}

// ---- instances

namespace {

// The local instance's name: its host name up to the first ".".
base::Result<std::string> GetInstanceIDViaMetadata(GCECloud::Api& api) {
  UNICORV_ASSIGN_OR_RETURN(auto host, api.Metadata("instance/hostname"));
  return CanonicalizeInstanceName(host);
}

}  // namespace

// A failed metadata read counts as "not the local instance" rather than as an error, so callers go
// on to the compute API. Both names are cut at the first dot, so "node-1.c.p.internal" matches
// "node-1".
base::Result<bool> GCECloud::IsCurrentInstance(const std::string& name) {
  auto id = GetInstanceIDViaMetadata(*api_);
  if (!id.ok()) {
    base::LogError("Failed to fetch instanceID via Metadata: {}", id.status().message());
    return false;
  }
  return *id == CanonicalizeInstanceName(name);
}

// The project is a parameter because a provider ID may name another one than project_. A failed
// request's status is returned unchanged, since GetInstanceByName looks for HTTP code 404 in it.
base::Result<Instance> GCECloud::GetInstanceInZone(const std::string& project, const std::string& zone,
                                                   const std::string& name) {
  std::string n = CanonicalizeInstanceName(name);
  auto got = api_->Get(api_->Base() + Seg(project) + "/zones/" + Seg(zone) + "/instances/" + Seg(n));
  if (!got.ok()) {
    base::LogError("getInstanceFromProjectInZoneByName: failed to get instance {}; err: {}", n, got.status().message());
    return got.status();
  }
  return FromRecord(*got, zone);
}

// Tries the managed zones in order and returns the first hit. With no zones at all the answer is
// InstanceNotFound.
base::Result<Instance> GCECloud::GetInstanceByName(const std::string& name) {
  for (const auto& zone : zones_) {
    auto in = GetInstanceInZone(project_, zone, name);
    if (in.ok()) return in;
    // Only a 404 moves on to the next zone. After any other failure the instance could still be in
    // this zone, so reporting it as not found would be wrong.
    if (!IsHttpCode(in.status(), 404)) return in.status();
  }
  return InstanceNotFound();
}

// Walks zone listings instead of sending one request per name. The result is all or nothing, in
// the order of names, and a name given twice appears twice.
base::Result<std::vector<Instance>> GCECloud::GetInstancesByNames(const std::vector<std::string>& names) {
  std::vector<std::string> wanted;
  std::string filter = node_prefix_;
  for (const auto& n : names) {
    wanted.push_back(CanonicalizeInstanceName(n));
    // One name outside the prefix drops the filter for the whole call, because a filtered listing
    // would leave that instance out. Clearing the filter also limits the warning to one per call.
    if (!wanted.back().starts_with(node_prefix_) && !filter.empty()) {
      base::LogWarning("instance '{}' does not conform to prefix '{}', removing filter", wanted.back(), node_prefix_);
      filter.clear();
    }
  }
  std::map<std::string, Instance> found;
  std::set<std::string> want_set(wanted.begin(), wanted.end());
  for (const auto& zone : zones_) {
    // Compared with the set and not with wanted, which may hold duplicates: for names a, a, b the
    // walk can stop after two instances.
    if (found.size() == want_set.size()) break;
    std::string token, query;
    // A prefix of "kube-node" asks the server for "name eq kube-node.*", escaped for the query
    // string.
    if (!filter.empty()) query = "filter=" + base::strings::QueryEscape("name eq " + filter + ".*");
    int pages = 0;
    do {
      // The name walk is outside the call metrics.
      std::string q = query;
      // q starts from query again on every page, so a new page token replaces the last one instead
      // of piling up behind it.
      if (!token.empty()) q += (q.empty() ? "" : "&") + std::string("pageToken=") + base::strings::QueryEscape(token);
      const std::string url = api_->Base() + project_ + "/zones/" + Seg(zone) + "/instances";
      UNICORV_ASSIGN_OR_RETURN(auto page, api_->Unmeasured("GET", q.empty() ? url : url + "?" + q, ""));
      ++pages;
      token = Str(page, "nextPageToken");
      if (page.HasMember("items") && page["items"].IsArray()) {
        for (const auto& item : page["items"].GetArray()) {
          std::string n = Str(item, "name");
          // Records nobody asked for are skipped before parsing, so a malformed one among them
          // cannot fail the call. If two zones hold the same name, the zone listed first wins.
          if (want_set.contains(n) && !found.contains(n)) {
            UNICORV_ASSIGN_OR_RETURN(auto in, FromRecord(item, zone));
            found.emplace(n, std::move(in));
          }
        }
      }
    } while (!token.empty() && pages < kMaxPages);
    // A token left over means the page limit ended the walk. Names not seen by then, in this zone
    // or a later one, fail as not found below.
    if (!token.empty()) {
      base::LogError("getInstancesByNames exceeded maxPages={} for Instances.List: truncating.", kMaxPages);
    }
  }
  std::vector<Instance> out;
  for (const auto& n : wanted) {
    auto it = found.find(n);
    if (it == found.end()) {
      base::LogError("Failed to retrieve instance: {}", base::strings::Quote(n));
      return InstanceNotFound();
    }
    out.push_back(it->second);
  }
  return out;
}

// Each host contributes its longest matching tag, and the set removes repeats and sorts:
// "node-a-1" and "node-a-2", both tagged "node-a", give one entry. A single host without a
// matching tag fails the whole call.
base::Result<std::vector<std::string>> GCECloud::ComputeHostTags(const std::vector<Instance>& hosts) {
  std::set<std::string> tags;
  for (const auto& h : hosts) {
    auto tag = HostTag(h.Name, h.Tags);
    if (!tag) {
      return base::NotFound(fmt::format("Could not find any tag that is a prefix of instance name for instance {}",
                                        h.Name));
    }
    tags.insert(*tag);
  }
  // Reached with an empty set only when hosts was empty, since every host either adds a tag or
  // returns above.
  if (tags.empty()) return base::NotFound("No instances found");
  return std::vector<std::string>(tags.begin(), tags.end());
}

// Configured tags win and need neither lock nor lookup. Otherwise the tags are computed from the
// instances and kept for the last set of names; order and duplicates in names do not affect the
// cache hit.
base::Result<std::vector<std::string>> GCECloud::GetNodeTags(const std::vector<std::string>& names) {
  if (!node_tags_.empty()) return node_tags_;
  // Held across the API calls below, so concurrent callers with the same names wait and then reuse
  // one result.
  base::MutexLock l(tag_mu_);
  std::set<std::string> set(names.begin(), names.end());
  if (tags_computed_ && set == last_node_names_) return last_node_tags_;
  // Before the first computation an empty list is answered with no tags, because ComputeHostTags
  // would return NotFound for it.
  if (names.empty() && !tags_computed_) return std::vector<std::string>{};
  UNICORV_ASSIGN_OR_RETURN(auto hosts, GetInstancesByNames(names));
  UNICORV_ASSIGN_OR_RETURN(auto tags, ComputeHostTags(hosts));
  // Names and tags are stored together, after both steps have succeeded. A failure leaves the
  // earlier pair intact and still usable.
  last_node_names_ = set;
  last_node_tags_ = tags;
  tags_computed_ = true;
  return tags;
}

base::Result<std::set<std::string>> GCECloud::GetAllZones() {
  // A single managed zone is returned without a request, whether or not it holds instances. With
  // several, a zone counts only if its listing has an entry.
  if (zones_.size() == 1) return std::set<std::string>{zones_[0]};
  std::set<std::string> out;
  for (const auto& zone : zones_) {
    // One page per zone is enough, as the contents do not matter, only whether there are any. The
    // fields parameter limits the answer to names to keep it small.
    UNICORV_ASSIGN_OR_RETURN(auto page, api_->ListPage(api_->Base() + project_ + "/zones/" + Seg(zone) + "/instances",
                                                       "fields=" + base::strings::QueryEscape("items(name)"), ""));
    // A listing of another shape fails the call rather than pass for a
    // zone without instances.
    auto items = page.FindMember("items");
    if (items == page.MemberEnd() || items->value.IsNull()) continue;
    if (!items->value.IsArray()) {
      return base::DataLoss(fmt::format("listing the instances of zone {}: items is not a list", zone));
    }
    if (!items->value.Empty()) out.insert(zone);
  }
  return out;
}

// Needs two reads: the first finds which zone the node is in, the second fetches the beta record
// at that exact path.
base::Result<std::vector<std::string>> GCECloud::AliasRanges(const NodeName& node) {
  UNICORV_ASSIGN_OR_RETURN(auto in, GetInstanceByName(node));
  // Alias ranges are a field of the beta API's instance record.
  UNICORV_ASSIGN_OR_RETURN(
      auto raw, api_->Unmeasured("GET", api_->BetaBase() + project_ + "/zones/" + Seg(in.Zone) + "/instances/" + Seg(in.Name), ""));
  // The first range becomes the node's pod range: a member of another kind
  // fails the record rather than handing on an empty or partial list.
  std::vector<std::string> out;
  if (!raw.IsObject()) return base::InvalidArgument("instance: the record is not an object");
  auto nics = raw.FindMember("networkInterfaces");
  // No interfaces means no alias ranges and is a success. The same goes for an interface without
  // aliasIpRanges, which is passed over.
  if (nics == raw.MemberEnd() || nics->value.IsNull()) return out;
  if (!nics->value.IsArray()) return base::InvalidArgument("instance: networkInterfaces is not a list");
  for (const auto& nic : nics->value.GetArray()) {
    if (!nic.IsObject()) return base::InvalidArgument("instance: a network interface is not an object");
    auto ranges = nic.FindMember("aliasIpRanges");
    if (ranges == nic.MemberEnd() || ranges->value.IsNull()) continue;
    if (!ranges->value.IsArray()) {
      return base::InvalidArgument("instance network interface: aliasIpRanges is not a list");
    }
    for (const auto& r : ranges->value.GetArray()) {
      if (!r.IsObject()) return base::InvalidArgument("instance: an alias range is not an object");
      UNICORV_RETURN_IF_ERROR(CheckTextMembers(r, {"ipCidrRange"}, "instance alias range"));
      // Ranges of all interfaces go into one flat list in record order, so the first interface
      // that has ranges supplies the front entry.
      out.push_back(Str(r, "ipCidrRange"));
    }
  }
  return out;
}

namespace {

// The first interface's internal address, then one external address per
// access configuration.
base::Result<std::vector<api::NodeAddress>> AddressesOf(const rapidjson::Value& raw, const std::string& what) {
  // The Empty test keeps the [0] below in range. A record without interfaces is NotFound here, so
  // callers do not mistake it for a node with an empty address list.
  if (!raw.HasMember("networkInterfaces") || !raw["networkInterfaces"].IsArray() ||
      raw["networkInterfaces"].Empty()) {
    return base::NotFound(fmt::format("could not find network interfaces for {}", what));
  }
  // An address of another kind than text fails the record, never read as
  // an empty address.
  const auto& nic = raw["networkInterfaces"][0];
  if (!nic.IsObject()) return base::InvalidArgument("instance: a network interface is not an object");
  UNICORV_RETURN_IF_ERROR(CheckTextMembers(nic, {"networkIP"}, "instance network interface"));
  std::vector<api::NodeAddress> out{{"InternalIP", Str(nic, "networkIP")}};
  if (auto acs = nic.FindMember("accessConfigs"); acs != nic.MemberEnd() && !acs->value.IsNull()) {
    if (!acs->value.IsArray()) return base::InvalidArgument("instance network interface: accessConfigs is not a list");
    for (const auto& ac : acs->value.GetArray()) {
      if (!ac.IsObject()) return base::InvalidArgument("instance: an access configuration is not an object");
      UNICORV_RETURN_IF_ERROR(CheckTextMembers(ac, {"natIP"}, "instance access configuration"));
      out.push_back({"ExternalIP", Str(ac, "natIP")});
    }
  }
  return out;
}

}  // namespace

// For the local instance a failed address read ends the call as Unavailable. There is no fallback
// to the API here, unlike in ExternalID, InstanceID and InstanceType.
base::Result<std::vector<api::NodeAddress>> GCECloud::NodeAddresses(const NodeName& node) {
  // The local instance from the metadata service; any other node from its
  // own instance record, never the local instance's answer.
  UNICORV_ASSIGN_OR_RETURN(bool local, IsCurrentInstance(node));
  if (local) {
    auto internal = api_->Metadata("instance/network-interfaces/0/ip");
    if (!internal.ok()) return base::Unavailable(fmt::format("couldn't get internal IP: {}", internal.status().message()));
    auto external = api_->Metadata("instance/network-interfaces/0/access-configs/0/external-ip");
    if (!external.ok()) return base::Unavailable(fmt::format("couldn't get external IP: {}", external.status().message()));
    return std::vector<api::NodeAddress>{{"InternalIP", *internal}, {"ExternalIP", *external}};
  }
  UNICORV_ASSIGN_OR_RETURN(auto in, GetInstanceByName(node));
  // raw is the full record that FromRecord kept, so the interfaces need no second request.
  return AddressesOf(*in.raw, fmt::format("node {}", base::strings::Quote(node)));
}

// Project and zone come from the provider ID, so a node outside project_ and zones_ can be
// answered too. The metadata service is not consulted, even for the local instance.
base::Result<std::vector<api::NodeAddress>> GCECloud::NodeAddressesByProviderID(const std::string& provider_id) {
  UNICORV_ASSIGN_OR_RETURN(auto parts, SplitProviderID(provider_id));
  // A plain read, outside the call metrics.
  auto got = api_->Unmeasured("GET", api_->Base() + Seg(parts[0]) + "/zones/" + Seg(parts[1]) + "/instances/" +
                                         Seg(CanonicalizeInstanceName(parts[2])), "");
  if (!got.ok()) {
    // The status code is carried over and only the message is extended, so callers can still tell
    // one kind of failure from another.
    return base::Status(got.status().code(), fmt::format("error while querying for providerID {}: {}", base::strings::Quote(provider_id),
                                                         got.status().message()));
  }
  return AddressesOf(*got, fmt::format("providerID {}", base::strings::Quote(provider_id)));
}

base::Result<std::string> GCECloud::ExternalID(const NodeName& node) {
  UNICORV_ASSIGN_OR_RETURN(bool local, IsCurrentInstance(node));
  if (local) {
    // A failed metadata read is not reported: control drops through to the instance record, whose
    // numeric ID is returned as decimal text.
    if (auto id = api_->Metadata("instance/id"); id.ok()) return *id;
  }
  UNICORV_ASSIGN_OR_RETURN(auto in, GetInstanceByName(node));
  return std::to_string(in.ID);
}

// Builds "project/zone/name", for example "p/us-central1-b/node-1". If the metadata reads fail for
// the local instance, the API lookup below answers instead.
base::Result<std::string> GCECloud::InstanceID(const NodeName& node) {
  UNICORV_ASSIGN_OR_RETURN(bool local, IsCurrentInstance(node));
  if (local) {
    auto project_zone = GetProjectAndZone();
    if (project_zone.ok()) {
      return project_zone->first + "/" + project_zone->second + "/" + CanonicalizeInstanceName(node);
    }
  }
  UNICORV_ASSIGN_OR_RETURN(auto in, GetInstanceByName(node));
  return project_ + "/" + in.Zone + "/" + in.Name;
}

base::Result<std::string> GCECloud::InstanceType(const NodeName& node) {
  UNICORV_ASSIGN_OR_RETURN(bool local, IsCurrentInstance(node));
  if (local) {
    // A bad metadata answer falls back to the API.
    if (auto t = api_->Metadata("instance/machine-type"); !t.ok()) {
      base::LogError("couldn't get machine type: {}", t.status().message());
    } else if (auto parts = Split(*t, '/'); parts.size() != 4) {
      base::LogError("unexpected response for machine type: {}", *t);
    } else {
      return parts[3];
    }
  }
  UNICORV_ASSIGN_OR_RETURN(auto in, GetInstanceByName(node));
  return in.Type;
}

// Looks only in the project and zone named by the provider ID, without searching the managed
// zones.
base::Result<std::string> GCECloud::InstanceTypeByProviderID(const std::string& provider_id) {
  UNICORV_ASSIGN_OR_RETURN(auto parts, SplitProviderID(provider_id));
  UNICORV_ASSIGN_OR_RETURN(auto in, GetInstanceInZone(parts[0], parts[1], parts[2]));
  return in.Type;
}

// A read, change, write loop. Each round reads the project afresh, so a retry after a failed write
// works on the current metadata instead of an outdated copy. Failures inside the loop are logged
// and retried, and the caller sees DeadlineExceeded once 30 seconds have passed.
base::Status GCECloud::AddSSHKeyToAllInstances(const std::string& user, const std::string& key_data) {
  auto trim = [](std::string s) {
    // Text made only of white space is handled as well: the first erase clears it, and npos + 1
    // wraps to 0 for the second.
    s.erase(0, s.find_first_not_of(" \t\r\n"));
    s.erase(s.find_last_not_of(" \t\r\n") + 1);
    return s;
  };
  // For user "core" and key "ssh-rsa AAAA" the entry is "core:ssh-rsa AAAA core@core". The key is
  // trimmed because a trailing newline from a key file would split the entry in two.
  std::string line = fmt::format("{}:{} {}@{}", user, trim(key_data), user, user);
  auto start = api_->clock()->Now();
  while (api_->clock()->Since(start) < 30s) {
    // The wait comes before the first attempt too, so even a call that succeeds at once takes at
    // least two seconds. Placed here, it also spaces out the rounds that end in continue.
    api_->clock()->Sleep(2s);
    // The project's read is outside the call metrics; its write is counted.
    auto project = api_->Unmeasured("GET", api_->Base() + project_, "");
    if (!project.ok()) {
      base::LogError("Could not get project: {}", project.status().message());
      continue;
    }
    Json& p = *project;
    auto& alloc = p.GetAllocator();
    if (!p.IsObject()) {
      base::LogError("Could not get project: the answer is not a project record");
      continue;
    }
    if (!p.HasMember("commonInstanceMetadata")) p.AddMember("commonInstanceMetadata", rapidjson::Value(rapidjson::kObjectType), alloc);
    // Taken after the AddMember above, because adding a member can move an object's storage and
    // leave earlier references dangling.
    auto& md = p["commonInstanceMetadata"];
    if (md.IsObject() && !md.HasMember("items")) md.AddMember("items", rapidjson::Value(rapidjson::kArrayType), alloc);
    // A record of another shape is not written back over what it holds.
    if (!md.IsObject() || !md["items"].IsArray()) {
      base::LogError("Could not get project: its common instance metadata is not a list of items");
      continue;
    }
    bool found = false;
    // The first item with the key "sshKeys" is the one extended. Its entries are separated by
    // newlines, so the new line is appended to the existing value.
    for (auto& item : md["items"].GetArray()) {
      if (!item.IsObject() || Str(item, "key") != "sshKeys") continue;
      std::string value = Str(item, "value");
      // Finding the entry already there ends the call with success and without a write, so
      // repeated calls do not add duplicates.
      if (value.find(line) != std::string::npos) {
        base::LogInfo("SSHKey already in project metadata");
        return base::OkStatus();
      }
      // An item written without a value holds none yet.
      rapidjson::Value joined((value + "\n" + line).c_str(), alloc);
      // RapidJSON's operator[] needs the member to exist, hence the two cases. Assignment and
      // AddMember both move joined, which is null afterwards.
      if (item.HasMember("value")) {
        item["value"] = joined;
      } else {
        item.AddMember("value", joined, alloc);
      }
      found = true;
      break;
    }
    if (!found) {
      base::LogInfo("Failed to find sshKeys metadata, creating a new item");
      rapidjson::Value item(rapidjson::kObjectType);
      item.AddMember("key", "sshKeys", alloc);
      // line is copied into the document's allocator, while the literal "sshKeys" can be
      // referenced because it lives as long as the program.
      item.AddMember("value", rapidjson::Value(line.c_str(), alloc), alloc);
      md["items"].PushBack(item, alloc);
    }
    // The whole metadata object goes back, with the other items and members it was read with. That
    // includes the fingerprint, by which the compute API refuses a write based on outdated
    // metadata.
    auto st = api_->Change("POST", api_->Base() + project_ + "/setCommonInstanceMetadata", ToText(md),
                           api_->Base() + project_ + "/global");
    if (!st.ok()) {
      base::LogError("Could not Set Metadata: {}", st.message());
      continue;
    }
    base::LogInfo("Successfully added sshKey to project metadata");
    return base::OkStatus();
  }
  return base::DeadlineExceeded("timed out waiting for the condition");
}

// ---- routes

namespace {
// Keeps at most 26 characters; a shorter cluster name is used whole. CreateRoute and ListRoutes
// have to share this rule, or the listing would miss the routes that were created.
std::string RoutePrefix(const std::string& cluster) { return cluster.substr(0, std::min<size_t>(cluster.size(), 26)); }
}  // namespace

// The server filters by name, and each route is checked again here for network, description and
// prefix. Routes that fail a check are passed over without an error.
base::Result<std::vector<Route>> GCECloud::ListRoutes(const std::string& cluster) {
  std::string prefix = RoutePrefix(cluster);
  std::vector<Route> out;
  std::string token;
  int pages = 0;
  // The hyphen belongs to the filter: cluster "prod" asks for "name eq prod-.*", matching the
  // names CreateRoute builds.
  std::string query = "filter=" + base::strings::QueryEscape("name eq " + prefix + "-.*");
  do {
    auto page = api_->ListPage(api_->Base() + project_ + "/global/routes", query, token);
    if (!page.ok()) {
      base::LogError("Error getting routes from GCE: {}", page.status().message());
      return page.status();
    }
    ++pages;
    token = Str(*page, "nextPageToken");
    // A page of another shape fails the listing: a route read with an
    // empty range or target would look stale to the route controller, which
    // deletes it.
    auto items = page->FindMember("items");
    // In a do-while loop, continue jumps to the condition. The token is already set by then, so a
    // page without items does not end the walk while more pages follow.
    if (items == page->MemberEnd() || items->value.IsNull()) continue;
    if (!items->value.IsArray()) return base::DataLoss("listing routes: items is not a list");
    for (const auto& r : items->value.GetArray()) {
      if (!r.IsObject()) return base::DataLoss("listing routes: a route is not an object");
      UNICORV_RETURN_IF_ERROR(CheckTextMembers(r, {"name", "network", "description", "nextHopInstance", "destRange"}, "route"));
      // The network is compared as a complete URL, so it has to be written exactly as network_url_
      // is.
      if (Str(r, "network") != network_url_ || Str(r, "description") != kNodeRouteDescription ||
          !Str(r, "name").starts_with(prefix)) {
        continue;
      }
      // The next hop is a link, and its last segment is the node name: ".../instances/node-1"
      // gives "node-1".
      out.push_back({Str(r, "name"), LastComponent(Str(r, "nextHopInstance")), Str(r, "destRange"), false});
    }
  } while (!token.empty() && pages < kMaxPages);
  // Reaching the page limit is logged, and the routes gathered so far are returned as a success.
  if (!token.empty()) base::LogError("ListRoutes exceeded maxPages={} for Routes.List; truncating.", kMaxPages);
  return out;
}

// The name is the cluster prefix, a hyphen and the hint: "prod" and "abc" give "prod-abc". The
// target is looked up first because the next hop path needs its zone, so an unknown node fails
// before anything is created.
base::Status GCECloud::CreateRoute(const std::string& cluster, const std::string& name_hint, const Route& route) {
  std::string name = RoutePrefix(cluster) + "-" + name_hint;
  UNICORV_ASSIGN_OR_RETURN(auto in, GetInstanceByName(route.TargetNode));
  Json r(rapidjson::kObjectType);
  auto& a = r.GetAllocator();
  r.AddMember("name", rapidjson::Value(name.c_str(), a), a);
  r.AddMember("destRange", rapidjson::Value(route.DestinationCIDR.c_str(), a), a);
  r.AddMember("nextHopInstance", rapidjson::Value(fmt::format("zones/{}/instances/{}", in.Zone, in.Name).c_str(), a), a);
  // This URL and the description below are what ListRoutes matches on. Changing either here alone
  // would hide new routes from the listing.
  r.AddMember("network", rapidjson::Value(network_url_.c_str(), a), a);
  r.AddMember("priority", 1000, a);
  r.AddMember("description", kNodeRouteDescription, a);
  auto st = api_->Change("POST", api_->Base() + project_ + "/global/routes", ToText(r),
                         api_->Base() + project_ + "/global");
  // A conflict means the name is taken and counts as success, which makes a repeated call
  // harmless. The existing route is not compared with the requested one.
  if (IsHttpCode(st, 409)) {
    base::LogInfo("Route {} already exists.", name);
    return base::OkStatus();
  }
  return st;
}

// The cluster argument is unused: route.Name is the full name as ListRoutes returns it, prefix
// included.
base::Status GCECloud::DeleteRoute(const std::string&, const Route& route) {
  return api_->Change("DELETE", api_->Base() + project_ + "/global/routes/" + Seg(route.Name), "",
                      api_->Base() + project_ + "/global");
}

// ---- clusters

base::Result<std::vector<std::string>> GCECloud::ListClusters() {
  std::vector<std::string> out;
  // Names are appended zone by zone in the order of zones_. An error in one zone fails the call
  // and discards the names collected so far.
  for (const auto& zone : zones_) {
    UNICORV_ASSIGN_OR_RETURN(auto names, ListClustersInZone(zone));
    out.insert(out.end(), names.begin(), names.end());
  }
  return out;
}

base::Result<std::vector<std::string>> GCECloud::ListClustersInZone(const std::string& zone) {
  UNICORV_ASSIGN_OR_RETURN(auto doc, api_->ContainerGet("/v1/projects/" + project_ + "/zones/" + Seg(zone) + "/clusters"));
  // An answer of another shape fails the listing whole, never read as a
  // zone without clusters or a cluster without a name.
  auto bad = [&zone](std::string_view what) {
    return base::DataLoss(fmt::format("listing the clusters of zone {}: {}", zone, what));
  };
  std::vector<std::string> names;
  auto clusters = doc.FindMember("clusters");
  // A missing or null list is a zone without clusters, not an error.
  if (clusters == doc.MemberEnd() || clusters->value.IsNull()) return names;
  if (!clusters->value.IsArray()) return bad("clusters is not a list");
  for (const auto& c : clusters->value.GetArray()) {
    if (!c.IsObject()) return bad("a cluster is not an object");
    if (auto st = CheckTextMembers(c, {"name"}, "cluster"); !st.ok()) return bad(st.message());
    names.push_back(Str(c, "name"));
  }
  return names;
}

// Derived from the name alone, without a request: "prod" gives "cvz-prod-master.internal".
base::Result<std::string> GCECloud::Master(const std::string& cluster) {
  return "cvz-" + cluster + "-master.internal";
}

// ---- cluster ID

void GCECloud::SetClusterIDStore(std::unique_ptr<ClusterIDStore> store) {
  base::MutexLock l(id_mu_);
  id_store_ = std::move(store);
  // Both IDs came from the store being replaced. Dropping them makes the next call load from the
  // new one.
  cluster_id_.reset();
  provider_id_.reset();
}

void GCECloud::Initialize(controller::ControllerClientBuilder* builder) {
  SetClusterIDStore(NewClusterIDStore(builder));
}

// Prefers provider-uid and falls back to uid when the map has none. With uid "f1" and provider-uid
// "c1" the result is "c1", and FederationID returns "f1".
base::Result<std::string> GCECloud::ClusterID() {
  base::MutexLock l(id_mu_);
  UNICORV_RETURN_IF_ERROR(LoadClusterID());
  if (!cluster_id_) return base::NotFound("Could not retrieve cluster id");
  return provider_id_ ? *provider_id_ : *cluster_id_;
}

base::Result<std::optional<std::string>> GCECloud::FederationID() {
  base::MutexLock l(id_mu_);
  UNICORV_RETURN_IF_ERROR(LoadClusterID());
  if (!cluster_id_) return base::NotFound("Could not retrieve cluster id");
  // An empty optional means the cluster is not federated: the two values agree, or there is no
  // separate provider value. NotFound is kept for the case without any uid.
  if (!provider_id_ || *provider_id_ == *cluster_id_) return std::optional<std::string>();
  return std::optional<std::string>(*cluster_id_);
}

// The caller holds id_mu_, since this reads and writes both IDs. OK does not promise that
// cluster_id_ is set: a map without "uid" leaves it empty, and callers check for that.
base::Status GCECloud::LoadClusterID() {
  if (!id_store_) return base::FailedPrecondition("GCECloud.ClusterID is not ready. Call Initialize() before using.");
  auto take = [this](const std::map<std::string, std::string>& data) REQUIRES(id_mu_) {
    // A key the map lacks leaves the value held before.
    if (auto it = data.find("uid"); it != data.end()) cluster_id_ = it->second;
    if (auto it = data.find("provider-uid"); it != data.end()) provider_id_ = it->second;
  };
  // Once an ID is known, later calls use the store's cached copy and do not send a read. Until
  // then each call asks the store directly.
  if (cluster_id_) {
    // Known: only the watched copy can change it; a deleted map changes nothing.
    if (auto seen = id_store_->Cached()) take(*seen);
    return base::OkStatus();
  }
  UNICORV_ASSIGN_OR_RETURN(auto data, id_store_->Get());
  // An error from Get has already returned, so an empty result means the map does not exist and
  // may be created.
  if (!data) {
    UNICORV_ASSIGN_OR_RETURN(std::string id, MakeUID());
    UNICORV_V(4)("Creating clusteriD: {}", id);
    // Both keys start with the same value, which FederationID reads as not federated.
    data = std::map<std::string, std::string>{{"uid", id}, {"provider-uid", id}};
    if (auto st = id_store_->Create(*data); !st.ok()) {
      base::LogError("GCE cloud provider failed to create corv-system/ingress-uid config map to store cluster id: {}",
                     st.message());
      // Neither member has been set at this point, so the next call starts again with Get and
      // finds the map if someone else has created it meanwhile.
      return st;
    }
    UNICORV_V(2)("Created a config map containing clusteriD: {}", id);
  }
  take(*data);
  return base::OkStatus();
}

void Register() {
  static std::once_flag once;
  // Repeated or concurrent calls register the provider once.
  std::call_once(once, [] {
    // The metrics are served from start-up, before any call is counted.
    (void)Metrics();
    RegisterCloudProvider(kProviderName, [](std::istream* in) -> base::Result<std::unique_ptr<Interface>> {
      std::optional<Config> config;
      // A null stream means no config was supplied, and New then relies on metadata alone. An
      // empty stream is still read and parsed.
      if (in) {
        std::string text = ReadAll(*in);
        auto c = ReadConfig(text);
        if (!c.ok()) {
          base::LogError("Couldn't read config: {}", c.status().message());
          return c.status();
        }
        config = std::move(*c);
      }
      // config lives in this lambda until New returns, so the pointer stays valid for the whole
      // call.
      UNICORV_ASSIGN_OR_RETURN(auto g, GCECloud::New(config ? &*config : nullptr));
      return std::unique_ptr<Interface>(std::move(g));
    });
  });
}

}  // namespace unicorv::pkg::cloudprovider::gce
