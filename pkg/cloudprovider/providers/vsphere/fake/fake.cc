#include "pkg/cloudprovider/providers/vsphere/fake/fake.h"

#include <fmt/format.h>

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
    return fault("InvalidProperty", path);
  }
  return fault("MethodNotFound", method);
}

}  // namespace unicorv::pkg::cloudprovider::vsphere::fake
