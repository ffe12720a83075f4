#include "pkg/cloudprovider/providers/photon/fake/fake.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings/text.h"
#include "base/strings/url.h"
#include "pkg/cloudprovider/jsonutil.h"

namespace unicorv::pkg::cloudprovider::photon::fake {
namespace {

base::http::Response ApiError(int status, std::string_view code, std::string_view message) {
  return fakecloud::Json(status, fmt::format(R"({{"code":{},"message":{},"data":{{}}}})", JsonQuote(code),
                                             JsonQuote(message)));
}

std::string FormValue(std::string_view body, const std::string& key) {
  base::strings::QueryValues v;
  if (!base::strings::ParseQuery(body, v).ok()) return "";
  auto it = v.find(key);
  return it == v.end() || it->second.empty() ? "" : it->second.front();
}

}  // namespace

base::Result<std::unique_ptr<Controller>> Controller::Start(const fakecloud::Pki& pki, std::string project) {
  std::unique_ptr<Controller> c(new Controller());
  c->project_ = std::move(project);
  Controller* raw = c.get();
  UNICORV_ASSIGN_OR_RETURN(c->server_, fakecloud::Server::Start(pki, [raw](base::http::ServerRequest& r,
                                                                           base::http::ResponseWriter& w) {
    raw->Serve(r, w);
  }));
  return c;
}

void Controller::RequireLogin(std::string user, std::string password) {
  base::MutexLock l(mu_);
  auth_ = true;
  user_ = std::move(user);
  password_ = std::move(password);
}

void Controller::AddVM(const std::string& id, const std::string& name, std::vector<Connection> connections) {
  base::MutexLock l(mu_);
  vms_.push_back({id, name, std::move(connections)});
}

void Controller::AddDisk(const std::string& id, Disk d) {
  base::MutexLock l(mu_);
  disks_[id] = std::move(d);
}

void Controller::SetPageSize(size_t n) {
  base::MutexLock l(mu_);
  page_size_ = n;
}

void Controller::FailTask(const std::string& operation) {
  base::MutexLock l(mu_);
  ++fail_[operation];
}

std::map<std::string, Disk> Controller::Disks() const {
  base::MutexLock l(mu_);
  return disks_;
}

std::vector<std::string> Controller::CreateBodies() const {
  base::MutexLock l(mu_);
  return create_bodies_;
}

int Controller::Logins() const {
  base::MutexLock l(mu_);
  return static_cast<int>(tokens_.size());
}

void Controller::Serve(base::http::ServerRequest& r, base::http::ResponseWriter& w) {
  base::MutexLock l(mu_);
  (void)w.Send(Route(r));
}

base::http::Response Controller::StartTask(std::string operation, std::string entity, std::string error,
                                           std::string properties) {
  if (auto it = fail_.find(operation); it != fail_.end() && it->second > 0) {
    --it->second;
    error = "injected failure";
  }
  std::string id = fmt::format("task-{}", ++next_id_);
  tasks_[id] = Task{std::move(operation), std::move(entity), std::move(error), std::move(properties)};
  return TaskJson(id, tasks_[id]);
}

base::http::Response Controller::TaskJson(const std::string& id, Task& t) {
  std::string state = t.polls == 0 ? "QUEUED" : t.error.empty() ? "COMPLETED" : "ERROR";
  std::string steps = "[]";
  if (state == "ERROR") {
    steps = fmt::format(R"([{{"operation":{},"state":"ERROR","errors":[{{"code":"StateError","message":{}}}]}}])",
                        JsonQuote(t.operation), JsonQuote(t.error));
  }
  return fakecloud::Json(200, fmt::format(R"({{"id":{},"state":{},"operation":{},"entity":{{"id":{}}},)"
                                          R"("resourceProperties":{},"steps":{}}})",
                                          JsonQuote(id), JsonQuote(state), JsonQuote(t.operation),
                                          JsonQuote(t.entity), t.properties, steps));
}

base::http::Response Controller::ChangeAttachment(const std::string& vm, std::string_view body, bool attach) {
  auto doc = ParseJson(body);
  std::string disk = doc.IsObject() ? JsonStr(doc, "diskId") : "";
  auto it = disks_.find(disk);
  if (it == disks_.end()) return ApiError(404, "DiskNotFound", fmt::format("Disk #{} not found", disk));
  auto& vms = it->second.vms;
  auto at = std::find(vms.begin(), vms.end(), vm);
  std::string error;
  if (attach && at == vms.end() && !vms.empty()) {
    error = "disk is attached to another VM";
  } else if (attach && at == vms.end()) {
    vms.push_back(vm);
  } else if (!attach && at == vms.end()) {
    error = "disk is not attached to the VM";
  } else if (!attach) {
    vms.erase(at);
  }
  return StartTask(attach ? "ATTACH_DISK" : "DETACH_DISK", vm, error);
}

base::http::Response Controller::Route(base::http::ServerRequest& r) {
  const std::string method(r.msg.method_string());
  const std::string& path = r.path;
  if (method == "GET" && path == "/v1/auth") {
    if (!auth_) return fakecloud::Json(200, R"({"enabled":false})");
    // The authentication service is this same server.
    std::string hostport = server_->Url().substr(std::string_view("https://").size());
    auto colon = hostport.rfind(':');
    return fakecloud::Json(200, fmt::format(R"({{"enabled":true,"endpoint":{},"port":{}}})",
                                            JsonQuote(hostport.substr(0, colon)), hostport.substr(colon + 1)));
  }
  if (method == "POST" && path == "/openidconnect/token") {
    const std::string body = r.msg.body();
    if (FormValue(body, "grant_type") != "password" ||
        FormValue(body, "scope") != "openid offline_access rs_photon_platform at_groups" ||
        FormValue(body, "username") != user_ || FormValue(body, "password") != password_) {
      return fakecloud::Json(400, R"({"error":"invalid_grant","error_description":"bad credentials"})");
    }
    tokens_.push_back(fmt::format("token-{}", tokens_.size() + 1));
    return fakecloud::Json(200, fmt::format(R"({{"access_token":{},"refresh_token":"r","id_token":"i",)"
                                            R"("token_type":"Bearer","expires_in":3600}})",
                                            JsonQuote(tokens_.back())));
  }
  if (auth_) {
    auto h = r.msg.find(base::http::bh::field::authorization);
    std::string got = h == r.msg.end() ? "" : std::string(h->value());
    if (std::find_if(tokens_.begin(), tokens_.end(), [&](const std::string& t) { return got == "Bearer " + t; }) ==
        tokens_.end()) {
      return ApiError(401, "MissingAuthToken", "no valid bearer token");
    }
  }
  if (method == "GET" && path == "/v1/status") {
    return fakecloud::Json(200, R"({"status":"READY","components":[{"component":"HOUSEKEEPER","status":"READY"}]})");
  }
  auto parts = base::strings::Split(path, '/');  // "", "v1", kind, id, sub
  if (parts.size() < 4 || parts[0] != "" || parts[1] != "v1") return ApiError(404, "NotFound", "no such path");
  const std::string kind(parts[2]), id(parts[3]);
  const std::string sub = parts.size() > 4 ? std::string(parts[4]) : "";
  if (kind == "projects") {
    if (id != project_) return ApiError(404, "ProjectNotFound", fmt::format("Project {} not found", id));
    if (method == "GET" && sub == "vms") {
      auto span = fakecloud::Page(vms_.size(), fakecloud::QueryParam(r.raw_query, "pageLink"), page_size_);
      std::string items;
      for (size_t i = span.begin; i < span.end; ++i) {
        items += fmt::format("{}{{\"id\":{},\"name\":{},\"state\":\"STARTED\"}}", items.empty() ? "" : ",",
                             JsonQuote(vms_[i].id), JsonQuote(vms_[i].name));
      }
      std::string next = span.next.empty() ? "null"
                                           : JsonQuote(fmt::format("/v1/projects/{}/vms?pageLink={}", id, span.next));
      return fakecloud::Json(200, fmt::format(R"({{"items":[{}],"nextPageLink":{}}})", items, next));
    }
    if (method == "POST" && sub == "disks") {
      const std::string body = r.msg.body();
      create_bodies_.push_back(body);
      auto doc = ParseJson(body);
      if (!doc.IsObject() || JsonStr(doc, "kind") != "persistent-disk" || JsonStr(doc, "name").empty() ||
          !doc.HasMember("capacityGb") || !doc["capacityGb"].IsInt64()) {
        return ApiError(400, "InvalidJson", "a disk needs a kind, a name and a capacity");
      }
      std::string disk = fmt::format("disk-{}", ++next_id_);
      disks_[disk] = Disk{JsonStr(doc, "name"), JsonStr(doc, "flavor"), "persistent-disk", doc["capacityGb"].GetInt64()};
      return StartTask("CREATE_DISK", disk, "");
    }
  }
  if (kind == "vms") {
    auto vm = std::find_if(vms_.begin(), vms_.end(), [&](const Vm& v) { return v.id == id; });
    if (vm == vms_.end()) return ApiError(404, "VmNotFound", fmt::format("VM {} not found", id));
    if (method == "GET" && sub == "subnets") {
      std::string conns;
      for (const auto& c : vm->connections) {
        std::string members;
        if (c.ip) members += "\"ipAddress\":" + JsonQuote(*c.ip);
        if (c.mac) members += std::string(members.empty() ? "" : ",") + "\"macAddress\":" + JsonQuote(*c.mac);
        conns += std::string(conns.empty() ? "" : ",") + "{" + members + "}";
      }
      return StartTask("GET_NETWORKS", id, "", "{\"networkConnections\":[" + conns + "]}");
    }
    if (method == "POST" && (sub == "attach_disk" || sub == "detach_disk")) {
      return ChangeAttachment(id, r.msg.body(), sub == "attach_disk");
    }
  }
  if (kind == "disks" && sub.empty()) {
    auto it = disks_.find(id);
    if (it == disks_.end()) return ApiError(404, "DiskNotFound", fmt::format("Disk #{} not found", id));
    if (method == "GET") {
      std::string vms;
      for (const auto& v : it->second.vms) vms += std::string(vms.empty() ? "" : ",") + JsonQuote(v);
      return fakecloud::Json(200, fmt::format(R"({{"id":{},"name":{},"kind":"persistent-disk","flavor":{},)"
                                              R"("capacityGb":{},"vms":[{}]}})",
                                              JsonQuote(id), JsonQuote(it->second.name),
                                              JsonQuote(it->second.flavor), it->second.capacity_gb, vms));
    }
    if (method == "DELETE") {
      if (!it->second.vms.empty()) return StartTask("DELETE_DISK", id, "disk is attached");
      disks_.erase(it);
      return StartTask("DELETE_DISK", id, "");
    }
  }
  if (kind == "tasks" && method == "GET" && sub.empty()) {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return ApiError(404, "TaskNotFound", fmt::format("Task {} not found", id));
    auto res = TaskJson(id, it->second);
    ++it->second.polls;
    return res;
  }
  return ApiError(404, "NotFound", "no such path");
}

}  // namespace unicorv::pkg::cloudprovider::photon::fake
