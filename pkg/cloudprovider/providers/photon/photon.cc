/*
 * Turns a node's name into a VM ID and a list of addresses, and builds the provider from its
 * configuration. A remote node goes through GetInstanceID, which looks it up by name or by IP;
 * ClientFor makes a fresh client for that, the project's VMs are listed, and addresses come from a
 * network query whose task is waited for. The node recorded by CurrentNodeName takes a shorter
 * path, with its ID from the configuration and its addresses from the host's interfaces.
 * CurrentNodeName must therefore run first, or that node is looked up like a remote one. Register
 * ties ReadConfig and PCCloud::New to the provider's name.
 */
#include "pkg/cloudprovider/providers/photon/photon.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/util/net/ip.h"
#include "machinery/util/net/url.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/cloudprovider/gcfg.h"
#include "pkg/cloudprovider/transport.h"

namespace unicorv::pkg::cloudprovider::photon {
namespace {

namespace unet = machinery::util::net;

// Interfaces of the hypervisor's own MAC ranges face outside the cluster.
std::string AddressType(std::string_view mac) {
  // An empty MAC, or the "-" that NodeAddresses passes for a missing one, matches neither prefix
  // and so counts as internal. "00:50:56:aa:bb:cc" gives ExternalIP, "02:42:ac:11:00:02" gives
  // InternalIP.
  return mac.starts_with("00:50:56") || mac.starts_with("00:0c:29") ? "ExternalIP" : "InternalIP";
}

base::Result<std::string> HostName() {
  // The buffer is zeroed and one byte longer than the length passed on, so the text ends in a NUL
  // even if gethostname cuts a long name without adding one.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    // errno is turned into text before anything is logged, because logging may overwrite it.
    auto st = base::Internal(fmt::format("gethostname: {}", std::strerror(errno)));
    base::LogError("Photon Cloud Provider: get local hostname failed. Error[{}]", st.message());
    return st;
  }
  // An empty name is refused here, so a constructed provider has a non-empty LocalHostname.
  if (buf[0] == '\0') {
    base::LogError("unable to retrieve hostname for Instance ID");
    return base::Internal("unable to retrieve hostname for Instance ID");
  }
  return std::string(buf);
}

}  // namespace

// Goes over the text twice: once for its section headers, once for its variables. The first error
// ends the reading, so a caller gets a whole Config or none.
base::Result<Config> ReadConfig(std::istream* in) {
  if (!in) {
    return base::InvalidArgument(
        "cloud provider config file is missing. Please restart corvlet with --cloud-provider=photon "
        "--cloud-config=[path_to_config_file]");
  }
  const std::string text = ReadAll(*in);
  // The loop below meets a section only through its variables. This check on the text also refuses
  // an unknown section that holds none, such as a trailing "[Other]".
  UNICORV_RETURN_IF_ERROR(CheckGcfgSections(text, {"global"}));
  UNICORV_ASSIGN_OR_RETURN(auto vars, ParseGcfg(text));
  Config c;
  for (const auto& v : vars) {
    if (v.section != "global") {
      return base::InvalidArgument(fmt::format("line {}: invalid section {}", v.line, base::strings::Quote(v.section)));
    }
    // This `text` hides the file's text above and points at the field to fill. At most one of
    // `text` and `flag` is set: "vmid" sets `text`, "overrideip" sets `flag`, and an unknown key
    // leaves both null and is refused. Should a key occur twice in `vars`, the later value stays.
    std::string* text = v.name == "target" ? &c.CloudTarget : v.name == "project" ? &c.Project
                        : v.name == "vmid"  ? &c.VMID        : v.name == "ca-file" ? &c.CAFile : nullptr;
    bool* flag = v.name == "overrideip" ? &c.OverrideIP : v.name == "authentication" ? &c.AuthEnabled : nullptr;
    if (text) {
      *text = v.value;
    } else if (flag) {
      // A value that is not a boolean ends ReadConfig with GcfgBool's error instead of leaving the
      // default in place.
      UNICORV_ASSIGN_OR_RETURN(*flag, GcfgBool(v));
    } else {
      return base::InvalidArgument(fmt::format("line {}: invalid variable {} in section {}", v.line, base::strings::Quote(v.name), base::strings::Quote(v.section)));
    }
  }
  return c;
}

// GetPhotonClient calls this for each client it makes with authentication on, so a rewritten file
// takes effect at the next operation without a restart.
base::Result<Login> ReadLoginInfo(const std::string& path) {
  std::ifstream f(path);
  if (!f) {
    auto st = base::NotFound(fmt::format("open {}: {}", path, std::strerror(errno)));
    base::LogError("Photon Cloud Provider: Authentication is enabled but found no username/password at {}. Error[{}]",
                   path, st.message());
    return st;
  }
  constexpr size_t kMaxLine = 64 << 10;
  auto line = [&f](std::string* out) {
    // getline succeeds on a blank line and on a last line without a newline, but fails once
    // nothing is left. "admin\n" thus yields a user and then no password, while "\npw\n" yields an
    // empty user name. A line above 65536 bytes, counted before the carriage return is dropped, is
    // reported like a missing one.
    if (!std::getline(f, *out) || out->size() > kMaxLine) return false;
    if (out->ends_with('\r')) out->pop_back();
    return true;
  };
  Login l;
  if (!line(&l.user)) {
    base::LogError("Photon Cloud Provider: Empty username inside {}.", path);
    return base::InvalidArgument("Failed to create authentication enabled client with invalid username");
  }
  if (!line(&l.password)) {
    base::LogError("Photon Cloud Provider: Empty password set inside {}.", path);
    return base::InvalidArgument("Failed to create authentication enabled client with invalid password");
  }
  return l;
}

// The host name is fetched first because the constructor cannot report a failure. The constructor
// is private, out of make_unique's reach, hence the plain `new`. The controller is not contacted
// here.
base::Result<std::unique_ptr<PCCloud>> PCCloud::New(const Config& c, Settings s) {
  UNICORV_ASSIGN_OR_RETURN(auto host, HostName());
  return std::unique_ptr<PCCloud>(new PCCloud(c, std::move(s), std::move(host)));
}

// The API clients made later share this one HTTP client and its CA settings. The access token
// belongs to the single ApiClient and is not kept in the provider.
PCCloud::PCCloud(const Config& c, Settings s, std::string hostname)
    : cfg_(c),
      s_(std::move(s)),
      local_hostname_(std::move(hostname)),
      http_(std::make_shared<base::http::Client>(ClientOptionsFor(c.CAFile))) {}

// With authentication on, two clients are made in turn: one with an empty token, used to trade the
// password for a token, then one that carries the token. Either way the controller must answer its
// status before the client is handed out.
base::Result<std::unique_ptr<ApiClient>> PCCloud::GetPhotonClient() {
  if (cfg_.CloudTarget.empty()) return base::FailedPrecondition("Photon Controller endpoint was not specified.");
  auto client = std::make_unique<ApiClient>(http_, cfg_.CloudTarget, "", s_.client);
  if (cfg_.AuthEnabled) {
    // The token is a credential: it goes to the controller only over TLS.
    auto u = unet::ParseUrl(cfg_.CloudTarget);
    // This check stands before the login file is read and before any request, so with another
    // scheme neither the password nor a token leaves the process.
    if (!u.ok() || u->scheme != "https") {
      return base::InvalidArgument(fmt::format(
          "Photon Controller endpoint {} is not an https URL, which authentication requires", base::strings::Quote(cfg_.CloudTarget)));
    }
    UNICORV_ASSIGN_OR_RETURN(auto login, ReadLoginInfo(s_.login_info_path));
    auto token = client->TokenByPassword(login.user, login.password);
    if (!token.ok()) {
      base::LogError("Photon Cloud Provider: failed to get tokens by password");
      return token.status();
    }
    // The token is given to a client at construction, so the one without a token is replaced here.
    client = std::make_unique<ApiClient>(http_, cfg_.CloudTarget, *token, s_.client);
  }
  // Asking for the status now makes an unreachable or refusing controller fail here, before the
  // caller's real request is sent.
  auto status = client->Status();
  if (!status.ok()) {
    base::LogError("Photon Cloud Provider: new client creation failed. Error[{}]", status.status().message());
    return status.status();
  }
  UNICORV_V(2)("Photon Cloud Provider: Status of the new photon controller client: {}", *status);
  return client;
}

// Passes the result on unchanged; a failure is only logged once more, with the name of the
// operation that needed the client.
base::Result<std::unique_ptr<ApiClient>> PCCloud::ClientFor(std::string_view op) {
  auto client = GetPhotonClient();
  if (!client.ok()) {
    base::LogError("Photon Cloud Provider: Failed to get photon client for {}, error: [{}]", op,
                   client.status().message());
  }
  return client;
}

// Compares names exactly and takes the first match in list order, so of two VMs with the same name
// the later one is not reached. The ID may be empty; GetInstanceID deals with that.
base::Result<std::string> PCCloud::VMIDByNodename(const std::string& name) {
  auto client = ClientFor("getVMIDbyNodename");
  if (!client.ok()) return client.status();
  auto vms = (*client)->ListVms(cfg_.Project);
  if (!vms.ok()) {
    base::LogError("Photon Cloud Provider: Failed to GetVMs from project {} with nodeName {}, error: [{}]",
                   cfg_.Project, name, vms.status().message());
    return vms.status();
  }
  for (const auto& vm : *vms) {
    if (vm.name == name) return vm.id;
  }
  return base::NotFound(fmt::format("No matching started VM is found with name {}", name));
}

namespace {

// One network connection of a VM: its address (none when it has none) and MAC.
struct Connection {
  // Holds the text as the controller sent it, so "-" is still present here and is dropped in
  // NodeAddresses.
  std::optional<std::string> ip;
  std::optional<std::string> mac;
};

// A connection's text member; absent or null is none, any other kind but
// text fails the whole answer, so a garbled connection is never read as one
// without an address.
base::Result<std::optional<std::string>> ConnectionText(const rapidjson::Value& conn, const char* key) {
  auto it = conn.FindMember(key);
  if (it == conn.MemberEnd() || it->value.IsNull()) return std::optional<std::string>();
  if (!it->value.IsString()) {
    return base::Unavailable(fmt::format("photon: a network connection has a \"{}\" that is not text", key));
  }
  // The length is passed along so that text with an embedded NUL is kept whole.
  return std::optional<std::string>(std::in_place, it->value.GetString(), it->value.GetStringLength());
}

// The "networkConnections" of a finished network query; none when the
// answer names none.
base::Result<std::vector<Connection>> Connections(const Task& t) {
  // Null properties and a null or absent list are valid and give an empty vector. Any other
  // unexpected kind is an error.
  std::vector<Connection> out;
  const auto& p = t.properties;
  if (p.IsNull()) return out;
  if (!p.IsObject()) return base::Unavailable("photon: the network query's properties are not an object");
  auto list = p.FindMember("networkConnections");
  if (list == p.MemberEnd() || list->value.IsNull()) return out;
  if (!list->value.IsArray()) return base::Unavailable("photon: the \"networkConnections\" are not a list");
  for (const auto& c : list->value.GetArray()) {
    // One bad entry discards those already read, so callers do not take part of the list for all
    // of it.
    if (!c.IsObject()) return base::Unavailable("photon: the \"networkConnections\" hold an entry that is not an object");
    Connection conn;
    UNICORV_ASSIGN_OR_RETURN(conn.ip, ConnectionText(c, "ipAddress"));
    UNICORV_ASSIGN_OR_RETURN(conn.mac, ConnectionText(c, "macAddress"));
    out.push_back(std::move(conn));
  }
  return out;
}

}  // namespace

// Needs a network query and a wait for its task for each VM until one matches, one after another,
// so the time taken grows with the project. A failed VM list ends the lookup; a failure for a
// single VM does not.
base::Result<std::string> PCCloud::VMIDByIP(const std::string& ip) {
  auto client = ClientFor("getVMIDbyIP");
  if (!client.ok()) return client.status();
  auto vms = (*client)->ListVms(cfg_.Project);
  if (!vms.ok()) {
    base::LogError("Photon Cloud Provider: Failed to GetVMs for project {}. error: [{}]", cfg_.Project,
                   vms.status().message());
    return vms.status();
  }
  for (const auto& vm : *vms) {
    auto task = (*client)->GetNetworks(vm.id);
    if (!task.ok()) {
      base::LogWarning("Photon Cloud Provider: GetNetworks failed for vm.ID {}, error [{}]", vm.id,
                       task.status().message());
      // Skipping keeps one broken VM from blocking the lookup of the others. If the wanted address
      // was on the skipped VM, the result is NotFound and the cause is found in the log.
      continue;
    }
    auto done = (*client)->WaitForTask(task->id);
    if (!done.ok()) {
      base::LogWarning("Photon Cloud Provider: Wait task for GetNetworks failed for vm.ID {}, error [{}]", vm.id,
                       done.status().message());
      continue;
    }
    auto conns = Connections(*done);
    if (!conns.ok()) {
      base::LogWarning("Photon Cloud Provider: GetNetworks answered garbled for vm.ID {}, error [{}]", vm.id,
                       conns.status().message());
      continue;
    }
    for (const auto& c : *conns) {
      // A connection without an address compares unequal to any string. The test for an empty `ip`
      // keeps an empty node name from matching a connection whose address is empty text.
      if (c.ip == ip && !ip.empty()) return vm.id;
    }
  }
  return base::NotFound(fmt::format("No matching VM is found with IP {}", ip));
}

// The configuration decides whether node names are read as VM names or as IP addresses; there is
// no fallback from one to the other. A matching VM with an empty ID counts as not found, so
// callers do not get an empty ID from a lookup.
base::Result<std::string> PCCloud::GetInstanceID(const std::string& node) {
  UNICORV_ASSIGN_OR_RETURN(auto id, cfg_.OverrideIP ? VMIDByIP(node) : VMIDByNodename(node));
  if (id.empty()) return InstanceNotFound();
  return id;
}

// Until CurrentNodeName has recorded a name no node is local, not even one with an empty name.
bool PCCloud::IsLocal(const NodeName& node) const {
  base::MutexLock l(mu_);
  return !local_cvz_hostname_.empty() && node == local_cvz_hostname_;
}

// Records the name it is given, not the host name found at construction. A later call replaces the
// earlier name.
base::Result<NodeName> PCCloud::CurrentNodeName(const std::string& hostname) {
  base::MutexLock l(mu_);
  local_cvz_hostname_ = hostname;
  return hostname;
}

// IsLocal releases the lock before the lookup starts, so no request to the controller runs while
// mu_ is held. For the local node the configured ID is returned as written, without asking the
// controller.
base::Result<std::string> PCCloud::LocalOrLookup(const NodeName& node, std::string_view op) {
  if (IsLocal(node)) return cfg_.VMID;
  auto id = GetInstanceID(node);
  if (!id.ok()) {
    base::LogError("Photon Cloud Provider: getInstanceID failed for {}. Error[{}]", op, id.status().message());
    return id.status();
  }
  return id;
}

base::Result<std::string> PCCloud::ExternalID(const NodeName& node) { return LocalOrLookup(node, "ExternalID"); }
base::Result<std::string> PCCloud::InstanceID(const NodeName& node) { return LocalOrLookup(node, "InstanceID"); }

base::Result<std::vector<api::NodeAddress>> PCCloud::LocalAddresses() {
  const auto& nw = s_.interfaces ? *s_.interfaces : unet::SystemInterfaces();
  std::vector<api::NodeAddress> out;
  auto ifaces = nw.Interfaces();
  if (!ifaces.ok()) {
    base::LogError("Photon Cloud Provider: net.Interfaces() failed for NodeAddresses. Error[{}]",
                   ifaces.status().message());
    return ifaces.status();
  }
  for (const auto& iface : *ifaces) {
    auto addrs = nw.Addrs(iface);
    if (!addrs.ok()) {
      base::LogWarning("Photon Cloud Provider: Failed to extract addresses for NodeAddresses. Error[{}]",
                       addrs.status().message());
      // An interface whose addresses cannot be read is left out and the rest still count, whereas
      // failing to list the interfaces fails the whole call.
      continue;
    }
    for (const auto& cidr : *addrs) {
      auto ip = unet::ParseIP(std::string_view(cidr).substr(0, cidr.find('/')));
      if (!ip || !ip->is_v4() || ip->is_loopback()) continue;
      api::helper::AddToNodeAddresses(&out, {{AddressType(iface.HardwareAddr), ip->to_string()}});
    }
  }
  return out;
}

// The ID lookup and the address query use separate clients and list the VMs separately. A VM
// deleted in between is therefore missing from the second list and gives NotFound. Unlike in
// VMIDByIP, a failed query is an error here, since there is no other VM to go on to.
base::Result<std::vector<api::NodeAddress>> PCCloud::NodeAddresses(const NodeName& node) {
  if (IsLocal(node)) return LocalAddresses();
  auto id = GetInstanceID(node);
  if (!id.ok()) {
    base::LogError("Photon Cloud Provider: getInstanceID failed for NodeAddresses. Error[{}]", id.status().message());
    return id.status();
  }
  auto client = ClientFor("NodeAddresses");
  if (!client.ok()) return client.status();
  auto vms = (*client)->ListVms(cfg_.Project);
  if (!vms.ok()) {
    base::LogError("Photon Cloud Provider: Failed to GetVMs for project {}. Error[{}]", cfg_.Project,
                   vms.status().message());
    return vms.status();
  }
  // Matches by ID because `node` may be an IP address when OverrideIP is set.
  auto vm = std::find_if(vms->begin(), vms->end(), [&](const Vm& v) { return v.id == *id; });
  if (vm == vms->end()) {
    std::string text = fmt::format("Failed to find the node {} from Photon Controller endpoint", node);
    base::LogError("{}", text);
    return base::NotFound(text);
  }
  auto task = (*client)->GetNetworks(vm->id);
  if (!task.ok()) {
    base::LogError("Photon Cloud Provider: GetNetworks failed for node {} with vm.ID {}. Error[{}]", node, vm->id,
                   task.status().message());
    return task.status();
  }
  auto done = (*client)->WaitForTask(task->id);
  if (!done.ok()) {
    base::LogError("Photon Cloud Provider: Wait task for GetNetworks failed for node {} with vm.ID {}. Error[{}]", node,
                   vm->id, done.status().message());
    return done.status();
  }
  auto conns = Connections(*done);
  if (!conns.ok()) {
    base::LogError("Photon Cloud Provider: GetNetworks answered garbled for node {} with vm.ID {}. Error[{}]", node,
                   vm->id, conns.status().message());
    return conns.status();
  }
  std::vector<api::NodeAddress> out;
  for (const auto& c : *conns) {
    // "-" is how the controller writes a connection without an address.
    if (!c.ip || *c.ip == "-") continue;
    api::helper::AddToNodeAddresses(&out, {{AddressType(c.mac.value_or("-")), *c.ip}});
  }
  return out;
}

// This and the next two methods answer a fixed error without contacting the controller.
base::Status PCCloud::AddSSHKeyToAllInstances(const std::string&, const std::string&) {
  return base::Unimplemented("unimplemented");
}
base::Result<std::string> PCCloud::InstanceTypeByProviderID(const std::string&) {
  return base::Unimplemented("unimplemented");
}
base::Result<std::vector<api::NodeAddress>> PCCloud::NodeAddressesByProviderID(const std::string&) {
  return base::Unimplemented("unimplemented");
}

void Register() {
  static std::once_flag once;
  // call_once lets Register be called repeatedly and from several threads while the factory is
  // registered a single time.
  std::call_once(once, [] {
    RegisterCloudProvider(kProviderName, [](std::istream* in) -> base::Result<std::unique_ptr<Interface>> {
      auto cfg = ReadConfig(in);
      if (!cfg.ok()) {
        base::LogError("Photon Cloud Provider: failed to read in cloud provider config file. Error[{}]",
                       cfg.status().message());
        return cfg.status();
      }
      // No Settings are passed, so a provider built this way uses the default login file path and
      // the system's interfaces.
      UNICORV_ASSIGN_OR_RETURN(auto cloud, PCCloud::New(*cfg));
      return std::unique_ptr<Interface>(std::move(cloud));
    });
  });
}

}  // namespace unicorv::pkg::cloudprovider::photon
