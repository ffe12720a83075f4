/*
 * Imitates a vCenter over HTTPS, answering SOAP calls from state held in memory. The handler set
 * up in Start parses a request, records its method name and passes it to Handle for the inventory
 * endpoint or to Pbm for the storage policy endpoint. Both work on the same sessions, and Handle
 * leans on Property, Reconfigure and Task for reads, device changes and task results. One mutex
 * guards the state: the public setters and getters take it themselves, while these helpers expect
 * it to be held already. Tests fill the inventory through the Add methods and arm failures through
 * the Fail methods.
 */
#include "pkg/cloudprovider/providers/vsphere/fake/fake.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace unicorv::pkg::cloudprovider::vsphere::fake {
namespace {

// The body is inserted as it is, so callers must pass finished XML with its text already escaped.
// The xsi prefix declared here is the one the type attributes in the answers rely on.
std::string Envelope(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><soapenv:Envelope )"
         R"(xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" )"
         R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body>)" +
         body + "</soapenv:Body></soapenv:Envelope>";
}

// Puts the fault type both into the name of the detail element and into its xsi:type, so
// "InvalidLogin" gives an InvalidLoginFault element of type InvalidLogin. The type is not escaped
// and must be a plain XML name; the text is escaped.
std::string Fault(const std::string& type, const std::string& text) {
  return fmt::format(R"(<soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>{}</faultstring>)"
                     R"(<detail><{}Fault xmlns="urn:vim25" xsi:type="{}"/></detail></soapenv:Fault>)",
                     XmlEscape(text), type, type);
}

// Escapes just the value. The element name and the type go in unchanged and must be valid XML as
// given.
std::string MoRef(const std::string& name, const std::string& type, const std::string& value) {
  return fmt::format(R"(<{} type="{}">{}</{}>)", name, type, XmlEscape(value), name);
}

}  // namespace

// The handler keeps a raw pointer to the object. Moving the unique_ptr out to the caller leaves
// the object at the same address, so the pointer stays valid for as long as the object lives.
base::Result<std::unique_ptr<VCenter>> VCenter::Start(const fakecloud::Pki& pki, std::string user,
                                                      std::string password) {
  std::unique_ptr<VCenter> v(new VCenter());
  v->user_ = std::move(user);
  v->password_ = std::move(password);
  VCenter* raw = v.get();
  UNICORV_ASSIGN_OR_RETURN(v->server_, fakecloud::Server::Start(pki, [raw](base::http::ServerRequest& r,
                                                                          base::http::ResponseWriter& w) {
    // The path picks the service. Another path, or a method other than POST, gets a 404 and is not
    // recorded in calls_.
    const bool pbm = r.path == "/pbm/sdk";
    if ((r.path != "/sdk" && !pbm) || r.msg.method() != base::http::bh::verb::post) {
      (void)w.Send(fakecloud::Reply(404, "not found", "text/plain"));
      return;
    }
    auto doc = ParseXml(r.msg.body());
    const XmlElement* body = doc.ok() ? doc->Child("Body") : nullptr;
    if (!body || body->children.empty()) {
      (void)w.Send(fakecloud::Reply(500, Envelope(Fault("InvalidRequest", "no SOAP body")), "text/xml"));
      return;
    }
    // The first element inside the SOAP body is the call, and its name is the method name.
    const XmlElement& call = body->children.front();
    auto c = r.msg.find(base::http::bh::field::cookie);
    std::string cookie = c == r.msg.end() ? "" : std::string(c->value());
    std::string set_cookie;
    int status = 200;
    std::string answer;
    {
      // Held for the whole call, so requests are handled one at a time and each sees the complete
      // effect of the one before. Handle, Pbm and their helpers must not lock mu_ again. The reply
      // is sent after the lock is released.
      base::MutexLock l(raw->mu_);
      raw->calls_.push_back(call.name);
      if (pbm) {
        // The policy endpoint gets the bare session ID in this header, whereas the inventory
        // endpoint reads it from a cookie with a "vcsession=" prefix.
        auto h = r.msg.find("vcSessionCookie");
        answer = raw->Pbm(call.name, call, h == r.msg.end() ? "" : std::string(h->value()), &status);
      } else {
        answer = raw->Handle(call.name, call, cookie, &set_cookie, &status);
      }
    }
    auto res = fakecloud::Reply(status, Envelope(answer), "text/xml; charset=utf-8");
    // Handle fills set_cookie just for a successful Login, so other replies carry no cookie.
    if (!set_cookie.empty()) res.set(base::http::bh::field::set_cookie, set_cookie + "; Path=/; Secure; HttpOnly");
    (void)w.Send(std::move(res));
  }));
  return v;
}

// A second call with the same name replaces the earlier entry. An empty folder means the datastore
// sits directly under the datacenter's datastore folder; FindByInventoryPath builds the path
// accordingly.
void VCenter::AddDatastore(const std::string& name, int64_t free_space, std::string type, std::string folder) {
  base::MutexLock l(mu_);
  datastores_[name] = {free_space, std::move(type), std::move(folder)};
}

// The names refer to datastores by name, and nothing here checks that they have been added.
void VCenter::AddHost(const std::string& name, std::vector<std::string> datastores) {
  base::MutexLock l(mu_);
  hosts_[name] = std::move(datastores);
}

void VCenter::AddPolicy(Policy p) {
  base::MutexLock l(mu_);
  policies_.push_back(std::move(p));
}

bool VCenter::HasVm(const std::string& path) const {
  base::MutexLock l(mu_);
  return std::any_of(vms_.begin(), vms_.end(), [&](const auto& v) { return v.second.path == path; });
}

// Returns a copy taken under the lock. An unknown path and a VM without options both give an empty
// map.
std::map<std::string, std::string> VCenter::ExtraConfig(const std::string& path) const {
  base::MutexLock l(mu_);
  for (const auto& [id, vm] : vms_) {
    if (vm.path == path) return vm.extra_config;
  }
  return {};
}

// Answers from a record made when the disk was created. Detaching the disk or destroying its VM
// leaves that record in place, so the policy and format can still be checked afterwards. An
// unknown path gives a default Device.
Device VCenter::CreatedDisk(const std::string& path) const {
  base::MutexLock l(mu_);
  auto it = created_disks_.find(path);
  return it == created_disks_.end() ? Device{} : it->second;
}

std::string VCenter::LastCreatedConfig() const {
  base::MutexLock l(mu_);
  return last_config_;
}

// Must be called with mu_ held. The counter only goes up, so an ID is not used again after its VM
// is destroyed; a counter at 6 gives "vm-0007" next.
std::string VCenter::NewVmId() { return fmt::format("vm-{:04}", ++next_vm_); }

// Registers a file without asking for its directory. An existing path gets the new UUID.
void VCenter::AddFile(const std::string& path, const std::string& uuid) {
  base::MutexLock l(mu_);
  files_[path] = uuid;
}

std::vector<std::string> VCenter::Files() const {
  base::MutexLock l(mu_);
  std::vector<std::string> out;
  for (const auto& [p, _] : files_) out.push_back(p);
  return out;
}

std::vector<Device> VCenter::Devices(const std::string& path) const {
  base::MutexLock l(mu_);
  for (const auto& [id, vm] : vms_) {
    if (vm.path == path) return vm.devices;
  }
  return {};
}

// Arms a single failure: the next Reconfigure clears the flag and returns a failed task without
// touching the VM.
void VCenter::FailReconfigure() {
  base::MutexLock l(mu_);
  fail_reconfigure_ = true;
}

// Lets n UUID queries through and fails the one after. With n = 2 the counter goes 2, 1, 0, the
// third query gets a fault, and the counter is set to -1, which switches the injection off. With n
// = 0 the very next query fails.
void VCenter::FailDiskUuidAfter(int n) {
  base::MutexLock l(mu_);
  uuid_answers_left_ = n;
}

void VCenter::FailMakeDirectory() {
  base::MutexLock l(mu_);
  fail_make_directory_ = true;
}

// Records a task that is already finished; an empty error means success. The result is a ready XML
// fragment that Property later appends to the task info. Tasks are not removed, so numbering them
// by the size of the map keeps the IDs distinct.
std::string VCenter::Task(const std::string& error, const std::string& result) {
  std::string id = fmt::format("task-{}", tasks_.size() + 1);
  tasks_[id] = error;
  if (!result.empty()) task_results_[id] = result;
  return MoRef("returnval", "Task", id);
}

// Applies the device changes in the order given. Problems come back as a failed task, not as a
// SOAP fault, so the client learns of them when it waits for the task. Changes made before the
// failing one stay in effect.
std::string VCenter::Reconfigure(Vm& vm, const XmlElement& spec) {
  if (fail_reconfigure_) {
    fail_reconfigure_ = false;
    return Task("injected reconfiguration failure");
  }
  for (const XmlElement* change : spec.All("deviceChange")) {
    const std::string op = change->Text("operation");
    const XmlElement* dev = change->Child("device");
    if (!dev) return Task("a device change without a device");
    const int key = std::atoi(dev->Text("key").c_str());
    if (op == "remove") {
      auto it = std::find_if(vm.devices.begin(), vm.devices.end(), [&](const Device& d) { return d.key == key; });
      if (it == vm.devices.end()) return Task("no device with that key");
      vm.devices.erase(it);
      continue;
    }
    if (op != "add") return Task("unknown operation " + op);
    // An added device gets a fresh key and the key in the request is ignored, so a placeholder
    // such as -1 works. Unit -1 stands for a request without a unit number.
    Device d{dev->Attr("type"), ++next_key_, std::atoi(dev->Text("controllerKey").c_str()), -1, ""};
    if (auto u = dev->Text("unitNumber"); !u.empty()) d.unit = std::atoi(u.c_str());
    d.shared_bus = dev->Text("sharedBus");
    d.hot_add_remove = dev->Text("hotAddRemove") == "true";
    // A bus number is sent for controllers, and no two devices of a VM may share one.
    if (auto b = dev->Text("busNumber"); !b.empty()) {
      d.bus = std::atoi(b.c_str());
      for (const auto& other : vm.devices) {
        if (other.bus == d.bus) return Task("the SCSI bus number is taken");
      }
    }
    if (d.type == "VirtualDisk") {
      const XmlElement* backing = dev->Child("backing");
      d.file = backing ? backing->Text("fileName") : "";
      if (change->Text("fileOperation") == "create") {
        if (files_.contains(d.file)) {
          return Task("Cannot complete the operation because the file or folder " + d.file + " already exists");
        }
        // The parent directory must have been made by MakeDirectory under exactly this name, slash
        // included: "[ds1] corvvols/v1.vmdk" needs "[ds1] corvvols/".
        const auto slash = d.file.rfind('/');
        if (slash == std::string::npos || !dirs_.contains(d.file.substr(0, slash + 1))) {
          return Task("File " + d.file + " was not found");
        }
        // The digit comes from the number of files before this one is added, plus ten, in hex:
        // with three files present it is 13, so the UUID starts with 6000C29d.
        files_[d.file] = fmt::format("6000C29{:x}-4a2b-3c4d-5e6f-708192a3b4c5", files_.size() + 10);
        d.capacity_kb = std::atoll(dev->Text("capacityInKB").c_str());
        d.thin = backing->Text("thinProvisioned") == "true";
        d.eagerly_scrub = backing->Text("eagerlyScrub") == "true";
        if (const XmlElement* profile = change->Child("profile")) {
          // The ID and the raw capability data are kept apart, the latter as extension key, colon,
          // data, so a test can tell which way the policy was given.
          d.profile_id = profile->Text("profileId");
          if (const XmlElement* data = profile->Child("profileData")) {
            d.profile_data = data->Text("extensionKey") + ":" + data->Text("objectData");
          }
        }
        // Copied before the disk is added to the VM, and looked up by file path through
        // CreatedDisk.
        created_disks_[d.file] = d;
      }
      // A disk just created passes this test. It matters for attaching an existing file, which
      // must be registered already.
      if (!files_.contains(d.file)) return Task("File " + d.file + " was not found");
      if (std::none_of(vm.devices.begin(), vm.devices.end(), [&](const Device& c) { return c.key == d.controller_key; })) {
        return Task("no controller with that key");
      }
      // Units are unique per controller, so the same unit number on another controller is
      // accepted.
      for (const auto& other : vm.devices) {
        if (other.controller_key == d.controller_key && other.unit == d.unit) return Task("the unit is taken");
      }
    }
    vm.devices.push_back(d);
  }
  return Task("");
}

// Cuts the scheme off the server's URL, which leaves host and port for a client configuration.
std::string VCenter::HostPort() const { return server_->Url().substr(std::string("https://").size()); }

void VCenter::AddDatacenter(const std::string& path) {
  base::MutexLock l(mu_);
  datacenters_.insert(path);
}

void VCenter::AddVm(Vm vm) {
  base::MutexLock l(mu_);
  vms_[NewVmId()] = std::move(vm);
}

// Forgets the sessions, so the next call with an old cookie or session header gets
// NotAuthenticated, and the client has to log in again.
void VCenter::Expire() {
  base::MutexLock l(mu_);
  sessions_.clear();
}

// Counts successful logins; a refused user name or password does not raise the number.
int VCenter::Logins() const {
  base::MutexLock l(mu_);
  return logins_;
}

std::vector<std::string> VCenter::Calls() const {
  base::MutexLock l(mu_);
  return calls_;
}

// Dispatches on the method name. RetrieveServiceContent and Login come before the session test
// because a client needs them to get a session; the methods below it require a live one. Errors of
// the call itself become faults with status 500, while errors of a long operation are reported
// through a task that has failed.
std::string VCenter::Handle(const std::string& method, const XmlElement& call, const std::string& cookie,
                            std::string* set_cookie, int* status) {
  auto fault = [&](const std::string& type, const std::string& text) {
    *status = 500;
    return Fault(type, text);
  };
  auto response = [&](const std::string& inner) { return fmt::format("<{}Response>{}</{}Response>", method, inner, method); };
  if (method == "RetrieveServiceContent") {
    return response(
        "<returnval>" + MoRef("rootFolder", "Folder", "group-d1") +
        MoRef("propertyCollector", "PropertyCollector", "propertyCollector") +
        MoRef("searchIndex", "SearchIndex", "SearchIndex") + MoRef("sessionManager", "SessionManager", "SessionManager") +
        MoRef("virtualDiskManager", "VirtualDiskManager", "virtualDiskManager") +
        MoRef("fileManager", "FileManager", "FileManager") +
        "</returnval>");
  }
  if (method == "Login") {
    if (call.Text("userName") != user_ || call.Text("password") != password_) {
      return fault("InvalidLogin", "Cannot complete login due to an incorrect user name or password.");
    }
    std::string id = fmt::format("session-{}", ++logins_);
    sessions_.insert(id);
    *set_cookie = "vcsession=" + id;
    return response("<returnval><key>" + id + "</key><userName>" + XmlEscape(user_) + "</userName></returnval>");
  }
  // "vcsession=" is 10 characters long, so substr(10) yields the bare ID. The prefix test must
  // come first, since substr throws when the cookie is shorter. The rest of the header has to
  // equal the ID, so a second cookie behind it would not match.
  const bool live = cookie.starts_with("vcsession=") && sessions_.contains(cookie.substr(10));
  if (!live) return fault("NotAuthenticated", "The session is not authenticated.");
  if (method == "Logout") {
    sessions_.erase(cookie.substr(10));
    return response("");
  }
  // Tries datacenters, datastores, VMs and folders in that order, and answers with an empty
  // response when nothing matches. The prefix put on each ID, such as "dc:" or "ds:", is cut off
  // again by the code that later receives the reference.
  if (method == "FindByInventoryPath") {
    const std::string path = call.Text("inventoryPath");
    if (datacenters_.contains(path)) return response(MoRef("returnval", "Datacenter", "dc:" + path));
    for (const auto& [ds, d] : datastores_) {
      // Compares the end of the path, so a datastore is found under whichever datacenter the path
      // names.
      if (path.ends_with("/datastore/" + (d.folder.empty() ? ds : d.folder + "/" + ds))) {
        return response(MoRef("returnval", "Datastore", "ds:" + ds));
      }
    }
    for (const auto& [id, vm] : vms_) {
      if (vm.path == path) return response(MoRef("returnval", "VirtualMachine", id));
    }
    for (const auto& [id, vm] : vms_) {
      // Folders are not stored: one exists if a VM lies directly in it. For "/dc/vm/work", 11
      // characters long, the VM "/dc/vm/work/a" matches because its last slash is at index 11.
      if (vm.path.rfind('/') == path.size() && vm.path.starts_with(path)) {
        return response(MoRef("returnval", "Folder", "group:" + path));
      }
    }
    return response("");
  }
  if (method == "CreateVM_Task") {
    const std::string folder = call.Text("_this");
    const XmlElement* config = call.Child("config");
    if (!folder.starts_with("group:") || !config || !call.Child("pool")) return fault("InvalidArgument", "config, pool");
    // The folder ID is "group:" plus the path, so dropping six characters gives the path the VM is
    // stored under.
    Vm vm{folder.substr(6) + "/" + config->Text("name")};
    vm.power_state = "poweredOff";
    // A taken name is reported by a failed task, as it shows up during the operation and not when
    // the call is checked.
    if (std::any_of(vms_.begin(), vms_.end(), [&](const auto& v) { return v.second.path == vm.path; })) return response(Task("The name '" + config->Text("name") + "' already exists."));
    for (const XmlElement* change : config->All("deviceChange")) {
      const XmlElement* dev = change->Child("device");
      if (!dev) continue;
      // Unlike Reconfigure, this keeps the key from the request. A controller sent with key 1000
      // is stored as 1000, and disks added later refer to it by that number.
      Device d{dev->Attr("type"), std::atoi(dev->Text("key").c_str()), 100, -1, ""};
      if (auto b = dev->Text("busNumber"); !b.empty()) d.bus = std::atoi(b.c_str());
      vm.devices.push_back(d);
    }
    for (const XmlElement* opt : config->All("extraConfig")) vm.extra_config[opt->Text("key")] = opt->Text("value");
    // Builds one line for LastCreatedConfig. A VM d1 on datastore ds1 with one CPU and 4 MB gives
    // "d1 [ds1] cpus=1 memory=4".
    last_config_ = XmlEscape(config->Text("name")) + " " + config->Child("files")->Text("vmPathName") + " cpus=" +
                   config->Text("numCPUs") + " memory=" + config->Text("memoryMB");
    const std::string id = NewVmId();
    vms_[id] = std::move(vm);
    // The new VM's reference is the task result, which is how the client learns the ID once the
    // task is done.
    return response(Task("", MoRef("result", "VirtualMachine", id)));
  }
  if (method == "Destroy_Task") {
    auto it = vms_.find(call.Text("_this"));
    if (it == vms_.end()) return fault("ManagedObjectNotFound", "no such VM");
    // A disk that is to survive must have been removed from the VM by an earlier reconfiguration;
    // a detached disk is no longer in this list and keeps its file.
    for (const auto& d : it->second.devices) {
      if (d.type == "VirtualDisk") files_.erase(d.file);  // a VM's disks go with it
    }
    vms_.erase(it);
    return response(Task(""));
  }
  if (method == "FindByUuid") {
    const XmlElement* dc = call.Child("datacenter");
    for (const auto& [id, vm] : vms_) {
      // Strips "dc:" from the datacenter ID and adds a slash, so that "/dc1" does not also match a
      // VM under "/dc10". A request without a datacenter finds nothing.
      if (dc && vm.uuid == call.Text("uuid") && vm.path.starts_with(dc->text.substr(3) + "/")) {
        return response(MoRef("returnval", "VirtualMachine", id));
      }
    }
    return response("");
  }
  if (method == "QueryVirtualDiskUuid") {
    if (uuid_answers_left_ == 0) {
      uuid_answers_left_ = -1;
      return fault("FileNotFound", "File " + call.Text("name") + " was not found");
    }
    if (uuid_answers_left_ > 0) --uuid_answers_left_;
    auto it = files_.find(call.Text("name"));
    if (it == files_.end()) return fault("FileNotFound", "File " + call.Text("name") + " was not found");
    return response("<returnval>" + XmlEscape(it->second) + "</returnval>");
  }
  if (method == "MakeDirectory") {
    if (fail_make_directory_) {
      fail_make_directory_ = false;
      return fault("NoPermission", "Permission to perform this operation was denied.");
    }
    // The set's insert both tests and adds. Names are compared as sent, so the form with a
    // trailing slash and the one without are two directories.
    if (!dirs_.insert(call.Text("name")).second) return fault("FileAlreadyExists", "Cannot complete the operation because the file or folder " + call.Text("name") + " already exists");
    return response("");
  }
  if (method == "CreateVirtualDisk_Task") {
    const std::string name = call.Text("name");
    const XmlElement* spec = call.Child("spec");
    if (!spec || spec->Text("adapterType").empty() || spec->Text("diskType").empty() || spec->Text("capacityKb").empty()) {
      return fault("InvalidArgument", "spec");
    }
    if (files_.contains(name)) return response(Task("Cannot complete the operation because the file or folder " + name + " already exists"));
    // Writes the UUID in a spaced form, unlike the dashed one in Reconfigure, so clients meet two
    // spellings. With three files present the fourth pair is 93.
    files_[name] = fmt::format("60 00 C2 9{} 4a 2b 3c 4d-5e 6f 70 81 92 a3 b4 c5", files_.size() % 10);
    return response(Task(""));
  }
  if (method == "DeleteVirtualDisk_Task") {
    const std::string name = call.Text("name");
    // The VMs are searched before the file is erased, so an attached disk is refused and stays as
    // it was.
    for (const auto& [id, vm] : vms_) {
      for (const auto& d : vm.devices) {
        if (d.file == name) return response(Task("The file " + name + " is in use"));
      }
    }
    if (files_.erase(name) == 0) return response(Task("File " + name + " was not found"));
    return response(Task(""));
  }
  if (method == "ReconfigVM_Task") {
    auto it = vms_.find(call.Text("_this"));
    const XmlElement* spec = call.Child("spec");
    if (it == vms_.end() || !spec) return fault("ManagedObjectNotFound", "no such VM");
    return response(Reconfigure(it->second, *spec));
  }
  // Applies the one propSet to each objectSet, which lets a client read the same properties of
  // many objects in a single call. The first object or property that fails turns the whole answer
  // into a fault, and what was gathered so far is dropped.
  if (method == "RetrieveProperties") {
    const XmlElement* spec = call.Child("specSet");
    const XmlElement* prop = spec ? spec->Child("propSet") : nullptr;
    if (!prop || spec->All("objectSet").empty()) return fault("InvalidArgument", "specSet needs a propSet and an objectSet");
    std::string out;
    for (const XmlElement* set : spec->All("objectSet")) {
      const XmlElement* obj = set->Child("obj");
      if (!obj) return fault("InvalidArgument", "an objectSet without an obj");
      out += "<returnval>" + MoRef("obj", obj->Attr("type"), obj->text);
      for (const XmlElement* path : prop->All("pathSet")) {
        auto val = Property(obj->Attr("type"), obj->text, path->text, cookie);
        if (!val.ok()) {
          // Keeps a vanished object apart from a property that is not offered, so a client can
          // tell a deleted VM from a wrong request.
          return fault(val.status().code() == base::Code::kNotFound ? "ManagedObjectNotFound" : "InvalidProperty",
                       std::string(val.status().message()));
        }
        if (val->first.empty()) continue;  // a property without a value is left out
        // A reference's own type comes first: it is the one read back.
        const std::string attrs = val->first.starts_with("ref:") ? fmt::format(
                                                                       R"(type="{}" xsi:type="ManagedObjectReference")",
                                                                       val->first.substr(4))
                                                                 : fmt::format(R"(xsi:type="{}")", val->first);
        out += fmt::format("<propSet><name>{}</name><val {}>{}</val></propSet>", XmlEscape(path->text), attrs,
                           val->second);
      }
      out += "</returnval>";
    }
    return response(out);
  }
  return fault("MethodNotFound", method);
}

// Returns the xsi type and the inner XML of one property. A type starting with "ref:" marks a
// reference, whose value is then just the ID, and an empty type means the property has no value.
// The XML is inserted unchanged by the caller, so text must be escaped here.
base::Result<std::pair<std::string, std::string>> VCenter::Property(const std::string& type, const std::string& id,
                                                                    const std::string& path,
                                                                    const std::string& cookie) {
  using Answer = std::pair<std::string, std::string>;
  auto refs = [](const std::string& t, const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& i : ids) out += MoRef("ManagedObjectReference", t, i);
    return Answer{"ArrayOfManagedObjectReference", out};
  };
  // Cutting the cookie at 10 relies on Handle having checked its prefix before coming here.
  if (type == "SessionManager" && path == "currentSession") {
    return Answer{"UserSession", "<key>" + cookie.substr(10) + "</key><userName>" + XmlEscape(user_) + "</userName>"};
  }
  if (type == "Task" && path == "info") {
    auto t = tasks_.find(id);
    if (t == tasks_.end()) return base::NotFound("no such task");
    // A task is reported as finished on the first query, either as success with its optional
    // result or as an error with the message; no running state is given.
    if (t->second.empty()) {
      auto r = task_results_.find(id);
      return Answer{"TaskInfo", "<state>success</state>" + (r == task_results_.end() ? "" : r->second)};
    }
    return Answer{"TaskInfo", "<state>error</state><error><localizedMessage>" + XmlEscape(t->second) +
                                  "</localizedMessage></error>"};
  }
  if (type == "Datacenter" && path == "datastore") {
    std::vector<std::string> ids;
    for (const auto& [ds, _] : datastores_) ids.push_back("ds:" + ds);
    return refs("Datastore", ids);
  }
  if (type == "Folder" && path == "childEntity") {
    std::vector<std::string> ids;
    for (const auto& [vid, vm] : vms_) {
      // The ID is six characters longer than the path, hence the + 6. For "group:/dc/vm/work" with
      // size 17, a VM whose last slash is at 11 is a direct child. Deeper VMs are left out, and a
      // folder without VMs gives an empty list.
      if (vm.path.rfind('/') + 6 == id.size() && vm.path.starts_with(id.substr(6))) ids.push_back(vid);
    }
    return refs("VirtualMachine", ids);
  }
  // A host, its compute resource and the pool share one name under the prefixes "host:", "cr:" and
  // "pool:". For host h1 the chain runs from "host:h1" through "cr:h1" to "pool:h1", which is the
  // walk CurrentNodeResourcePool makes.
  if (type == "HostSystem") {
    const std::string host = id.substr(5);
    if (!hosts_.contains(host)) return base::NotFound("no such host");
    if (path == "parent") return Answer{"ref:ComputeResource", "cr:" + XmlEscape(host)};
    if (path == "datastore") {
      std::vector<std::string> ids;
      for (const auto& ds : hosts_[host]) ids.push_back("ds:" + ds);
      return refs("Datastore", ids);
    }
  }
  if (type == "ComputeResource" && path == "resourcePool") return Answer{"ref:ResourcePool", "pool:" + XmlEscape(id.substr(3))};
  if (type == "Datastore") {
    auto ds = datastores_.find(id.substr(3));
    if (ds == datastores_.end()) return base::NotFound("no such datastore");
    if (path == "info") {
      return Answer{"VmfsDatastoreInfo", fmt::format("<name>{}</name><freeSpace>{}</freeSpace>", XmlEscape(ds->first),
                                                     ds->second.free_space)};
    }
    if (path == "summary") {
      return Answer{"DatastoreSummary",
                    fmt::format("<name>{}</name><type>{}</type>", XmlEscape(ds->first), XmlEscape(ds->second.type))};
    }
  }
  // Reached as well by the types handled above when their path was not matched; they end here as
  // an invalid property.
  if (type != "VirtualMachine") return base::InvalidArgument(path);
  auto it = vms_.find(id);
  if (it == vms_.end()) return base::NotFound("The object has already been deleted or has not been completely created");
  const Vm& vm = it->second;
  if (path == "name") return Answer{"xsd:string", XmlEscape(vm.path.substr(vm.path.rfind('/') + 1))};
  if (path == "summary") {
    return Answer{"VirtualMachineSummary", fmt::format("<runtime><powerState>{}</powerState></runtime>"
                                                       "<config><template>{}</template></config>",
                                                       vm.power_state, vm.template_ ? "true" : "false")};
  }
  if (path == "summary.runtime.host") {
    // The empty type makes RetrieveProperties leave the property out, which
    // CurrentNodeResourcePool sees as not set.
    if (vm.host.empty()) return Answer{"", ""};  // a VM no host runs
    return Answer{"ref:HostSystem", "host:" + XmlEscape(vm.host)};
  }
  if (path == "summary.runtime.connectionState") {
    return Answer{"VirtualMachineConnectionState", XmlEscape(vm.connection_state)};
  }
  // Has to stand before the general device branch below, which would otherwise answer with a list.
  if (path == "config.hardware.device" && vm.no_config) return Answer{"", ""};  // no value at all
  if (path == "config.extraConfig") {
    std::string opts;
    for (const auto& [k, v] : vm.extra_config) {
      opts += "<OptionValue><key>" + XmlEscape(k) + R"(</key><value xsi:type="xsd:string">)" + XmlEscape(v) +
              "</value></OptionValue>";
    }
    // A VM without options gets an empty array here, not a missing property.
    return Answer{"ArrayOfOptionValue", opts};
  }
  if (path == "guest.net") {
    std::string nics;
    for (const auto& n : vm.nics) {
      nics += "<GuestNicInfo><network>" + XmlEscape(n.network) + "</network>";
      for (const auto& a : n.addresses) nics += "<ipAddress>" + XmlEscape(a) + "</ipAddress>";
      nics += "</GuestNicInfo>";
    }
    return Answer{"ArrayOfGuestNicInfo", nics};
  }
  if (path == "config.hardware.device") {
    std::string devs;
    for (const auto& d : vm.devices) {
      devs += fmt::format(R"(<VirtualDevice xsi:type="{}"><key>{}</key><controllerKey>{}</controllerKey>)", d.type, d.key,
                          d.controller_key);
      if (d.unit >= 0) devs += fmt::format("<unitNumber>{}</unitNumber>", d.unit);
      if (d.bus >= 0) devs += fmt::format("<busNumber>{}</busNumber>", d.bus);
      // Lists on each device that is not a disk the keys of the devices attached to it: a
      // controller with key 1000 and a disk 2001 on it reports 2001.
      for (const auto& other : vm.devices) {
        if (other.controller_key == d.key && d.type != "VirtualDisk") devs += fmt::format("<device>{}</device>", other.key);
      }
      if (d.type == "VirtualDisk") {
        // The UUID is looked up in files_ at each query and not stored with the device, so a
        // change made by AddFile shows on a disk that is already attached.
        auto f = files_.find(d.file);
        devs += R"(<backing xsi:type="VirtualDiskFlatVer2BackingInfo"><fileName>)" + XmlEscape(d.file) +
                "</fileName><uuid>" + XmlEscape(f == files_.end() ? "" : f->second) + "</uuid></backing>";
      }
      devs += "</VirtualDevice>";
    }
    return Answer{"ArrayOfVirtualDevice", devs};
  }
  return base::InvalidArgument(path);
}

// Requires a live session for each method, the service content included. The sessions are those
// made by Login in Handle, so a Logout or Expire also ends access here.
std::string VCenter::Pbm(const std::string& method, const XmlElement& call, const std::string& session, int* status) {
  auto fault = [&](const std::string& type, const std::string& text) {
    *status = 500;
    return Fault(type, text);
  };
  auto response = [&](const std::string& inner) { return fmt::format("<{}Response>{}</{}Response>", method, inner, method); };
  if (!sessions_.contains(session)) return fault("NotAuthenticated", "The session is not authenticated.");
  if (method == "PbmRetrieveServiceContent") {
    return response("<returnval>" + MoRef("profileManager", "PbmProfileProfileManager", "ProfileManager") +
                    MoRef("placementSolver", "PbmPlacementSolver", "PlacementSolver") + "</returnval>");
  }
  // Gives IDs without names; a client passes them to PbmRetrieveContent to find the policy with a
  // given name. Requests for other resource types or categories are refused.
  if (method == "PbmQueryProfile") {
    const XmlElement* rt = call.Child("resourceType");
    if (!rt || rt->Text("resourceType") != "STORAGE" || call.Text("profileCategory") != "REQUIREMENT") {
      return fault("InvalidArgument", "resourceType, profileCategory");
    }
    std::string out;
    for (const auto& p : policies_) out += "<returnval><uniqueId>" + XmlEscape(p.id) + "</uniqueId></returnval>";
    return response(out);
  }
  if (method == "PbmRetrieveContent") {
    std::string out;
    // The answer follows the order of the requested IDs. An unknown ID adds nothing and raises no
    // fault, so the result can be shorter than the request.
    for (const XmlElement* id : call.All("profileIds")) {
      for (const auto& p : policies_) {
        if (p.id != id->Text("uniqueId")) continue;
        out += R"(<returnval xsi:type="PbmCapabilityProfile"><profileId><uniqueId>)" + XmlEscape(p.id) +
               "</uniqueId></profileId><name>" + XmlEscape(p.name) + "</name></returnval>";
      }
    }
    return response(out);
  }
  if (method == "PbmCheckRequirements") {
    const XmlElement* req = call.Child("requirements");
    const XmlElement* pid = req ? req->Child("profileId") : nullptr;
    const Policy* policy = nullptr;
    for (const auto& p : policies_) {
      // There is no break, so if two policies share an ID the one added last is used.
      if (pid && p.id == pid->Text("uniqueId")) policy = &p;
    }
    if (!policy) return fault("InvalidArgument", "no such profile");
    std::string out;
    for (const XmlElement* hub : call.All("hubsToSearch")) {
      const std::string hub_id = hub->Text("hubId");
      out += "<returnval><hub><hubType>" + XmlEscape(hub->Text("hubType")) + "</hubType><hubId>" + XmlEscape(hub_id) +
             "</hubId></hub>";
      // Hub IDs are datastore IDs, and refused is keyed by plain name: "ds:fast" is looked up as
      // "fast". The ID must have at least three characters, since substr throws otherwise. A hub
      // that is not refused still gets an entry, without errors, which is what marks it as
      // compatible.
      auto refused = policy->refused.find(hub_id.substr(3));
      if (refused != policy->refused.end()) {
        for (const auto& f : refused->second) out += "<error><localizedMessage>" + XmlEscape(f) + "</localizedMessage></error>";
      }
      out += "</returnval>";
    }
    return response(out);
  }
  return fault("MethodNotFound", method);
}

}  // namespace unicorv::pkg::cloudprovider::vsphere::fake
