#include "pkg/volume/testing/fake_api_server.h"

#include <fmt/format.h>
#include <rapidjson/document.h>

namespace unicorv::pkg::volume::testing {

namespace {

namespace bh = base::http::bh;

const std::map<std::string, std::string>& ListKinds() {
  static const auto* kinds = new std::map<std::string, std::string>{
      {"endpoints", "EndpointsList"},     {"services", "ServiceList"},
      {"secrets", "SecretList"},          {"persistentvolumes", "PersistentVolumeList"},
      {"storageclasses", "StorageClassList"}, {"pods", "PodList"},
      {"persistentvolumeclaims", "PersistentVolumeClaimList"}};
  return *kinds;
}

std::string LastSegment(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string APIVersion(const std::string& path) {
  if (path.starts_with("/api/v1")) return "v1";
  // /apis/<group>/<version>/...
  size_t g = path.find('/', 6), v = path.find('/', g + 1);
  return path.substr(6, v == std::string::npos ? std::string::npos : v - 6);
}

base::http::Response Answer(int code, std::string body) {
  base::http::Response res{static_cast<bh::status>(code), 11};
  res.set(bh::field::content_type, "application/json");
  res.body() = std::move(body);
  return res;
}

base::http::Response StatusAnswer(int code, const std::string& reason, const std::string& message) {
  return Answer(code, fmt::format(R"({{"kind":"Status","apiVersion":"v1","metadata":{{}},"status":"Failure",)"
                                  R"("message":{:?},"reason":"{}","code":{}}})",
                                  message, reason, code));
}

}  // namespace

FakeAPIServer::FakeAPIServer()
    : server_([this](base::http::ServerRequest& r, base::http::ResponseWriter& w) { Serve(r, w); }) {
  client::rest::Config cfg;
  cfg.Host = server_.Url();
  cfg.QPS = -1;
  clientset_ = *client::corvane::Clientset::NewForConfig(cfg);
}

FakeAPIServer::~FakeAPIServer() = default;

void FakeAPIServer::Put(const std::string& path, const std::string& json) {
  base::MutexLock l(mu_);
  objects_[path] = json;
}

std::string FakeAPIServer::Get(const std::string& path) const {
  base::MutexLock l(mu_);
  auto it = objects_.find(path);
  return it == objects_.end() ? "" : it->second;
}

void FakeAPIServer::OnCreate(std::function<std::string(const std::string&, const std::string&)> hook) {
  base::MutexLock l(mu_);
  on_create_ = std::move(hook);
}

std::vector<std::string> FakeAPIServer::Requests() const {
  base::MutexLock l(mu_);
  return requests_;
}

void FakeAPIServer::Serve(base::http::ServerRequest& r, base::http::ResponseWriter& w) {
  const std::string method(r.msg.method_string());
  const std::string path = r.path;
  base::MutexLock l(mu_);
  requests_.push_back(method + " " + path);
  const bool collection = ListKinds().count(LastSegment(path)) > 0;
  if (method == "GET" && collection) {
    std::string items;
    for (const auto& [p, json] : objects_) {
      if (p.starts_with(path + "/") && p.find('/', path.size() + 1) == std::string::npos) {
        items += (items.empty() ? "" : ",") + json;
      }
    }
    (void)w.Send(Answer(200, fmt::format(R"({{"kind":"{}","apiVersion":"{}","metadata":{{"resourceVersion":"1"}},"items":[{}]}})",
                                         ListKinds().at(LastSegment(path)), APIVersion(path), items)));
    return;
  }
  if (method == "POST" && collection) {
    rapidjson::Document doc;
    doc.Parse(r.msg.body().data(), r.msg.body().size());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("metadata") || !doc["metadata"].HasMember("name")) {
      (void)w.Send(StatusAnswer(422, "Invalid", "object without a name"));
      return;
    }
    std::string item = path + "/" + doc["metadata"]["name"].GetString();
    if (objects_.count(item)) {
      (void)w.Send(StatusAnswer(409, "AlreadyExists", item + " already exists"));
      return;
    }
    objects_[item] = on_create_ ? on_create_(item, r.msg.body()) : r.msg.body();
    (void)w.Send(Answer(201, objects_[item]));
    return;
  }
  auto it = objects_.find(path);
  if (it == objects_.end()) {
    (void)w.Send(StatusAnswer(404, "NotFound", fmt::format("{:?} not found", LastSegment(path))));
    return;
  }
  if (method == "DELETE") {
    objects_.erase(it);
    (void)w.Send(Answer(200, R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Success"})"));
    return;
  }
  if (method == "PUT") it->second = r.msg.body();
  (void)w.Send(Answer(200, it->second));
}

}  // namespace unicorv::pkg::volume::testing
