/*
 * Implements the cloud object and its helpers: configuration reading, volume and instance name
 * parsing, cluster tagging, device names, known regions, instances, routes and tags. Register
 * installs a factory that reads the configuration and calls Cloud::New, which settles the zone,
 * region, own instance and cluster ID in that order, each step using the ones before it. Later
 * lookups go through the Api object and are narrowed by the Tagging object, whose cluster ID also
 * decides whether routes may be changed. The region set is shared by the whole process under its
 * own mutex, and the device allocator locks its counts itself.
 */
#include "pkg/cloudprovider/providers/aws/aws.h"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <mutex>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/url.h"
#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/transport.h"
#include "pkg/cloudprovider/gcfg.h"
#include "pkg/cloudprovider/providers/aws/api.h"
#include "pkg/cloudprovider/providers/aws/metrics.h"

namespace unicorv::pkg::cloudprovider::aws {

// The text is gone through twice, once to find unknown sections and once for the variables. Syntax
// errors and bad booleans fail the whole read, while unknown sections and keys are only logged.
base::Result<CloudConfig> ReadConfig(std::string_view text) {
  // What the record lacks is warned about and skipped, a section header with
  // nothing under it too; a subsection of "global" is such a section, never
  // read as "global" itself.
  UNICORV_ASSIGN_OR_RETURN(auto unknown, UnknownGcfgSections(text, {"global"}));
  for (const auto& s : unknown) {
    base::LogWarning("AWS provider config: unknown section {} ignored (line {})", QuotedGcfgSection(s), s.line);
  }
  UNICORV_ASSIGN_OR_RETURN(auto vars, ParseGcfg(text));
  CloudConfig c;
  for (const auto& v : vars) {
    if (v.section != "global" || !v.subsection.empty()) continue;  // warned above
    const std::string& n = v.name;
    // The two booleans are handled apart from the text fields because their conversion can fail.
    // Keys are compared in lower case.
    if (n == "disablesecuritygroupingress") {
      UNICORV_ASSIGN_OR_RETURN(c.DisableSecurityGroupIngress, GcfgBool(v));
      continue;
    }
    if (n == "disablestrictzonecheck") {
      UNICORV_ASSIGN_OR_RETURN(c.DisableStrictZoneCheck, GcfgBool(v));
      continue;
    }
    // Maps a key to the field it fills; null marks an unknown key. A key that occurs again in
    // `vars` overwrites the earlier value.
    std::string* field = n == "zone"                ? &c.Zone
                         : n == "vpc"               ? &c.VPC
                         : n == "subnetid"          ? &c.SubnetID
                         : n == "routetableid"      ? &c.RouteTableID
                         : n == "corvaneclustertag" ? &c.CorvaneClusterTag
                         : n == "corvaneclusterid"  ? &c.CorvaneClusterID
                         : n == "elbsecuritygroup"  ? &c.ElbSecurityGroup
                         : n == "ec2endpoint"       ? &c.EC2Endpoint
                         : n == "elbendpoint"       ? &c.ELBEndpoint
                         : n == "autoscalingendpoint" ? &c.AutoscalingEndpoint
                         : n == "metadataurl"       ? &c.MetadataURL
                         : n == "cafile"            ? &c.CAFile
                                                    : nullptr;
    if (!field) {
      base::LogWarning("AWS provider config: unknown key {} ignored (line {})", base::strings::Quote(n), v.line);
      continue;
    }
    *field = v.value;
  }
  return c;
}

// Cuts exactly one character, so "us-east-1a" gives "us-east-1". Whether the last character is a
// zone letter is not checked.
base::Result<std::string> AzToRegion(const std::string& zone) {
  if (zone.empty()) return base::InvalidArgument("invalid (empty) AZ");
  return zone.substr(0, zone.size() - 1);
}

namespace {

// The path of an "aws://host/path" name, trimmed of "/" at both ends; the
// error is the path's unescaping error, named by the caller.
base::Result<std::string> AwsPath(const std::string& name) {
  // A bare name gets an empty host, so that "vol-1" is read as path "/vol-1" and not as a host.
  std::string url = name.starts_with("aws://") ? name : "aws:///" + name;
  std::string rest = url.substr(6);
  size_t slash = rest.find('/');
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  // Query and fragment are cut before unescaping, so an escaped "%3F" stays part of the path.
  path = path.substr(0, path.find_first_of("?#"));
  // A path's "+" is itself, not the blank it stands for in a query.
  std::string plus_kept;
  for (char ch : path) plus_kept += ch == '+' ? std::string("%2B") : std::string(1, ch);
  UNICORV_ASSIGN_OR_RETURN(std::string p, base::strings::QueryUnescape(plus_kept));
  // For a path of slashes alone the search gives npos and this erases everything; the next line
  // then wraps npos + 1 to 0 and erases from the start of an empty string.
  p.erase(0, p.find_first_not_of('/'));
  p.erase(p.find_last_not_of('/') + 1);
  return p;
}

}  // namespace

base::Result<std::string> MapToAWSVolumeID(const std::string& name) {
  auto path = AwsPath(name);
  if (!path.ok()) {
    return base::InvalidArgument(fmt::format("Invalid disk name ({}): {}", name, path.status().message()));
  }
  const std::string& id = *path;
  if (id.find('/') != std::string::npos || !id.starts_with("vol-")) {
    return base::InvalidArgument(fmt::format("Invalid format for AWS volume ({})", name));
  }
  return id;
}

base::Result<std::string> MapToAWSInstanceID(const std::string& provider_id) {
  auto parsed = AwsPath(provider_id);
  if (!parsed.ok()) {
    return base::InvalidArgument(
        fmt::format("Invalid instance name ({}): {}", provider_id, parsed.status().message()));
  }
  const std::string& path = *parsed;
  // Stays empty when the path has three or more parts, which the check below then rejects.
  std::string id;
  size_t slash = path.find('/');
  if (slash == std::string::npos) {
    id = path;
  } else if (path.find('/', slash + 1) == std::string::npos) {
    id = path.substr(slash + 1);
  }
  if (id.empty() || id.find('/') != std::string::npos || !id.starts_with("i-")) {
    return base::InvalidArgument(fmt::format("Invalid format for AWS instance ({})", provider_id));
  }
  return id;
}

// ---- tagging

base::Status Tagging::Init(const std::string& legacy, const std::string& cluster_id) {
  std::string id = cluster_id;
  if (!legacy.empty()) {
    // Both forms may be given as long as they agree; either one alone is enough.
    if (!cluster_id.empty() && cluster_id != legacy) {
      return base::InvalidArgument(fmt::format("ClusterID tags did not match: {} vs {}", base::strings::Quote(cluster_id), base::strings::Quote(legacy)));
    }
    // Makes BuildTags write the legacy tag as well, so resources created later carry the same
    // marks as the existing ones.
    uses_legacy_ = true;
    id = legacy;
  }
  // An empty ID is accepted: filters are then left out, HasClusterTag matches everything, and
  // Mutating refuses route changes.
  cluster_id_ = id;
  if (!id.empty()) {
    base::LogInfo("AWS cloud filtering on ClusterID: {}", id);
  } else {
    base::LogInfo("AWS cloud - no clusterID filtering");
  }
  return base::OkStatus();
}

// Gives the pair (legacy, id), with "" for one not found. The legacy tag holds the ID in its
// value, the newer one in its key after the prefix, where the value is not looked at. Whether the
// two agree is left to Init.
base::Result<std::pair<std::string, std::string>> FindClusterIDs(
    const std::vector<std::pair<std::string, std::string>>& tags) {
  std::string legacy, id;
  for (const auto& [k, v] : tags) {
    if (k.starts_with(kTagNameCorvaneClusterPrefix)) {
      std::string found = k.substr(std::string_view(kTagNameCorvaneClusterPrefix).size());
      // A second prefixed tag is an error because the instance could then belong to either
      // cluster.
      if (!id.empty()) {
        return base::InvalidArgument(fmt::format("Found multiple cluster tags with prefix {} ({} and {})",
                                                 kTagNameCorvaneClusterPrefix, base::strings::Quote(id), base::strings::Quote(found)));
      }
      id = found;
    }
    if (k == kTagNameCorvaneClusterLegacy) {
      if (!legacy.empty()) {
        return base::InvalidArgument(
            fmt::format("Found multiple {} tags ({} and {})", kTagNameCorvaneClusterLegacy, base::strings::Quote(legacy), base::strings::Quote(v)));
      }
      legacy = v;
    }
  }
  return std::make_pair(legacy, id);
}

base::Status Tagging::InitFromTags(const std::vector<std::pair<std::string, std::string>>& tags) {
  UNICORV_ASSIGN_OR_RETURN(auto ids, FindClusterIDs(tags));
  const auto& [legacy, id] = ids;
  // Missing tags are logged as an error but do not stop the start; Init goes on with no cluster
  // ID.
  if (legacy.empty() && id.empty()) {
    base::LogError("Tag {} nor {} not found; Corvane may behave unexpectedly.", base::strings::Quote(kTagNameCorvaneClusterLegacy),
                   base::strings::Quote(std::string(kTagNameCorvaneClusterPrefix) + "..."));
  }
  return Init(legacy, id);
}

// The legacy key is shared by clusters, so its value must equal the ID. The other key contains the
// ID, so its presence is enough; its value is the lifecycle that BuildTags writes.
bool Tagging::HasClusterTag(const std::vector<std::pair<std::string, std::string>>& tags) const {
  if (cluster_id_.empty()) return true;
  for (const auto& [k, v] : tags) {
    if (k == kTagNameCorvaneClusterLegacy) return v == cluster_id_;
    if (k == ClusterTagKey()) return true;
  }
  return false;
}

void Tagging::AddFilters(std::vector<std::pair<std::string, std::vector<std::string>>>* filters) const {
  if (cluster_id_.empty()) return;
  // EC2 treats the values of one filter as alternatives, so resources with either key come back.
  // The legacy key alone does not say which cluster, which is why callers also run HasClusterTag
  // on the answer.
  filters->push_back({"tag-key", {kTagNameCorvaneClusterLegacy, ClusterTagKey()}});
}

Tags Tagging::BuildTags(const std::string& lifecycle, const Tags& additional) const {
  // Cluster tags are set over this copy, so they win over an additional tag with the same key.
  // Without a cluster ID the lifecycle is not written at all.
  Tags out = additional;
  if (cluster_id_.empty()) return out;
  if (uses_legacy_) out[kTagNameCorvaneClusterLegacy] = cluster_id_;
  out[ClusterTagKey()] = lifecycle;
  return out;
}

// ---- device allocator

DeviceAllocator::DeviceAllocator() {
  base::MutexLock l(mu_);
  // Fills in "ba" to "bz" and "ca" to "cz", 52 names in all, with equal counts.
  for (char a : {'b', 'c'}) {
    for (char b = 'a'; b <= 'z'; ++b) counts_[std::string{a, b}] = 0;
  }
}

// Orders the names by count and then by name, and takes the first not in use, so a new allocator
// offers "ba". The name is not reserved: a second call with the same `in_use` returns it again
// until Deprioritize moves it back.
base::Result<std::string> DeviceAllocator::GetNext(const std::map<std::string, std::string>& in_use) {
  base::MutexLock l(mu_);
  std::vector<std::pair<int, std::string>> order;
  for (const auto& [name, count] : counts_) order.emplace_back(count, name);
  std::sort(order.begin(), order.end());
  for (const auto& [count, name] : order) {
    if (!in_use.contains(name)) return name;
  }
  return base::ResourceExhausted("no devices are available");
}

void DeviceAllocator::Deprioritize(const std::string& name) {
  base::MutexLock l(mu_);
  auto it = counts_.find(name);
  if (it == counts_.end()) return;
  // The counter is shared by all names, so the name put back last gets the highest count and is
  // offered last. Names are thus reused as late as possible.
  it->second = ++counter_;
}

// ---- construction

namespace {

// Guards the set below, which does not lock itself; every use of KnownRegions() has to hold it.
base::Mutex region_mu;
std::set<std::string>& KnownRegions() {
  // Allocated once and not freed, so it stays usable while other static objects are destroyed at
  // exit.
  static auto* s = new std::set<std::string>();
  return *s;
}

const char* const kWellKnownRegions[] = {"ap-northeast-1", "ap-northeast-2", "ap-south-1",  "ap-southeast-1",
                                         "ap-southeast-2", "ca-central-1",   "eu-central-1", "eu-west-1",
                                         "eu-west-2",      "sa-east-1",      "us-east-1",    "us-east-2",
                                         "us-west-1",      "us-west-2",      "cn-north-1",   "us-gov-west-1"};

// Keeps the tags as a list in answer order, not as a map, so that FindClusterIDs can still see
// duplicates.
std::vector<std::pair<std::string, std::string>> TagsOf(const XmlElement& e) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto* t : e.Items("tagSet")) out.emplace_back(t->Text("key"), t->Text("value"));
  return out;
}

// Absent elements leave their fields empty. In EC2's answer "dnsName" and "ipAddress" are the
// public name and address; the private ones carry "private" in their names.
Ec2Instance InstanceOf(const XmlElement& e) {
  Ec2Instance in;
  in.InstanceId = e.Text("instanceId");
  in.PrivateDnsName = e.Text("privateDnsName");
  in.PublicDnsName = e.Text("dnsName");
  in.PrivateIpAddress = e.Text("privateIpAddress");
  in.PublicIpAddress = e.Text("ipAddress");
  if (const auto* p = e.Child("placement")) in.AvailabilityZone = p->Text("availabilityZone");
  in.InstanceType = e.Text("instanceType");
  in.VpcId = e.Text("vpcId");
  in.SubnetId = e.Text("subnetId");
  if (const auto* s = e.Child("instanceState")) in.State = s->Text("name");
  in.Tags = TagsOf(e);
  for (const auto* b : e.Items("blockDeviceMapping")) {
    const auto* ebs = b->Child("ebs");
    // A mapping without an EBS volume keeps its device name with an empty volume ID, so the name
    // still shows as taken.
    in.BlockDevices[b->Text("deviceName")] = ebs ? ebs->Text("volumeId") : "";
  }
  for (const auto* g : e.Items("groupSet")) {
    // IDs and names are pushed together, so the same index in both lists means the same group.
    in.SecurityGroupIds.push_back(g->Text("groupId"));
    in.SecurityGroupNames.push_back(g->Text("groupName"));
  }
  return in;
}

}  // namespace

// Adds a region once; a repeated call returns early. The lock is held through the registration, so
// two threads cannot register the same region twice.
void RecognizeRegion(const std::string& region) {
  base::MutexLock l(region_mu);
  if (KnownRegions().contains(region)) {
    UNICORV_V(6)("found AWS region {} again - ignoring", base::strings::Quote(region));
    return;
  }
  UNICORV_V(4)("found AWS region {}", base::strings::Quote(region));
  KnownRegions().insert(region);
  // The node agent pulls from the region's container registry with it.
  if (auto st = credentialprovider::aws::RegisterCredentialsProvider(credentialprovider::ProviderRegistry::Global(),
                                                                      region, {});
      !st.ok()) {
    // A failed registration is only logged, and the region still counts as valid.
    base::LogWarning("registering the container registry credentials of AWS region {}: {}", base::strings::Quote(region), st.message());
  }
}

void RecognizeWellKnownRegions() {
  for (const char* r : kWellKnownRegions) RecognizeRegion(r);
}

bool IsRegionValid(const std::string& region) {
  base::MutexLock l(region_mu);
  return KnownRegions().contains(region);
}

base::Result<std::unique_ptr<Cloud>> Cloud::New(const CloudConfig* config, Settings settings) {
  base::LogInfo("Building AWS cloudprovider");
  std::unique_ptr<Cloud> c(new Cloud());
  c->settings_ = settings;
  if (config) c->cfg_ = *config;
  // The Api keeps its own copy of the configuration, taken before the zone is known. The region
  // therefore has to be passed on separately with SetRegion below.
  c->api_ = std::make_unique<Api>(c->cfg_, settings);
  // The loader holds a plain pointer to the cloud. That works because the cloud owns the cache and
  // stays at the same address when the unique_ptr is moved.
  c->instance_cache_ = std::make_unique<InstanceCache>(
      [cloud = c.get()] { return cloud->DescribeInstances({}); },
      settings.clock ? settings.clock : &base::clock::RealClock::Get());
  if (c->cfg_.Zone.empty()) {
    base::LogInfo("Zone not specified in configuration file; querying AWS metadata service");
    auto zone = c->api_->Metadata("placement/availability-zone");
    if (!zone.ok()) {
      return base::Status(zone.status().code(),
                          fmt::format("unable to read AWS cloud provider config file: {}", zone.status().message()));
    }
    c->cfg_.Zone = *zone;
  }
  // Tested again because the metadata service may have answered with an empty body.
  if (c->cfg_.Zone.empty()) return base::InvalidArgument("unable to read AWS cloud provider config file: no zone specified in configuration file");
  // AzToRegion removes one character, so a zone such as "a" would leave an empty region.
  if (c->cfg_.Zone.size() < 2) return base::InvalidArgument(fmt::format("invalid AWS zone in config file: {}", c->cfg_.Zone));
  UNICORV_ASSIGN_OR_RETURN(c->region_, AzToRegion(c->cfg_.Zone));
  // Must come before BuildSelfInstance, whose EC2 request needs the region for its host name and
  // signature.
  c->api_->SetRegion(c->region_);
  RecognizeRegion(c->region_);
  if (c->cfg_.DisableStrictZoneCheck) {
    base::LogWarning("Strict AWS zone checking is disabled.  Proceeding with zone: {}", c->cfg_.Zone);
  }
  const auto& cfg = c->cfg_;
  // All three parts are needed: the VPC, the subnet, and a cluster tag or ID. With one missing,
  // the process is taken to run on an EC2 instance and describes itself through the metadata
  // service.
  if (!cfg.VPC.empty() && !cfg.SubnetID.empty() && (!cfg.CorvaneClusterTag.empty() || !cfg.CorvaneClusterID.empty())) {
    base::LogInfo("Master is configured to run on a different AWS account, different cloud provider or on-premise");
    c->self_.PrivateDnsName = "master-dummy";
    c->self_.VpcId = cfg.VPC;
    c->self_.SubnetId = cfg.SubnetID;
    c->vpc_id_ = cfg.VPC;
  } else {
    UNICORV_ASSIGN_OR_RETURN(c->self_, c->BuildSelfInstance());
    c->vpc_id_ = c->self_.VpcId;
  }
  if (!cfg.CorvaneClusterTag.empty() || !cfg.CorvaneClusterID.empty()) {
    UNICORV_RETURN_IF_ERROR(c->tagging_.Init(cfg.CorvaneClusterTag, cfg.CorvaneClusterID));
  } else {
    UNICORV_RETURN_IF_ERROR(c->tagging_.InitFromTags(c->self_.Tags));
  }
  // Runs once per process, however many clouds are built, and only after one has been set up
  // without an error.
  static std::once_flag well_known;
  std::call_once(well_known, RecognizeWellKnownRegions);
  return c;
}

// Asks the metadata service for the ID and EC2 for the full record, so it needs working
// credentials and a region.
base::Result<Ec2Instance> Cloud::BuildSelfInstance() {
  auto id = api_->Metadata("instance-id");
  if (!id.ok()) {
    return base::Status(id.status().code(),
                        fmt::format("error fetching instance-id from ec2 metadata service: {}", id.status().message()));
  }
  auto self = GetInstanceByID(*id);
  if (!self.ok()) {
    return base::Status(self.status().code(), fmt::format("error finding instance {}: {}", *id, self.status().message()));
  }
  return *self;
}

Cloud::~Cloud() = default;

// Without a cluster ID nothing shows which resources belong to this cluster, so CreateRoute and
// DeleteRoute ask here before their first request.
bool Cloud::Mutating(const char* what) const {
  if (!tagging_.ClusterID().empty()) return true;
  base::LogWarning("AWS cloud provider has no cluster ID: {} is refused, nothing is changed", what);
  return false;
}

// ---- instances

base::Result<std::vector<Ec2Instance>> Cloud::DescribeInstances(Filters filters, std::vector<std::string> ids,
                                                                bool cluster_only) {
  // The filter reduces what EC2 sends back; the exact test is HasClusterTag on each instance
  // below.
  if (cluster_only) tagging_.AddFilters(&filters);
  std::vector<Ec2Instance> out;
  Params p;
  AddFilters(&p, filters);
  AddList(&p, "InstanceId", ids);
  auto st = api_->EC2Pages("DescribeInstances", p, [&](const XmlElement& doc) {
    // EC2 groups instances by the launch request that made them, hence the two levels.
    for (const auto* r : doc.Items("reservationSet")) {
      for (const auto* i : r->Items("instancesSet")) {
        Ec2Instance in = InstanceOf(*i);
        if (!cluster_only || tagging_.HasClusterTag(in.Tags)) out.push_back(std::move(in));
      }
    }
  });
  // Instances from pages read before the failure are dropped, so callers get either the full list
  // or an error.
  if (!st.ok()) return base::Status(st.code(), fmt::format("error listing AWS instances: {}", st.message()));
  return out;
}

base::Result<Ec2Instance> Cloud::GetInstanceByID(const std::string& id) {
  // Cluster tags are left out of this search: the ID is precise enough, and New gets here before
  // the cluster ID is set.
  UNICORV_ASSIGN_OR_RETURN(auto list, DescribeInstances({}, {id}, false));
  if (list.empty()) return InstanceNotFound();
  if (list.size() > 1) return base::FailedPrecondition(fmt::format("multiple instances found for instance: {}", id));
  return list[0];
}

base::Result<std::optional<Ec2Instance>> Cloud::FindInstanceByNodeName(const NodeName& node) {
  // The search is limited to running instances, so a stopped or terminated one with the same
  // private DNS name does not count as a second match.
  UNICORV_ASSIGN_OR_RETURN(auto list,
                           DescribeInstances({{"private-dns-name", {node}}, {"instance-state-name", {"running"}}}));
  // No match is an OK result with an empty optional; GetInstanceByNodeName turns it into
  // InstanceNotFound.
  if (list.empty()) return std::optional<Ec2Instance>();
  if (list.size() > 1) return base::FailedPrecondition(fmt::format("multiple instances found for name: {}", node));
  return std::optional<Ec2Instance>(list[0]);
}

base::Result<Ec2Instance> Cloud::GetInstanceByNodeName(const NodeName& node) {
  UNICORV_ASSIGN_OR_RETURN(auto in, FindInstanceByNodeName(node));
  if (!in) return InstanceNotFound();
  return *in;
}

namespace {

// Only the text changes; the code is kept so that callers can still tell kinds of failure apart.
base::Status Wrapped(const base::Status& s, const NodeName& node) {
  return base::Status(s.code(), fmt::format("getInstanceByNodeName failed for {} with {}", base::strings::Quote(node), s.message()));
}

// Empty fields are skipped, but an address that does not parse fails the whole call. Addresses are
// written back in the parser's standard form.
base::Result<std::vector<api::NodeAddress>> ExtractNodeAddresses(const Ec2Instance& in) {
  std::vector<api::NodeAddress> out;
  auto ip = [&](const std::string& text, const char* type, const char* what) -> base::Status {
    if (text.empty()) return base::OkStatus();
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(text, ec);
    if (ec) return base::InvalidArgument(fmt::format("EC2 instance had invalid {} address: {} ({})", what, in.InstanceId, text));
    out.push_back({type, addr.to_string()});
    return base::OkStatus();
  };
  UNICORV_RETURN_IF_ERROR(ip(in.PrivateIpAddress, "InternalIP", "private"));
  UNICORV_RETURN_IF_ERROR(ip(in.PublicIpAddress, "ExternalIP", "public"));
  if (!in.PrivateDnsName.empty()) out.push_back({"InternalDNS", in.PrivateDnsName});
  if (!in.PublicDnsName.empty()) out.push_back({"ExternalDNS", in.PublicDnsName});
  return out;
}

}  // namespace

base::Result<std::vector<api::NodeAddress>> Cloud::NodeAddresses(const NodeName& node) {
  // An empty name also means the machine this runs on. This branch asks the metadata service and
  // makes no EC2 call.
  if (node.empty() || node == self_.PrivateDnsName) {
    std::vector<api::NodeAddress> out;
    auto internal = api_->Metadata("local-ipv4");
    // The internal address is the one that must be there. The three lookups after it may fail, and
    // their entries are then left out.
    if (!internal.ok()) {
      return base::Status(internal.status().code(), fmt::format("error querying AWS metadata for {}: {}", base::strings::Quote("local-ipv4"),
                                                                internal.status().message()));
    }
    out.push_back({"InternalIP", *internal});
    if (auto pub = api_->Metadata("public-ipv4"); pub.ok()) {
      out.push_back({"ExternalIP", *pub});
    } else {
      UNICORV_V(4)("Could not determine public IP from AWS metadata.");
    }
    if (auto h = api_->Metadata("local-hostname"); h.ok() && !h->empty()) {
      out.push_back({"InternalDNS", *h});
    } else {
      UNICORV_V(2)("Could not determine private DNS from AWS metadata.");
    }
    if (auto h = api_->Metadata("public-hostname"); h.ok() && !h->empty()) {
      out.push_back({"ExternalDNS", *h});
    } else {
      UNICORV_V(2)("Could not determine public DNS from AWS metadata.");
    }
    return out;
  }
  auto in = GetInstanceByNodeName(node);
  if (!in.ok()) return Wrapped(in.status(), node);
  return ExtractNodeAddresses(*in);
}

base::Result<std::vector<api::NodeAddress>> Cloud::NodeAddressesByProviderID(const std::string& provider_id) {
  // Lookups by provider ID have no shortcut for the own instance; they go to EC2 each time.
  UNICORV_ASSIGN_OR_RETURN(auto id, MapToAWSInstanceID(provider_id));
  UNICORV_ASSIGN_OR_RETURN(auto in, GetInstanceByID(id));
  return ExtractNodeAddresses(in);
}

base::Result<std::string> Cloud::InstanceTypeByProviderID(const std::string& provider_id) {
  UNICORV_ASSIGN_OR_RETURN(auto id, MapToAWSInstanceID(provider_id));
  UNICORV_ASSIGN_OR_RETURN(auto in, GetInstanceByID(id));
  return in.InstanceType;
}

base::Result<std::string> Cloud::ExternalID(const NodeName& node) {
  // The own instance is answered from the record read at start, without a request.
  if (node == self_.PrivateDnsName) return self_.InstanceId;
  UNICORV_ASSIGN_OR_RETURN(auto in, FindInstanceByNodeName(node));
  if (!in) return InstanceNotFound();
  return in->InstanceId;
}

base::Result<std::string> Cloud::InstanceID(const NodeName& node) {
  // Zone and ID are joined as in "/us-east-1a/i-1", a form that MapToAWSInstanceID reads back.
  if (node == self_.PrivateDnsName) return "/" + self_.AvailabilityZone + "/" + self_.InstanceId;
  auto in = GetInstanceByNodeName(node);
  if (!in.ok()) return Wrapped(in.status(), node);
  return "/" + in->AvailabilityZone + "/" + in->InstanceId;
}

base::Result<std::string> Cloud::InstanceType(const NodeName& node) {
  if (node == self_.PrivateDnsName) return self_.InstanceType;
  auto in = GetInstanceByNodeName(node);
  if (!in.ok()) return Wrapped(in.status(), node);
  return in->InstanceType;
}

// ---- routes

base::Result<XmlElement> Cloud::FindRouteTable(const std::string& cluster) {
  Params p;
  Filters f;
  // A configured table ID replaces the tag search, and its table is then accepted below without a
  // cluster tag.
  if (!cfg_.RouteTableID.empty()) {
    f.push_back({"route-table-id", {cfg_.RouteTableID}});
  } else {
    tagging_.AddFilters(&f);
  }
  AddFilters(&p, f);
  UNICORV_ASSIGN_OR_RETURN(auto doc, api_->EC2("DescribeRouteTables", std::move(p)));
  std::vector<const XmlElement*> tables;
  for (const auto* t : doc.Items("routeTableSet")) {
    if (!cfg_.RouteTableID.empty() || tagging_.HasClusterTag(TagsOf(*t))) tables.push_back(t);
  }
  if (tables.empty()) return base::NotFound(fmt::format("unable to find route table for AWS cluster: {}", cluster));
  if (tables.size() > 1) {
    return base::FailedPrecondition(fmt::format("found multiple matching AWS route tables for AWS cluster: {}", cluster));
  }
  // Returns a copy, as the pointers in `tables` lead into `doc`, which ends with this function.
  return *tables[0];
}

base::Result<std::vector<Route>> Cloud::ListRoutes(const std::string& cluster) {
  UNICORV_ASSIGN_OR_RETURN(auto table, FindRouteTable(cluster));
  // All instance IDs are gathered first, so that one request resolves every route's node and not
  // one request per route.
  std::vector<std::string> ids;
  for (const auto* r : table.Items("routeSet")) {
    if (!r->Text("instanceId").empty()) ids.push_back(r->Text("instanceId"));
  }
  std::map<std::string, Ec2Instance> by_id;
  // DescribeInstances with no IDs and no filters would list every instance in the region.
  if (!ids.empty()) {
    UNICORV_ASSIGN_OR_RETURN(auto list, DescribeInstances({}, ids, false));
    for (auto& in : list) by_id[in.InstanceId] = in;
  }
  std::vector<Route> out;
  for (const auto* r : table.Items("routeSet")) {
    std::string dest = r->Text("destinationCidrBlock");
    if (dest.empty()) continue;
    Route route{cluster + "-" + dest, "", dest, false};
    // Tested before the instance ID, so dead routes are reported even when they name no instance.
    // They carry an empty target node.
    if (r->Text("state") == "blackhole") {
      route.Blackhole = true;
      out.push_back(route);
      continue;
    }
    std::string id = r->Text("instanceId");
    // Routes to something other than an instance, such as a gateway, are not node routes.
    if (id.empty()) continue;
    auto it = by_id.find(id);
    if (it == by_id.end()) {
      base::LogWarning("unable to find instance ID {} in the list of instances being routed to", id);
      continue;
    }
    route.TargetNode = it->second.PrivateDnsName;
    out.push_back(route);
  }
  return out;
}

base::Status Cloud::CreateRoute(const std::string& cluster, const std::string&, const Route& route) {
  if (!Mutating("CreateRoute")) return base::FailedPrecondition("no cluster ID: routes are not changed");
  // The node is resolved before anything is changed, so an unknown name leaves the table as it
  // was.
  UNICORV_ASSIGN_OR_RETURN(auto in, GetInstanceByNodeName(route.TargetNode));
  // Turned off on every call: the instance then takes traffic for its pods.
  UNICORV_RETURN_IF_ERROR(ConfigureInstanceSourceDestCheck(in.InstanceId, false));
  UNICORV_ASSIGN_OR_RETURN(auto table, FindRouteTable(cluster));
  std::string table_id = table.Text("routeTableId");
  // Finds a dead route for the same range. It has to go first, since a table holds one route per
  // destination and EC2 would refuse the new one. A live route for that range is not removed.
  const XmlElement* dead = nullptr;
  for (const auto* r : table.Items("routeSet")) {
    if (r->Text("destinationCidrBlock") == route.DestinationCIDR && r->Text("state") == "blackhole") dead = r;
  }
  if (dead) {
    base::LogInfo("deleting blackholed route: {}", route.DestinationCIDR);
    auto del = api_->EC2("DeleteRoute", {{"DestinationCidrBlock", route.DestinationCIDR}, {"RouteTableId", table_id}});
    if (!del.ok()) {
      return base::Status(del.status().code(), fmt::format("error deleting blackholed AWS route ({}): {}",
                                                           route.DestinationCIDR, del.status().message()));
    }
  }
  // If this fails, a dead route deleted above is not put back; calling again simply finds none to
  // delete.
  auto made = api_->EC2("CreateRoute", {{"DestinationCidrBlock", route.DestinationCIDR},
                                        {"InstanceId", in.InstanceId},
                                        {"RouteTableId", table_id}});
  if (!made.ok()) {
    return base::Status(made.status().code(), fmt::format("error creating AWS route ({}): {}", route.DestinationCIDR,
                                                          made.status().message()));
  }
  return base::OkStatus();
}

// While the check is on, EC2 drops packets whose source or destination is not the instance itself,
// which pod addresses are not.
base::Status Cloud::ConfigureInstanceSourceDestCheck(const std::string& instance_id, bool check) {
  auto st = api_->EC2("ModifyInstanceAttribute",
                      {{"InstanceId", instance_id}, {"SourceDestCheck.Value", check ? "true" : "false"}}).status();
  if (!st.ok()) {
    return base::Status(st.code(), fmt::format("error configuring source-dest-check on instance {}: {}", instance_id,
                                               st.message()));
  }
  return base::OkStatus();
}

base::Status Cloud::DeleteRoute(const std::string& cluster, const Route& route) {
  if (!Mutating("DeleteRoute")) return base::FailedPrecondition("no cluster ID: routes are not changed");
  UNICORV_ASSIGN_OR_RETURN(auto table, FindRouteTable(cluster));
  // The route is identified by table and range alone; the target node in `route` is not compared.
  auto del = api_->EC2("DeleteRoute",
                       {{"DestinationCidrBlock", route.DestinationCIDR}, {"RouteTableId", table.Text("routeTableId")}});
  if (!del.ok()) {
    return base::Status(del.status().code(), fmt::format("error deleting AWS route ({}): {}", route.DestinationCIDR,
                                                         del.status().message()));
  }
  return base::OkStatus();
}

// ---- tags

base::Status Cloud::CreateTags(const std::string& resource, const std::string& lifecycle, const Tags& additional) {
  Tags tags = tagging_.BuildTags(lifecycle, additional);
  // Happens when there is neither a cluster ID nor an additional tag; no request is sent then.
  if (tags.empty()) return base::OkStatus();
  Params p{{"ResourceId.1", resource}};
  int i = 0;
  for (const auto& [k, v] : tags) {
    // Numbers start at 1, and a key and its value share one number.
    ++i;
    p.emplace_back(fmt::format("Tag.{}.Key", i), k);
    p.emplace_back(fmt::format("Tag.{}.Value", i), v);
  }
  base::Status last;
  // Pauses double from 1 second before each of the 8 repeats, 1 + 2 + 4 up to 128, so a lasting
  // failure holds the caller for 255 seconds plus the requests. Every kind of error is retried.
  auto pause = std::chrono::seconds(1);
  for (int attempt = 0; attempt < 9; ++attempt) {
    if (attempt > 0) {
      api_->clock()->Sleep(pause);
      pause *= 2;
    }
    last = api_->EC2("CreateTags", p).status();
    if (last.ok()) return last;
    UNICORV_V(2)("Failed to create tags; will retry.  Error was {}", last.message());
  }
  return last;
}

// Compares the tags a resource should have with those observed and adds what is missing. Tags that
// are not expected are left alone.
base::Status Cloud::ReadRepairClusterTags(const std::string& resource, const std::string& lifecycle,
                                          const Tags& additional,
                                          const std::vector<std::pair<std::string, std::string>>& observed) {
  Tags have;
  for (const auto& [k, v] : observed) have[k] = v;  // a later duplicate wins
  Tags missing;
  for (const auto& [k, v] : tagging_.BuildTags(lifecycle, additional)) {
    auto it = have.find(k);
    // An empty value counts as missing and is overwritten.
    if (it == have.end() || it->second.empty()) {
      base::LogWarning("Resource {} was missing expected cluster tag {}.  Will add (with value {})", base::strings::Quote(resource), base::strings::Quote(k),
                       base::strings::Quote(v));
      missing[k] = v;
    } else if (it->second != v) {
      // Returns before anything is written, so a conflict on one tag also keeps the missing ones
      // from being added.
      return base::FailedPrecondition(fmt::format(
          "resource {} has tag belonging to another cluster: {}={} (expected {})", base::strings::Quote(resource), base::strings::Quote(k), base::strings::Quote(it->second), base::strings::Quote(v)));
    }
  }
  if (missing.empty()) return base::OkStatus();
  // CreateTags adds the cluster tags again to what is missing; those already there are rewritten
  // with the same values.
  if (auto st = CreateTags(resource, lifecycle, missing); !st.ok()) {
    return base::Status(st.code(), fmt::format("error adding missing tags to resource {}: {}", base::strings::Quote(resource), st.message()));
  }
  return base::OkStatus();
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)Metrics();  // registered before the provider
    RegisterCloudProvider(kProviderName, [](std::istream* in) -> base::Result<std::unique_ptr<Interface>> {
      // Without a stream this stays empty, and New runs on default settings, which means asking
      // the metadata service for the zone.
      std::optional<CloudConfig> cfg;
      if (in) {
        std::string text = ReadAll(*in);
        auto c = ReadConfig(text);
        if (!c.ok()) {
          return base::Status(c.status().code(),
                              fmt::format("unable to read AWS cloud provider config file: {}", c.status().message()));
        }
        cfg = *c;
      }
      // New copies the configuration, so the pointer to this local only has to last for the call.
      UNICORV_ASSIGN_OR_RETURN(auto c, Cloud::New(cfg ? &*cfg : nullptr));
      return std::unique_ptr<Interface>(std::move(c));
    });
  });
}

}  // namespace unicorv::pkg::cloudprovider::aws
