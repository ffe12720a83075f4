#include "pkg/cloudprovider/providers/azure/azure.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <regex>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/url.h"
#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/transport.h"
#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/providers/azure/arm.h"
#include "pkg/cloudprovider/providers/azure/blob_disks.h"
#include "pkg/cloudprovider/providers/azure/record.h"

namespace unicorv::pkg::cloudprovider::azure {

// ---- names

std::string MakeCRC32(std::string_view text) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xeb31d82eu ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xffffffffu;
  for (unsigned char b : text) crc = table[(crc ^ b) & 0xff] ^ (crc >> 8);
  return std::to_string(~crc);
}

base::Result<int> NextAvailablePriority(const std::vector<int>& used) {
  for (int p = 500; p <= 4095; ++p) {
    if (std::find(used.begin(), used.end(), p) == used.end()) return p;
  }
  return base::ResourceExhausted("SecurityGroup priorities are exhausted");
}

base::Result<std::string> SplitProviderID(const std::string& provider_id) {
  static const std::regex re("^azure://(.+)$");
  std::smatch m;
  if (!std::regex_match(provider_id, m, re)) return base::InvalidArgument("error splitting providerID");
  return m[1].str();
}

base::Result<std::string> LastSegment(const std::string& id) {
  std::string last = id.substr(id.rfind('/') == std::string::npos ? 0 : id.rfind('/') + 1);
  if (last.empty()) return base::InvalidArgument("resource name was missing from identifier");
  // An ID is a path: its segments are escaped, the name is what one decodes to.
  auto name = base::strings::PathUnescape(last);
  return name.ok() ? *name : last;
}

bool IsInternal(const api::Service& s) {
  auto it = s.ObjectMeta.Annotations.find(kInternalAnnotation);
  return it != s.ObjectMeta.Annotations.end() && it->second == "true";
}

std::string RulePrefix(const api::Service& s) { return GetLoadBalancerName(s); }
std::string FrontendIPConfigName(const api::Service& s) { return GetLoadBalancerName(s); }

std::string LoadBalancerRuleName(const api::Service& s, const api::ServicePort& p) {
  return fmt::format("{}-{}-{}", RulePrefix(s), p.Protocol, p.Port);
}

std::string SecurityRuleName(const api::Service& s, const api::ServicePort& p, const std::string& source) {
  std::string src = source;
  std::replace(src.begin(), src.end(), '/', '_');
  return fmt::format("{}-{}-{}-{}", RulePrefix(s), p.Protocol, p.Port, src);
}

base::Result<std::string> ReadFaultDomain(std::string_view body) {
  auto doc = ParseJson(body);
  if (!doc.IsObject()) return base::InvalidArgument("instance metadata: InstanceInfo is not a JSON object");
  // A member of another type is no answer to keep: an empty zone kept for
  // the life of the process would hide the machine's real fault domain.
  for (const char* k : {"ID", "UD", "FD"}) {
    if (doc.HasMember(k) && !doc[k].IsString() && !doc[k].IsNull()) {
      return base::InvalidArgument(fmt::format("instance metadata: InstanceInfo member {} is not a string",
                                               base::strings::Quote(k)));
    }
  }
  return JsonStr(doc, "FD");
}

// ---- construction

base::Result<std::unique_ptr<Cloud>> Cloud::New(const Config& config, const Environment& env, Settings settings) {
  std::unique_ptr<Cloud> c(new Cloud());
  c->cfg_ = config;
  c->env_ = env;
  c->settings_ = settings;
  UNICORV_ASSIGN_OR_RETURN(auto token, GetServicePrincipalToken(config, env, {settings.clock, settings.request_timeout}));
  c->arm_ = std::make_unique<Arm>(config, env, settings, std::move(token));
  UNICORV_RETURN_IF_ERROR(c->arm_->Init());
  // Readers of the configuration see the defaults that are in effect.
  c->cfg_ = c->arm_->config();
  UNICORV_RETURN_IF_ERROR(c->InitDiskControllers());
  return c;
}

base::Status Cloud::InitDiskControllers() {
  blobs_ = std::make_unique<BlobDisks>(*this);
  if (auto st = blobs_->Init(); !st.ok()) {
    return base::Status(st.code(), fmt::format("AzureDisk -  failed to init Blob Disk Controller with error ({})", st.message()));
  }
  return base::OkStatus();
}

// The blob disks go first: their start-up threads use the rest of the
// provider until they are joined.
Cloud::~Cloud() { blobs_.reset(); }

base::Result<std::string> Cloud::CreateBlobDisk(const std::string& name, const std::string& sku, int size_gb,
                                                bool standalone) {
  return blobs_->CreateBlobDisk(name, sku, size_gb, standalone);
}
base::Status Cloud::DeleteBlobDisk(const std::string& uri, bool forced) { return blobs_->DeleteBlobDisk(uri, forced); }
base::Result<Cloud::CreatedVolume> Cloud::CreateVolume(const std::string& name, const std::string& account,
                                                       const std::string& sku, const std::string& location,
                                                       int size_gb) {
  return blobs_->CreateVolume(name, account, sku, location, size_gb);
}
base::Status Cloud::DeleteVolume(const std::string& uri) { return blobs_->DeleteVolume(uri); }

std::string Cloud::ResourceID(const std::string& provider, const std::string& kind, const std::string& name) const {
  // The name is one segment: one from a node or a volume names no other resource.
  return arm_->GroupPath(cfg_.ResourceGroup) + provider + "/" + kind + "/" + base::strings::PathSegmentEscape(name);
}

base::Mutex& Cloud::LockFor(const std::string& path) {
  std::string key = path;
  std::transform(key.begin(), key.end(), key.begin(), ::tolower);
  base::MutexLock l(locks_mu_);
  auto& m = locks_[key];
  if (!m) m = std::make_unique<base::Mutex>();
  return *m;
}

base::Status Cloud::ReadModifyWrite(const std::string& path, const std::function<base::Result<bool>(Record&)>& change,
                                    const std::function<std::string()>& missing, const WriteLines& lines) {
  base::MutexLock hold(LockFor(path));
  for (int round = 0;; ++round) {
    Record rec;
    auto got = arm_->Get(path);
    if (got.ok()) {
      // An answer that does not parse (cut short, say) is no record to
      // change: written back, it would replace the cloud's whole record.
      if (!got->body.IsObject()) {
        return base::FailedPrecondition(fmt::format("azure: {} is not written: its answer is no JSON object", path));
      }
      rec.doc = std::move(got->body);
      rec.etag = got->etag;
    } else if (IsHttpCode(got.status(), 404) && missing) {
      rec.doc = ParseJson(missing());
      rec.created = true;
    } else {
      return got.status();
    }
    UNICORV_ASSIGN_OR_RETURN(bool changed, change(rec));
    if (!rec.shape.ok()) {
      return base::Status(rec.shape.code(), fmt::format("azure: {} is not written: {}", path, rec.shape.message()));
    }
    if (rec.remove) {
      if (rec.created) return base::OkStatus();
      auto del = arm_->Write("DELETE", path, "", rec.etag, lines.remove);
      if (IsHttpCode(del.status(), 412) && round < 4) continue;
      return IsHttpCode(del.status(), 404) ? base::OkStatus() : del.status();
    }
    if (!changed && !rec.created) return base::OkStatus();
    // These lists are the service's view; they are not sent back.
    if (rec.doc.HasMember("properties")) {
      rec.doc["properties"].RemoveMember("networkInterfaces");
      rec.doc["properties"].RemoveMember("subnets");
    }
    auto put = arm_->Write("PUT", path, JsonText(rec.doc), rec.etag, lines.put);
    if (put.ok()) return base::OkStatus();
    // Someone else wrote the record since it was read: read it again.
    if (IsHttpCode(put.status(), 412) && round < 4) {
      UNICORV_V(2)("azure: {} changed meanwhile; reading it again", path);
      continue;
    }
    return put.status();
  }
}

// ---- instances

namespace {

// The only entry, else the first marked primary.
const rapidjson::Value* Primary(const rapidjson::Value* list) {
  if (!list || !list->IsArray() || list->Empty()) return nullptr;
  if (list->Size() == 1) return &(*list)[0];
  for (const auto& e : list->GetArray()) {
    const auto* props = e.HasMember("properties") ? &e["properties"] : &e;
    if (props->HasMember("primary") && (*props)["primary"].IsBool() && (*props)["primary"].GetBool()) return &e;
  }
  return nullptr;
}

}  // namespace

base::Result<std::string> Cloud::IPForMachine(const NodeName& node) {
  auto vm = arm_->Get(ResourceID("Microsoft.Compute", "virtualMachines", node));
  if (IsHttpCode(vm.status(), 404)) return InstanceNotFound();
  if (!vm.ok()) {
    base::LogError("error: az.getIPForMachine({}), az.getVirtualMachine({}), err={}", node, node, vm.status().message());
    return vm.status();
  }
  // Each failure names the step and the record it looked at (by name).
  const auto* nics = Path(vm->body, {"properties", "networkProfile", "networkInterfaces"});
  const auto* nic = Primary(nics);
  if (!nic) {
    auto err = base::NotFound(fmt::format("failed to find a primary nic for the vm. vmname={}", base::strings::Quote(node)));
    base::LogError("error: az.getIPForMachine({}), getPrimaryInterfaceID({}), err={}", node, node, err.message());
    return err;
  }
  const std::string nic_id = JsonStr(*nic, "id");
  auto nic_name = LastSegment(nic_id);
  if (!nic_name.ok()) {
    base::LogError("error: az.getIPForMachine({}), getLastSegment({}), err={}", node, nic_id,
                   nic_name.status().message());
    return nic_name.status();
  }
  auto got = arm_->Get(ResourceID("Microsoft.Network", "networkInterfaces", *nic_name));
  if (!got.ok()) {
    base::LogError("error: az.getIPForMachine({}), az.InterfacesClient.Get({}, {}, {}), err={}", node,
                   cfg_.ResourceGroup, *nic_name, "", got.status().message());
    return got.status();
  }
  const auto* ip = Primary(Path(got->body, {"properties", "ipConfigurations"}));
  if (!ip) {
    auto err =
        base::NotFound(fmt::format("failed to determine the determine primary ipconfig. nicname={}", base::strings::Quote(*nic_name)));
    base::LogError("error: az.getIPForMachine({}), getPrimaryIPConfig({}), err={}", node, *nic_name, err.message());
    return err;
  }
  const auto* props = Path(*ip, {"properties"});
  return props ? JsonStr(*props, "privateIPAddress") : "";
}

base::Result<std::vector<api::NodeAddress>> Cloud::NodeAddresses(const NodeName& node) {
  auto ip = IPForMachine(node);
  if (!ip.ok()) {
    base::LogError("error: az.NodeAddresses, az.getIPForMachine({}), err={}", node, ip.status().message());
    return ip.status();
  }
  return std::vector<api::NodeAddress>{{"InternalIP", *ip}, {"Hostname", node}};
}

base::Result<std::vector<api::NodeAddress>> Cloud::NodeAddressesByProviderID(const std::string& provider_id) {
  UNICORV_ASSIGN_OR_RETURN(auto node, SplitProviderID(provider_id));
  return NodeAddresses(node);
}

base::Result<std::string> Cloud::InstanceID(const NodeName& node) {
  // The ID costs the rate limit a token of its own besides its read's.
  arm_->Throttle();
  auto vm = arm_->GetWithRetry(ResourceID("Microsoft.Compute", "virtualMachines", node),
                               {fmt::format("InstanceID({}) backing off", node),
                                fmt::format("InstanceID({}) abort backoff", node)});
  if (IsHttpCode(vm.status(), 404)) return InstanceNotFound();
  if (!vm.ok()) return vm.status();
  return JsonStr(vm->body, "id");
}

base::Result<std::string> Cloud::InstanceType(const NodeName& node) {
  auto vm = arm_->Get(ResourceID("Microsoft.Compute", "virtualMachines", node));
  if (IsHttpCode(vm.status(), 404)) return InstanceNotFound();
  if (!vm.ok()) {
    base::LogError("error: az.InstanceType({}), az.getVirtualMachine({}) err={}", node, node, vm.status().message());
    return vm.status();
  }
  const auto* hw = Path(vm->body, {"properties", "hardwareProfile"});
  return hw ? JsonStr(*hw, "vmSize") : "";
}

base::Result<std::string> Cloud::InstanceTypeByProviderID(const std::string& provider_id) {
  UNICORV_ASSIGN_OR_RETURN(auto node, SplitProviderID(provider_id));
  return InstanceType(node);
}

base::Result<std::string> Cloud::FetchFaultDomain() {
  // A time limit and a 200 answer are required: a hanging or failing
  // metadata service fails this call, not the process.
  UNICORV_ASSIGN_OR_RETURN(auto body, arm_->Metadata("/metadata/v1/InstanceInfo"));
  return ReadFaultDomain(body);
}

base::Result<Zone> Cloud::GetZone() {
  base::MutexLock l(zone_mu_);
  if (!fault_domain_) {
    UNICORV_ASSIGN_OR_RETURN(auto fd, FetchFaultDomain());
    fault_domain_ = std::move(fd);
  }
  return Zone{*fault_domain_, cfg_.Location};
}

// ---- routes

namespace {

// A node's route is named exactly like the node, and a route's target node
// is its name.
std::string MapNodeNameToRouteName(const NodeName& node) { return node; }
NodeName MapRouteNameToNodeName(const std::string& route) { return route; }

}  // namespace

base::Result<std::vector<Route>> Cloud::ListRoutes(const std::string& cluster) {
  UNICORV_V(10)("list: START clusterName={}", base::strings::Quote(cluster));
  auto table = arm_->Get(ResourceID("Microsoft.Network", "routeTables", cfg_.RouteTableName));
  if (IsHttpCode(table.status(), 404)) return std::vector<Route>{};
  if (!table.ok()) return table.status();
  std::vector<Route> out;
  if (const auto* routes = Path(table->body, {"properties", "routes"}); routes && routes->IsArray()) {
    for (const auto& r : routes->GetArray()) {
      const auto* p = Path(r, {"properties"});
      const std::string name = JsonStr(r, "name");
      out.push_back({name, MapRouteNameToNodeName(name), p ? JsonStr(*p, "addressPrefix") : "", false});
      UNICORV_V(10)("list: * instance={}, cidr={}", base::strings::Quote(out.back().TargetNode), base::strings::Quote(out.back().DestinationCIDR));
    }
  }
  UNICORV_V(10)("list: FINISH");
  return out;
}

base::Status Cloud::CreateRoute(const std::string& cluster, const std::string&, const Route& route) {
  UNICORV_V(2)("create: creating route. clusterName={} instance={} cidr={}", base::strings::Quote(cluster), base::strings::Quote(route.TargetNode),
               base::strings::Quote(route.DestinationCIDR));
  const std::string table = ResourceID("Microsoft.Network", "routeTables", cfg_.RouteTableName);
  auto got = arm_->Get(table);
  bool made = false;
  if (IsHttpCode(got.status(), 404)) {
    // Made once: a second creation would write the table without the
    // routes added meanwhile.
    base::MutexLock hold(LockFor(table));
    got = arm_->Get(table);
    if (IsHttpCode(got.status(), 404)) {
      UNICORV_V(3)("create: creating routetable. routeTableName={}", base::strings::Quote(cfg_.RouteTableName));
      const std::string t = fmt::format("routeTableName={}", base::strings::Quote(cfg_.RouteTableName));
      UNICORV_RETURN_IF_ERROR(arm_->Write("PUT", table,
                                          fmt::format(R"({{"name":"{}","location":"{}","properties":{{}}}})",
                                                      cfg_.RouteTableName, cfg_.Location),
                                          "",
                                          {"create backing off: creating routetable. " + t,
                                           "create abort backoff: creating routetable. " + t})
                                  .status());
      // Read back only to learn that it is there; it takes no token of
      // the rate limiter.
      UNICORV_RETURN_IF_ERROR(arm_->GetUnthrottled(table).status());
      made = true;
    }
  }
  if (!made && !got.ok()) {
    UNICORV_V(2)("create error: couldn't get routetable. clusterName={} instance={} cidr={}", base::strings::Quote(cluster),
                 base::strings::Quote(route.TargetNode), base::strings::Quote(route.DestinationCIDR));
    return got.status();
  }
  UNICORV_ASSIGN_OR_RETURN(auto ip, IPForMachine(route.TargetNode));
  UNICORV_V(3)("create: creating route: instance={} cidr={}", base::strings::Quote(route.TargetNode), base::strings::Quote(route.DestinationCIDR));
  const std::string r = fmt::format("instance={} cidr={}", base::strings::Quote(route.TargetNode), base::strings::Quote(route.DestinationCIDR));
  const std::string route_name = MapNodeNameToRouteName(route.TargetNode);
  UNICORV_RETURN_IF_ERROR(arm_->Write("PUT", table + "/routes/" + base::strings::PathSegmentEscape(route_name),
                                      fmt::format(R"({{"name":"{}","properties":{{"addressPrefix":"{}","nextHopType":)"
                                                  R"("VirtualAppliance","nextHopIpAddress":"{}"}}}})",
                                                  route_name, route.DestinationCIDR, ip),
                                      "", {"create backing off: creating route: " + r, "create abort backoff: creating route: " + r})
                              .status());
  UNICORV_V(2)("create: route created. clusterName={} instance={} cidr={}", base::strings::Quote(cluster), base::strings::Quote(route.TargetNode),
               base::strings::Quote(route.DestinationCIDR));
  return base::OkStatus();
}

base::Status Cloud::DeleteRoute(const std::string& cluster, const Route& route) {
  UNICORV_V(2)("delete: deleting route. clusterName={} instance={} cidr={}", base::strings::Quote(cluster), base::strings::Quote(route.TargetNode),
               base::strings::Quote(route.DestinationCIDR));
  const std::string table = ResourceID("Microsoft.Network", "routeTables", cfg_.RouteTableName);
  const std::string d = fmt::format("deleting route. clusterName={} instance={} cidr={}", base::strings::Quote(cluster), base::strings::Quote(route.TargetNode),
                                    base::strings::Quote(route.DestinationCIDR));
  const std::string route_path = table + "/routes/" + base::strings::PathSegmentEscape(MapNodeNameToRouteName(route.TargetNode));
  UNICORV_RETURN_IF_ERROR(
      arm_->Write("DELETE", route_path, "", "", {"delete backing off: " + d, "delete abort backoff: " + d})
          .status());
  UNICORV_V(2)("delete: route deleted. clusterName={} instance={} cidr={}", base::strings::Quote(cluster), base::strings::Quote(route.TargetNode),
               base::strings::Quote(route.DestinationCIDR));
  return base::OkStatus();
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The provider-ID pattern and the CRC table are made before the
    // factory is filed, so no caller pays for them on its first use.
    (void)SplitProviderID("");
    (void)MakeCRC32("");
    RegisterCloudProvider(kProviderName, [](std::istream* in) -> base::Result<std::unique_ptr<Interface>> {
      if (!in) return base::InvalidArgument("the Azure cloud provider needs a configuration file");
      std::string text = ReadAll(*in);
      UNICORV_ASSIGN_OR_RETURN(auto parsed, ParseConfig(text));
      UNICORV_ASSIGN_OR_RETURN(auto c, Cloud::New(parsed.first, parsed.second));
      return std::unique_ptr<Interface>(std::move(c));
    });
  });
}

}  // namespace unicorv::pkg::cloudprovider::azure
