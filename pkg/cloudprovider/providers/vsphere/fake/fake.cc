#include "pkg/cloudprovider/providers/vsphere/fake/fake.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace unicorv::pkg::cloudprovider::vsphere::fake {
namespace {

std::string Envelope(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><soapenv:Envelope )"
         R"(xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" )"
         R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body>)" +
         body + "</soapenv:Body></soapenv:Envelope>";
}

std::string Fault(const std::string& type, const std::string& text) {
  return fmt::format(R"(<soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>{}</faultstring>)"
                     R"(<detail><{}Fault xmlns="urn:vim25" xsi:type="{}"/></detail></soapenv:Fault>)",
                     XmlEscape(text), type, type);
}

std::string MoRef(const std::string& name, const std::string& type, const std::string& value) {
  return fmt::format(R"(<{} type="{}">{}</{}>)", name, type, XmlEscape(value), name);
}

}  // namespace

base::Result<std::unique_ptr<VCenter>> VCenter::Start(const fakecloud::Pki& pki, std::string user,
                                                      std::string password) {
  std::unique_ptr<VCenter> v(new VCenter());
  v->user_ = std::move(user);
  v->password_ = std::move(password);
  VCenter* raw = v.get();
  UNICORV_ASSIGN_OR_RETURN(v->server_, fakecloud::Server::Start(pki, [raw](base::http::ServerRequest& r,
                                                                          base::http::ResponseWriter& w) {
    if (r.path != "/sdk" || r.msg.method() != base::http::bh::verb::post) {
      (void)w.Send(fakecloud::Reply(404, "not found", "text/plain"));
      return;
    }
    auto doc = ParseXml(r.msg.body());
    const XmlElement* body = doc.ok() ? doc->Child("Body") : nullptr;
    if (!body || body->children.empty()) {
      (void)w.Send(fakecloud::Reply(500, Envelope(Fault("InvalidRequest", "no SOAP body")), "text/xml"));
      return;
    }
    const XmlElement& call = body->children.front();
    auto c = r.msg.find(base::http::bh::field::cookie);
    std::string cookie = c == r.msg.end() ? "" : std::string(c->value());
    std::string set_cookie;
    int status = 200;
    std::string answer;
    {
      base::MutexLock l(raw->mu_);
      raw->calls_.push_back(call.name);
      answer = raw->Handle(call.name, call, cookie, &set_cookie, &status);
    }
    auto res = fakecloud::Reply(status, Envelope(answer), "text/xml; charset=utf-8");
    if (!set_cookie.empty()) res.set(base::http::bh::field::set_cookie, set_cookie + "; Path=/; Secure; HttpOnly");
    (void)w.Send(std::move(res));
  }));
  return v;
}

void VCenter::AddDatastore(const std::string& name) {
  base::MutexLock l(mu_);
  datastores_.insert(name);
}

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

void VCenter::FailReconfigure() {
  base::MutexLock l(mu_);
  fail_reconfigure_ = true;
}

std::string VCenter::Task(const std::string& error) {
  std::string id = fmt::format("task-{}", tasks_.size() + 1);
  tasks_[id] = error;
  return MoRef("returnval", "Task", id);
}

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
    Device d{dev->Attr("type"), ++next_key_, std::atoi(dev->Text("controllerKey").c_str()), -1, ""};
    if (auto u = dev->Text("unitNumber"); !u.empty()) d.unit = std::atoi(u.c_str());
    if (auto b = dev->Text("busNumber"); !b.empty()) {
      d.bus = std::atoi(b.c_str());
      for (const auto& other : vm.devices) {
        if (other.bus == d.bus) return Task("the SCSI bus number is taken");
      }
    }
    if (d.type == "VirtualDisk") {
      const XmlElement* backing = dev->Child("backing");
      d.file = backing ? backing->Text("fileName") : "";
      if (!files_.contains(d.file)) return Task("File " + d.file + " was not found");
      if (std::none_of(vm.devices.begin(), vm.devices.end(), [&](const Device& c) { return c.key == d.controller_key; })) {
        return Task("no controller with that key");
      }
      for (const auto& other : vm.devices) {
        if (other.controller_key == d.controller_key && other.unit == d.unit) return Task("the unit is taken");
      }
    }
    vm.devices.push_back(d);
  }
  return Task("");
}

std::string VCenter::HostPort() const { return server_->Url().substr(std::string("https://").size()); }

void VCenter::AddDatacenter(const std::string& path) {
  base::MutexLock l(mu_);
  datacenters_.insert(path);
}

void VCenter::AddVm(Vm vm) {
  base::MutexLock l(mu_);
  std::string id = fmt::format("vm-{}", vms_.size() + 1);
  vms_[id] = std::move(vm);
}

void VCenter::Expire() {
  base::MutexLock l(mu_);
  sessions_.clear();
}

int VCenter::Logins() const {
  base::MutexLock l(mu_);
  return logins_;
}

std::vector<std::string> VCenter::Calls() const {
  base::MutexLock l(mu_);
  return calls_;
}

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
  const bool live = cookie.starts_with("vcsession=") && sessions_.contains(cookie.substr(10));
  if (!live) return fault("NotAuthenticated", "The session is not authenticated.");
  if (method == "Logout") {
    sessions_.erase(cookie.substr(10));
    return response("");
  }
  if (method == "FindByInventoryPath") {
    const std::string path = call.Text("inventoryPath");
    if (datacenters_.contains(path)) return response(MoRef("returnval", "Datacenter", "dc:" + path));
    for (const auto& ds : datastores_) {
      if (path.ends_with("/datastore/" + ds)) return response(MoRef("returnval", "Datastore", "ds:" + ds));
    }
    for (const auto& [id, vm] : vms_) {
      if (vm.path == path) return response(MoRef("returnval", "VirtualMachine", id));
    }
    return response("");
  }
  if (method == "FindByUuid") {
    const XmlElement* dc = call.Child("datacenter");
    for (const auto& [id, vm] : vms_) {
      if (dc && vm.uuid == call.Text("uuid") && vm.path.starts_with(dc->text.substr(3) + "/")) {
        return response(MoRef("returnval", "VirtualMachine", id));
      }
    }
    return response("");
  }
  if (method == "QueryVirtualDiskUuid") {
    auto it = files_.find(call.Text("name"));
    if (it == files_.end()) return fault("FileNotFound", "File " + call.Text("name") + " was not found");
    return response("<returnval>" + XmlEscape(it->second) + "</returnval>");
  }
  if (method == "MakeDirectory") {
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
    files_[name] = fmt::format("60 00 C2 9{} 4a 2b 3c 4d-5e 6f 70 81 92 a3 b4 c5", files_.size() % 10);
    return response(Task(""));
  }
  if (method == "DeleteVirtualDisk_Task") {
    const std::string name = call.Text("name");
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
  if (method == "RetrieveProperties") {
    const XmlElement* spec = call.Child("specSet");
    const XmlElement* prop = spec ? spec->Child("propSet") : nullptr;
    const XmlElement* objs = spec ? spec->Child("objectSet") : nullptr;
    const XmlElement* obj = objs ? objs->Child("obj") : nullptr;
    if (!prop || !obj) return fault("InvalidArgument", "specSet needs a propSet and an objectSet");
    const std::string path = prop->Text("pathSet");
    auto answer = [&](const std::string& type, const std::string& val) {
      return response(fmt::format(R"(<returnval>{}<propSet><name>{}</name><val xsi:type="{}">{}</val></propSet></returnval>)",
                                  MoRef("obj", obj->Attr("type"), obj->text), XmlEscape(path), type, val));
    };
    if (obj->Attr("type") == "SessionManager" && path == "currentSession") {
      return answer("UserSession", "<key>" + cookie.substr(10) + "</key><userName>" + XmlEscape(user_) + "</userName>");
    }
    if (obj->Attr("type") == "Task" && path == "info") {
      auto t = tasks_.find(obj->text);
      if (t == tasks_.end()) return fault("ManagedObjectNotFound", "no such task");
      if (t->second.empty()) return answer("TaskInfo", "<state>success</state>");
      return answer("TaskInfo", "<state>error</state><error><localizedMessage>" + XmlEscape(t->second) +
                                    "</localizedMessage></error>");
    }
    auto it = vms_.find(obj->text);
    if (it == vms_.end()) return fault("ManagedObjectNotFound", "The object has already been deleted or has not been completely created");
    const Vm& vm = it->second;
    if (path == "name") return answer("xsd:string", XmlEscape(vm.path.substr(vm.path.rfind('/') + 1)));
    if (path == "summary") {
      return answer("VirtualMachineSummary", fmt::format("<runtime><powerState>{}</powerState></runtime>"
                                                         "<config><template>{}</template></config>",
                                                         vm.power_state, vm.template_ ? "true" : "false"));
    }
    if (path == "guest.net") {
      std::string nics;
      for (const auto& n : vm.nics) {
        nics += "<GuestNicInfo><network>" + XmlEscape(n.network) + "</network>";
        for (const auto& a : n.addresses) nics += "<ipAddress>" + XmlEscape(a) + "</ipAddress>";
        nics += "</GuestNicInfo>";
      }
      return answer("ArrayOfGuestNicInfo", nics);
    }
    if (path == "config.hardware.device") {
      std::string devs;
      for (const auto& d : vm.devices) {
        devs += fmt::format(R"(<VirtualDevice xsi:type="{}"><key>{}</key><controllerKey>{}</controllerKey>)", d.type,
                            d.key, d.controller_key);
        if (d.unit >= 0) devs += fmt::format("<unitNumber>{}</unitNumber>", d.unit);
        if (d.bus >= 0) devs += fmt::format("<busNumber>{}</busNumber>", d.bus);
        for (const auto& other : vm.devices) {
          if (other.controller_key == d.key && d.type != "VirtualDisk") devs += fmt::format("<device>{}</device>", other.key);
        }
        if (d.type == "VirtualDisk") {
          auto f = files_.find(d.file);
          devs += R"(<backing xsi:type="VirtualDiskFlatVer2BackingInfo"><fileName>)" + XmlEscape(d.file) +
                  "</fileName><uuid>" + XmlEscape(f == files_.end() ? "" : f->second) + "</uuid></backing>";
        }
        devs += "</VirtualDevice>";
      }
      return answer("ArrayOfVirtualDevice", devs);
    }
    return fault("InvalidProperty", path);
  }
  return fault("MethodNotFound", method);
}

}  // namespace unicorv::pkg::cloudprovider::vsphere::fake
