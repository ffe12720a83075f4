/*
 * Reads the provider's settings, keeps one logged-in vCenter session, and answers questions about
 * nodes from it. Register installs a factory that runs ReadConfig and then VSphere::New, which
 * fills in defaults and settles the local machine's name. Queries that need vCenter go through
 * VmAndProperty: it has Login check or renew the session, takes a reference through Current,
 * resolves the VM's inventory path and reads one property. The session pointer is guarded by mu_,
 * and shared ownership lets a running query finish on a session that another thread has replaced.
 */
#include "pkg/cloudprovider/providers/vsphere/vsphere.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "base/file.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/util/net/ip.h"
#include "machinery/util/net/url.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/cloudprovider/gcfg.h"
#include "pkg/cloudprovider/providers/vsphere/metrics.h"
#include "pkg/cloudprovider/providers/vsphere/session.h"
#include "pkg/cloudprovider/transport.h"

namespace unicorv::pkg::cloudprovider::vsphere {
namespace {

namespace unet = machinery::util::net;

const MoRef kServiceInstance{"ServiceInstance", "ServiceInstance"};

// The prefixes are in lower case, so the caller must lower the address before asking.
bool HypervisorMac(std::string_view mac) { return mac.starts_with("00:50:56") || mac.starts_with("00:0c:29"); }

void AddBoth(std::vector<api::NodeAddress>* out, const std::string& ip) {
  api::helper::AddToNodeAddresses(out, {{"ExternalIP", ip}, {"InternalIP", ip}});
}

}  // namespace

// A null stream is an error, not an empty configuration. Settings are applied in the order the
// parser returns them, so the last of a repeated one wins.
base::Result<Config> ReadConfig(std::istream* in) {
  if (!in) return base::InvalidArgument("no vSphere cloud provider config file given");
  const std::string text = ReadAll(*in);
  UNICORV_RETURN_IF_ERROR(CheckGcfgSections(text, {"global", "network", "disk"}));
  UNICORV_ASSIGN_OR_RETURN(auto vars, ParseGcfg(text));
  Config c;
  for (const auto& v : vars) {
    const std::string key = v.section + "." + v.name;
    // Plain string settings share one assignment through this pointer. Null means the key is
    // either one of the typed settings handled below or unknown, and an unknown key is an error.
    std::string* text = key == "global.user"          ? &c.User
                        : key == "global.password"    ? &c.Password
                        : key == "global.server"      ? &c.VCenterIP
                        : key == "global.port"        ? &c.VCenterPort
                        : key == "global.datacenter"  ? &c.Datacenter
                        : key == "global.datastore"   ? &c.Datastore
                        : key == "global.working-dir" ? &c.WorkingDir
                        : key == "global.vm-uuid"     ? &c.VMUUID
                        : key == "global.vm-name"     ? &c.VMName
                        : key == "global.ca-file"     ? &c.CAFile
                        : key == "network.public-network" ? &c.PublicNetwork
                        : key == "disk.scsicontrollertype" ? &c.SCSIControllerType
                                                           : nullptr;
    if (text) {
      *text = v.value;
    } else if (key == "global.insecure-flag") {
      UNICORV_ASSIGN_OR_RETURN(c.InsecureFlag, GcfgBool(v));
    } else if (key == "global.soap-roundtrip-count") {
      // The digits are checked first because from_chars stops at the first character it can't use
      // and still reports success: "3x" would be read as 3.
      if (v.value.empty() || v.value.find_first_not_of("0123456789") != std::string::npos) {
        return base::InvalidArgument(fmt::format("line {}: invalid unsigned integer {}", v.line, base::strings::Quote(v.value)));
      }
      // Every value the field holds; a larger one is refused, not cut down.
      if (std::from_chars(v.value.data(), v.value.data() + v.value.size(), c.RoundTripperCount).ec != std::errc()) {
        return base::InvalidArgument(fmt::format("line {}: soap-roundtrip-count {} is out of range (at most {})", v.line,
                                                 v.value, std::numeric_limits<decltype(c.RoundTripperCount)>::max()));
      }
    } else if (v.section != "global" && v.section != "network" && v.section != "disk") {
      return base::InvalidArgument(fmt::format("line {}: invalid section {}", v.line, base::strings::Quote(v.section)));
    } else {
      return base::InvalidArgument(fmt::format("line {}: invalid variable {} in section {}", v.line, base::strings::Quote(v.name), base::strings::Quote(v.section)));
    }
  }
  return c;
}

bool CheckControllerSupported(std::string_view kind) { return kind == "lsilogic-sas" || kind == "pvscsi"; }

std::string DiskFormatValidOptions() { return "eagerzeroedthick, thin, zeroedthick"; }

// Turns the serial number's byte list into the dashed form. "VMware-56 4d 00 11 22 33 44 55-66 77
// 88 99 aa bb cc dd" loses its prefix, spaces and dash, leaving 32 characters, and comes out as
// "564d0011-2233-4455-6677-8899aabbccdd".
base::Result<std::string> UUIDFromProductSerial(std::string_view raw) {
  std::string s(raw);
  // For text that is all whitespace, this erases everything; the next line then computes npos + 1,
  // which is 0, and erases nothing more. The prefix test rejects the empty result.
  s.erase(0, s.find_first_not_of(" \t\r\n"));
  s.erase(s.find_last_not_of(" \t\r\n") + 1);
  if (!s.starts_with("VMware-")) {
    return base::InvalidArgument(fmt::format("Failed to match Prefix, UUID read from the file is {}", raw));
  }
  s.erase(0, 7);
  std::erase(s, ' ');
  std::erase(s, '-');
  if (s.size() != 32) return base::InvalidArgument(fmt::format("Length check failed, UUID read from the file is {}", raw));
  return fmt::format("{}-{}-{}-{}-{}", s.substr(0, 8), s.substr(8, 4), s.substr(12, 4), s.substr(16, 4), s.substr(20));
}

VSphere::VSphere(Config c, Settings s, std::shared_ptr<base::http::Client> http)
    : cfg_(std::move(c)), s_(std::move(s)), http_(std::move(http)) {}

VSphere::~VSphere() {
  {
    // The cleanup thread is stopped and joined before mu_ is taken: joining with mu_ held would
    // deadlock if that thread were waiting for it.
    base::MutexLock c(cleanup_mu_);
    if (cleanup_.joinable()) {
      cleanup_.request_stop();
      cleanup_.join();
    }
  }
  base::MutexLock l(mu_);
  // The logout is a best effort, since a destructor has nowhere to report its failure.
  if (session_) (void)session_->soap->Call("Logout", session_->session_manager);
}

// Defaults are put into the configuration before the object is built from it, because the session
// and endpoint code reads the object's copy and does not fill gaps itself.
base::Result<std::unique_ptr<VSphere>> VSphere::New(Config c, Settings s) {
  if (c.SCSIControllerType.empty()) {
    c.SCSIControllerType = "pvscsi";
  } else if (!CheckControllerSupported(c.SCSIControllerType)) {
    base::LogError("{} is not a supported SCSI Controller type. Please configure 'lsilogic-sas' OR 'pvscsi'",
                   c.SCSIControllerType);
    return base::InvalidArgument("Controller type not supported. Please configure 'lsilogic-sas' OR 'pvscsi'");
  }
  if (!c.WorkingDir.empty()) {
    // Brings the folder to one form ending in a single slash, since VmPath appends the VM's name
    // directly: "k8s", "./k8s" and "k8s//" each become "k8s/".
    std::string clean = std::filesystem::path(c.WorkingDir).lexically_normal().string();
    while (clean.size() > 1 && clean.ends_with('/')) clean.pop_back();
    c.WorkingDir = clean + "/";
  }
  // Zero counts as unset, so a configured 0 also gives three tries and does not turn retries off.
  if (c.RoundTripperCount == 0) c.RoundTripperCount = 3;
  if (c.VCenterPort.empty()) c.VCenterPort = "443";
  base::http::ClientOptions o = ClientOptionsFor(c.CAFile);
  if (c.InsecureFlag) {
    base::LogWarning("vSphere: insecure-flag is set, vCenter's certificate is not verified");
    // Starts from the TLS settings already derived from the CA file, if there are some, so that
    // setting the flag does not discard them.
    base::http::TlsFiles tls = o.tls.value_or(base::http::TlsFiles{});
    tls.insecure_skip_verify = true;
    o.tls = tls;
  }
  // The configuration is copied here, not moved, because its VMName is still read below.
  std::unique_ptr<VSphere> vs(new VSphere(c, std::move(s), std::make_shared<base::http::Client>(o)));
  // With a configured name nothing here contacts vCenter, so a bad server, port or login shows up
  // only at the first operation that needs a session.
  if (!c.VMName.empty()) {
    vs->local_instance_id_ = c.VMName;
    return vs;
  }
  UNICORV_V(4)("Cannot find VMName from cloud config file, start obtaining it from vCenter");
  // The machine's serial file is read only when no UUID is configured, so a configured one also
  // works where that file can't be read.
  if (vs->cfg_.VMUUID.empty()) {
    auto serial = base::ReadFile(vs->s_.product_serial_file);
    if (!serial.ok()) {
      return base::Status(serial.status().code(),
                          fmt::format("error retrieving vm uuid: {}", serial.status().message()));
    }
    UNICORV_ASSIGN_OR_RETURN(vs->cfg_.VMUUID, UUIDFromProductSerial(*serial));
  }
  if (vs->cfg_.VMUUID.empty()) return base::InvalidArgument("unable to determine machine ID from cloud configuration or sysfs");
  // A session of its own, logged out again: the record keeps none yet.
  UNICORV_ASSIGN_OR_RETURN(auto session, vs->NewSession());
  // The result is checked only after the logout; returning early on a failed lookup would leave
  // the session open on the server.
  auto name = vs->VMNameByUUID(*session);
  (void)session->soap->Call("Logout", session->session_manager);
  UNICORV_ASSIGN_OR_RETURN(vs->local_instance_id_, std::move(name));
  return vs;
}

base::Result<std::string> VSphere::Endpoint(std::string_view path) const {
  if (cfg_.VCenterIP.empty()) return base::InvalidArgument("vSphere: no server configured");
  // An address literal may come bracketed or not; a server that holds a
  // port, path or credentials of its own is no host.
  std::string_view host = cfg_.VCenterIP;
  // "[::1]" becomes "::1", the bare form that the parsed host name is compared with below.
  // Brackets around something without a colon are left in place.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']' && host.find(':') != std::string_view::npos) {
    host = host.substr(1, host.size() - 2);
  }
  const std::string url = "https://" + unet::JoinHostPort(host, cfg_.VCenterPort) + std::string(path);
  auto u = unet::ParseUrl(url);
  // The port must be non-empty and all digits, and a host with a colon must parse as an IP
  // address, so "host:8443" as the server is refused.
  const bool valid = u.ok() && u->userinfo.empty() && u->path == path && u->raw_query.empty() &&
                     u->fragment.empty() && u->Hostname() == host && u->Port() == cfg_.VCenterPort &&
                     !cfg_.VCenterPort.empty() && cfg_.VCenterPort.find_first_not_of("0123456789") == std::string::npos &&
                     (host.find(':') == std::string_view::npos || unet::ParseIP(host));
  if (!valid) {
    return base::InvalidArgument(fmt::format("vSphere: server {} and port {} make no valid endpoint",
                                             base::strings::Quote(cfg_.VCenterIP), base::strings::Quote(cfg_.VCenterPort)));
  }
  return url;
}

base::Result<std::string> VSphere::VMNameByUUID(Session& s) {
  UNICORV_ASSIGN_OR_RETURN(auto dc, s.FindByPath(cfg_.Datacenter));
  // Works on a copy, without whitespace and in lower case, so a UUID pasted in capitals or with a
  // trailing newline still matches. Dashes are kept.
  std::string uuid = cfg_.VMUUID;
  std::erase_if(uuid, [](char ch) { return std::isspace(static_cast<unsigned char>(ch)); });
  std::transform(uuid.begin(), uuid.end(), uuid.begin(), [](unsigned char ch) { return std::tolower(ch); });
  // The search is limited to the configured datacenter, and vmSearch set to true looks for virtual
  // machines, not hosts.
  UNICORV_ASSIGN_OR_RETURN(auto res, s.soap->Call("FindByUuid", s.search_index,
                                                  MoRefXml("datacenter", dc) + "<uuid>" + XmlEscape(uuid) +
                                                      "</uuid><vmSearch>true</vmSearch>"));
  const XmlElement* ret = res.Child("returnval");
  if (!ret) return base::NotFound("unable to find machine reference by UUID");
  UNICORV_ASSIGN_OR_RETURN(auto prop, s.Property(MoRefOf(*ret), "name"));
  const XmlElement* val = ValOf(prop);
  // A machine without a name property gives an empty string, not an error.
  return val ? val->text : std::string();
}

base::Result<VSphere::VmRef> VSphere::VirtualMachineByName(Session& s, const std::string& node) {
  VmRef out;
  UNICORV_ASSIGN_OR_RETURN(out.datacenter, s.FindByPath(cfg_.Datacenter));
  UNICORV_ASSIGN_OR_RETURN(out.vm, s.FindByPath(VmPath(node)));
  return out;
}

// The order is fixed by the protocol: the service content can be read without a login and names
// the session manager that Login must be called on. The session is returned only after the login
// succeeded, so callers never get a half-built one.
base::Result<std::shared_ptr<VSphere::Session>> VSphere::NewSession() {
  UNICORV_ASSIGN_OR_RETURN(const std::string url, Endpoint("/sdk"));
  auto s = std::make_shared<Session>();
  s->soap = std::make_unique<SoapClient>(http_, url, cfg_.RoundTripperCount, s_.request_timeout);
  UNICORV_ASSIGN_OR_RETURN(auto content, s->soap->Call("RetrieveServiceContent", kServiceInstance));
  const XmlElement* ret = content.Child("returnval");
  if (!ret) return base::Unavailable("vSphere: the service content is empty");
  for (auto [name, ref] : {std::pair{"sessionManager", &s->session_manager},
                           std::pair{"propertyCollector", &s->property_collector},
                           std::pair{"searchIndex", &s->search_index},
                           std::pair{"virtualDiskManager", &s->virtual_disk_manager},
                           std::pair{"fileManager", &s->file_manager}}) {
    // A manager missing from the answer fails the whole session here, so later calls can rely on
    // the references having been filled in.
    const XmlElement* e = ret->Child(name);
    if (!e) return base::Unavailable(fmt::format("vSphere: the service content names no {}", name));
    *ref = MoRefOf(*e);
  }
  UNICORV_RETURN_IF_ERROR(s->soap
                              ->Call("Login", s->session_manager,
                                     "<userName>" + XmlEscape(cfg_.User) + "</userName><password>" +
                                         XmlEscape(cfg_.Password) + "</password>")
                              .status());
  return s;
}

// Leaves session_ usable when it returns OK. The lock is held across the network calls, so threads
// that find the session expired at the same moment wait for one renewal and do not each log in.
base::Status VSphere::Login() {
  base::MutexLock l(mu_);
  if (!session_) {
    auto s = NewSession();
    if (!s.ok()) return s.status();
    session_ = *s;
    return base::OkStatus();
  }
  auto cur = session_->Property(session_->session_manager, "currentSession");
  // vCenter may report an expired session in two ways: a successful answer with currentSession
  // unset, or a NotAuthenticated fault. Both lead to a new login. Another error, such as a
  // timeout, is returned and the old session is kept for the next attempt.
  bool live = cur.ok() && ValOf(*cur) != nullptr;
  if (!cur.ok() && FaultType(cur.status()) != "NotAuthenticated") {
    base::LogError("Error while obtaining user session. err: {}", base::strings::Quote(cur.status().message()));
    return cur.status();
  }
  if (live) return base::OkStatus();
  base::LogWarning("Creating new client session since the existing session is not valid or not authenticated");
  (void)session_->soap->Call("Logout", session_->session_manager);
  // Dropped before the new login, so if that fails session_ is null and the next Login starts
  // afresh.
  session_.reset();
  auto s = NewSession();
  if (!s.ok()) return s.status();
  session_ = *s;
  return base::OkStatus();
}

// A folder with a leading slash is taken as a full inventory path; another one lies under the
// datacenter's "vm" folder. For node "n1", both "/dc1/vm/k8s/" and, in datacenter "dc1", "k8s/"
// lead to the same VM, the first as "/dc1/vm/k8s/n1", the second as "dc1/vm/k8s/n1".
std::string VSphere::VmPath(const std::string& name) const {
  if (cfg_.WorkingDir.starts_with('/')) return cfg_.WorkingDir + name;
  return cfg_.Datacenter + "/vm/" + cfg_.WorkingDir + name;
}

// Returns a counted reference, so the session object outlives a replacement by Login while the
// caller still uses it.
std::shared_ptr<VSphere::Session> VSphere::Current() {
  base::MutexLock l(mu_);
  return session_;
}

base::Result<VSphere::VmProperty> VSphere::VmAndProperty(const NodeName& node, std::string_view property) {
  if (auto st = Login(); !st.ok()) {
    base::LogError("Failed to login into vCenter - {}", st.message());
    return st;
  }
  std::shared_ptr<Session> s = Current();
  VmProperty out;
  out.path = VmPath(node);
  if (out.path.starts_with('/')) out.path.erase(0, 1);  // one form however the folder was written
  auto vm = VirtualMachineByName(*s, node);
  // Only a failed path lookup is reported as a missing instance. Other errors pass through
  // unchanged, so an unreachable vCenter is not mistaken for a deleted node.
  if (!vm.ok()) return vm.status().code() == base::Code::kNotFound ? InstanceNotFound() : vm.status();
  out.vm = vm->vm;
  UNICORV_ASSIGN_OR_RETURN(out.answer, s->Property(out.vm, property));
  // Points into the answer stored beside it, so it must be set after the answer and read only
  // while that answer lives. It is null when the property is unset.
  out.val = ValOf(out.answer);
  return out;
}

cloudprovider::Zones* VSphere::GetZones() {
  UNICORV_V(1)("The vSphere cloud provider does not support zones");
  return nullptr;
}

// Reads addresses from the host itself, without vCenter. Only interfaces whose hardware address
// has a VMware prefix count, which leaves out bridges and other virtual interfaces with different
// prefixes.
base::Result<std::vector<api::NodeAddress>> VSphere::LocalAddresses() {
  const auto& nw = s_.interfaces ? *s_.interfaces : unet::SystemInterfaces();
  auto ifaces = nw.Interfaces();
  if (!ifaces.ok()) {
    base::LogError("Failed to list the host's network interfaces: {}", ifaces.status().message());
    return ifaces.status();
  }
  std::vector<api::NodeAddress> out;
  for (const auto& iface : *ifaces) {
    auto addrs = nw.Addrs(iface);
    // One unreadable interface is skipped with a warning; only a failure to list the interfaces
    // fails the call.
    if (!addrs.ok()) {
      base::LogWarning("Failed to extract addresses for NodeAddresses - {}", addrs.status().message());
      continue;
    }
    for (const auto& cidr : *addrs) {
      auto ip = unet::ParseIP(std::string_view(cidr).substr(0, cidr.find('/')));
      if (!ip || !ip->is_v4() || ip->is_loopback()) continue;
      std::string mac = iface.HardwareAddr;
      std::transform(mac.begin(), mac.end(), mac.begin(), [](unsigned char ch) { return std::tolower(ch); });
      if (HypervisorMac(mac)) AddBoth(&out, ip->to_string());
      UNICORV_V(4)("Find local IP address {} and set type to {}", ip->to_string(), HypervisorMac(mac) ? "both" : "none");
    }
  }
  return out;
}

base::Result<std::vector<api::NodeAddress>> VSphere::NodeAddresses(const NodeName& node) {
  if (node == local_instance_id_) return LocalAddresses();
  auto vm = VmAndProperty(node, "guest.net");
  if (!vm.ok()) {
    base::LogError("Failed to getVMandMO for NodeAddresses: err {}", vm.status().message());
    return vm.status();
  }
  std::vector<api::NodeAddress> out;
  // A guest that reports no network data gives an empty list and no error, so callers can't take
  // success to mean that there is an address.
  if (!vm->val) return out;
  for (const XmlElement* nic : vm->val->All("GuestNicInfo")) {
    // The network name must match exactly, including case; adapters on other networks are ignored.
    if (nic->Text("network") != cfg_.PublicNetwork) continue;
    for (const XmlElement* addr : nic->All("ipAddress")) {
      // The guest's own text, as long as it names an IPv4 address.
      auto ip = unet::ParseIP(addr->text);
      if (ip && unet::To4(*ip)) AddBoth(&out, addr->text);
    }
  }
  return out;
}

namespace {

// Whether the VM's summary says it runs; logs why not.
bool PoweredOn(const XmlElement* summary, const std::string& node) {
  // A missing summary or runtime section counts as not running, as does a state other than
  // "poweredOn", such as "suspended".
  const XmlElement* runtime = summary ? summary->Child("runtime") : nullptr;
  if (runtime && runtime->Text("powerState") == "poweredOn") return true;
  const XmlElement* config = summary ? summary->Child("config") : nullptr;
  // Being a template only changes the log text; the result is false either way.
  if (config && config->Text("template") == "true") {
    base::LogWarning("VM {}, is a template", node);
  } else {
    base::LogWarning("VM {}, is not in {} state", node, "poweredOn");
  }
  return false;
}

}  // namespace

base::Result<std::string> VSphere::IdOf(const NodeName& node, std::string_view op, bool instance) {
  // The local node is answered from the configuration alone, with no login and no check of its
  // power state.
  if (node == local_instance_id_) return cfg_.WorkingDir + local_instance_id_;
  auto vm = VmAndProperty(node, "summary");
  if (!vm.ok()) {
    base::LogError("Failed to getVMandMO for {}: err {}", op, vm.status().message());
    return vm.status();
  }
  if (!PoweredOn(vm->val, node)) return InstanceNotFound();
  // Both ids come from the slash-free path VmAndProperty built: "dc1/vm/k8s/n1" is the external id
  // and "/dc1/vm/k8s/n1" the instance id.
  return instance ? "/" + vm->path : vm->path;
}

base::Result<std::string> VSphere::ExternalID(const NodeName& node) { return IdOf(node, "ExternalID", false); }
base::Result<std::string> VSphere::InstanceID(const NodeName& node) { return IdOf(node, "InstanceID", true); }

// Has no shortcut for the local node. A VM that exists but is not powered on gives false, while
// one that can't be found gives the instance-not-found error, so callers must handle both.
base::Result<bool> VSphere::NodeExists(const NodeName& node) {
  if (node.empty()) return false;
  auto vm = VmAndProperty(node, "summary");
  if (!vm.ok()) {
    base::LogError("Failed to getVMandMO for NodeExists: err {}", vm.status().message());
    return vm.status();
  }
  return PoweredOn(vm->val, node);
}

void Register() {
  static std::once_flag once;
  // Repeated calls register the metrics and the provider a single time. The factory runs only when
  // a provider is created, so configuration errors are returned then and not from Register.
  std::call_once(once, [] {
    RegisterMetrics();
    RegisterCloudProvider(kProviderName, [](std::istream* in) -> base::Result<std::unique_ptr<Interface>> {
      UNICORV_ASSIGN_OR_RETURN(auto cfg, ReadConfig(in));
      UNICORV_ASSIGN_OR_RETURN(auto vs, VSphere::New(std::move(cfg)));
      return std::unique_ptr<Interface>(std::move(vs));
    });
  });
}

}  // namespace unicorv::pkg::cloudprovider::vsphere
