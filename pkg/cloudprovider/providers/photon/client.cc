#include "pkg/cloudprovider/providers/photon/client.h"

#include <fmt/format.h>

#include "base/http/deadline.h"
#include "base/strings/quote.h"
#include "base/strings/url.h"
#include "pkg/cloudprovider/jsonutil.h"

namespace unicorv::pkg::cloudprovider::photon {
namespace {

namespace bh = base::http::bh;

std::string MemberText(const rapidjson::Value& v, const char* key) {
  if (!v.HasMember(key)) return "";
  return v[key].IsString() ? v[key].GetString() : JsonText(v[key]);
}

// What failed in an errored task: its failed step's operation and errors.
std::string FailedStep(const rapidjson::Value& task) {
  if (task.HasMember("steps") && task["steps"].IsArray()) {
    for (const auto& step : task["steps"].GetArray()) {
      if (step.IsObject() && JsonStr(step, "state") == "ERROR") return JsonText(step);
    }
  }
  return "";
}

// A text member as the controller's records hold it: absent or null is
// empty, any kind but text fails the answer, so a garbled record is an
// error rather than one with an empty ID or name.
base::Result<std::string> TextMember(const rapidjson::Value& v, const char* key, std::string_view what) {
  auto it = v.FindMember(key);
  if (it == v.MemberEnd() || it->value.IsNull()) return std::string();
  if (!it->value.IsString()) return base::Unavailable(fmt::format("photon: {} has a \"{}\" that is not text", what, key));
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

base::Result<Task> TaskOf(const rapidjson::Document& doc) {
  Task t;
  t.id = JsonStr(doc, "id");
  if (t.id.empty()) return base::Unavailable("photon: the answer is no task");
  t.state = JsonStr(doc, "state");
  if (doc.HasMember("entity") && doc["entity"].IsObject()) t.entity_id = JsonStr(doc["entity"], "id");
  if (doc.HasMember("resourceProperties")) t.properties.CopyFrom(doc["resourceProperties"], t.properties.GetAllocator());
  return t;
}

}  // namespace

std::string ErrorText(int status, std::string_view body) {
  auto doc = ParseJson(body);
  if (doc.IsObject() && doc.HasMember("code") && doc.HasMember("message")) {
    return fmt::format("photon: {{ HTTP status: '{}', code: '{}', message: '{}', data: '{}' }}", status,
                       MemberText(doc, "code"), MemberText(doc, "message"), MemberText(doc, "data"));
  }
  return fmt::format("photon: HTTP {}: {}", status, body);
}

ApiClient::ApiClient(std::shared_ptr<base::http::Client> http, std::string target, std::string token,
                     ClientSettings s)
    : http_(std::move(http)),
      target_(std::move(target)),
      token_(std::move(token)),
      s_(s),
      clock_(s.clock ? s.clock : &base::clock::RealClock::Get()) {
  while (target_.ends_with('/')) target_.pop_back();
}

base::Result<rapidjson::Document> ApiClient::Call(bh::verb verb, const std::string& url_or_path, std::string body,
                                                  std::string content_type) {
  const std::string url = url_or_path.starts_with("https://") ? url_or_path : target_ + url_or_path;
  base::http::Request req{verb, "/", 11};
  req.set(bh::field::accept, "application/json");
  if (!token_.empty()) req.set(bh::field::authorization, "Bearer " + token_);
  if (verb == bh::verb::post || verb == bh::verb::put) {
    req.set(bh::field::content_type, content_type);
    req.body() = std::move(body);
  }
  answered_ = false;
  UNICORV_ASSIGN_OR_RETURN(auto res, base::http::DoWithin(*http_, url, std::move(req), s_.request_timeout));
  answered_ = true;
  const int status = res.result_int();
  if (status < 200 || status > 299) {
    base::Status err = status == 404 ? base::NotFound(ErrorText(status, res.body()))
                                     : base::FailedPrecondition(ErrorText(status, res.body()));
    return err;
  }
  auto doc = ParseJson(res.body());
  if (doc.HasParseError() || doc.IsNull()) {
    return base::Unavailable(fmt::format("photon: the answer to {} is not JSON", url));
  }
  return doc;
}

base::Result<Task> ApiClient::CallTask(bh::verb verb, const std::string& path, std::string body) {
  UNICORV_ASSIGN_OR_RETURN(auto doc, Call(verb, path, std::move(body)));
  if (!doc.IsObject()) return base::Unavailable("photon: the answer is no task");
  return TaskOf(doc);
}

base::Result<std::string> ApiClient::Status() {
  UNICORV_ASSIGN_OR_RETURN(auto doc, Call(bh::verb::get, "/v1/status"));
  return JsonText(doc);
}

base::Result<std::string> ApiClient::TokenByPassword(const std::string& user, const std::string& password) {
  UNICORV_ASSIGN_OR_RETURN(auto info, Call(bh::verb::get, "/v1/auth"));
  const std::string host = info.IsObject() ? JsonStr(info, "endpoint") : "";
  if (host.empty()) return base::FailedPrecondition("photon: the deployment names no authentication service");
  // The password goes to this port: one of another kind than a whole number
  // fails the answer rather than sending it to the default port.
  int port = 443;
  if (auto p = info.FindMember("port"); p != info.MemberEnd() && !p->value.IsNull()) {
    if (!p->value.IsInt() || p->value.GetInt() > 65535) {
      return base::FailedPrecondition("photon: the deployment's authentication port is not a port number");
    }
    if (p->value.GetInt() > 0) port = p->value.GetInt();
  }
  const std::string form = base::strings::EncodeQuery({{"grant_type", {"password"}},
                                                       {"username", {user}},
                                                       {"password", {password}},
                                                       {"scope", {"openid offline_access rs_photon_platform at_groups"}}});
  const std::string url = fmt::format("https://{}:{}/openidconnect/token",
                                      host.find(':') != std::string::npos ? "[" + host + "]" : host, port);
  UNICORV_ASSIGN_OR_RETURN(auto doc, Call(bh::verb::post, url, form, "application/x-www-form-urlencoded"));
  std::string token = doc.IsObject() ? JsonStr(doc, "access_token") : "";
  if (token.empty()) return base::FailedPrecondition("photon: the authentication service granted no access token");
  return token;
}

base::Result<std::vector<Vm>> ApiClient::ListVms(const std::string& project) {
  std::vector<Vm> out;
  std::string next = "/v1/projects/" + base::strings::PathEscape(project) + "/vms";
  while (!next.empty()) {
    UNICORV_ASSIGN_OR_RETURN(auto page, Call(bh::verb::get, next));
    if (!page.IsObject() || !page.HasMember("items") || !page["items"].IsArray()) {
      return base::Unavailable("photon: the VM list holds no \"items\"");
    }
    for (const auto& vm : page["items"].GetArray()) {
      if (vm.IsNull()) continue;
      if (!vm.IsObject()) return base::Unavailable("photon: the VM list holds an item that is not a VM");
      Vm v;
      UNICORV_ASSIGN_OR_RETURN(v.id, TextMember(vm, "id", "a VM of the list"));
      UNICORV_ASSIGN_OR_RETURN(v.name, TextMember(vm, "name", "a VM of the list"));
      out.push_back(std::move(v));
    }
    // A next page link is a path on the same controller, never another host.
    next = JsonStr(page, "nextPageLink");
    if (!next.empty() && !next.starts_with("/")) {
      return base::Unavailable(fmt::format("photon: the VM list's next page {} is not a path", base::strings::Quote(next)));
    }
  }
  return out;
}

base::Result<Task> ApiClient::GetNetworks(const std::string& vm) {
  return CallTask(bh::verb::get, "/v1/vms/" + base::strings::PathEscape(vm) + "/subnets");
}

base::Result<Task> ApiClient::AttachDisk(const std::string& vm, const std::string& disk) {
  return CallTask(bh::verb::post, "/v1/vms/" + base::strings::PathEscape(vm) + "/attach_disk",
                  "{\"diskId\":" + JsonQuote(disk) + "}");
}

base::Result<Task> ApiClient::DetachDisk(const std::string& vm, const std::string& disk) {
  return CallTask(bh::verb::post, "/v1/vms/" + base::strings::PathEscape(vm) + "/detach_disk",
                  "{\"diskId\":" + JsonQuote(disk) + "}");
}

base::Result<std::vector<std::string>> ApiClient::DiskVms(const std::string& disk) {
  UNICORV_ASSIGN_OR_RETURN(auto doc, Call(bh::verb::get, "/v1/disks/" + base::strings::PathEscape(disk)));
  // The VMs the disk is attached to: a garbled list is an error, never
  // taken for "attached nowhere".
  std::vector<std::string> vms;
  if (!doc.IsObject()) return base::Unavailable("photon: the disk answer is not a disk");
  auto it = doc.FindMember("vms");
  if (it == doc.MemberEnd() || it->value.IsNull()) return vms;
  if (!it->value.IsArray()) return base::Unavailable("photon: the disk's \"vms\" is not a list");
  for (const auto& v : it->value.GetArray()) {
    if (!v.IsString()) return base::Unavailable("photon: the disk's \"vms\" holds an entry that is not text");
    vms.emplace_back(v.GetString(), v.GetStringLength());
  }
  return vms;
}

base::Result<Task> ApiClient::CreateDisk(const std::string& project, const std::string& body) {
  return CallTask(bh::verb::post, "/v1/projects/" + base::strings::PathEscape(project) + "/disks", body);
}

base::Result<Task> ApiClient::DeleteDisk(const std::string& disk) {
  return CallTask(bh::verb::delete_, "/v1/disks/" + base::strings::PathEscape(disk));
}

base::Result<Task> ApiClient::WaitForTask(const std::string& id) {
  const auto deadline = clock_->Now() + s_.task_timeout;
  int failures = 0;
  for (;;) {
    auto doc = Call(bh::verb::get, "/v1/tasks/" + base::strings::PathEscape(id));
    if (doc.ok()) {
      failures = 0;
      if (!doc->IsObject()) return base::Unavailable("photon: the answer is no task");
      const std::string state = JsonStr(*doc, "state");
      if (state == "COMPLETED") return TaskOf(*doc);
      if (state == "ERROR") {
        return base::Aborted(fmt::format("photon: Task '{}' is in error state: {{@step=={}}}", id, FailedStep(*doc)));
      }
    } else {
      // The controller's own error answer ends the wait; a failed exchange
      // is tried again a few times.
      if (answered_ || ++failures > s_.task_retries) return doc.status();
    }
    if (clock_->Now() >= deadline) {
      return base::DeadlineExceeded(fmt::format(
          "photon: Timed out waiting for task '{}'. Task may not be in error state, examine task for full details.",
          id));
    }
    clock_->Sleep(s_.task_poll);
  }
}

}  // namespace unicorv::pkg::cloudprovider::photon
