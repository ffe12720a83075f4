/*
 * Answers HTTP requests from a map of JSON texts that tests can also change directly through Put
 * and Remove. Serve records a request and then picks the watch, failure, list, create or
 * single-object branch. Changes from either side go through Notify, which queues an event line for
 * the matching watchers, and each Watch call drains its own queue into its response. mu_ guards
 * the shared state and must be free while a watch waits for changes.
 */
#include "pkg/volume/testing/fake_api_server.h"

#include <fmt/format.h>
#include <rapidjson/document.h>

#include <string_view>

#include "base/strings/quote.h"
#include "base/strings/url.h"

namespace unicorv::pkg::volume::testing {

namespace {

namespace bh = base::http::bh;

// A path is a collection when its last segment is a key here: ".../secrets" is one,
// ".../secrets/s" is not. A resource missing from the map can't be listed, watched or created over
// HTTP.
const std::map<std::string, std::string>& ListKinds() {
  static const auto* kinds = new std::map<std::string, std::string>{
      {"endpoints", "EndpointsList"},     {"services", "ServiceList"},
      {"secrets", "SecretList"},          {"persistentvolumes", "PersistentVolumeList"},
      {"storageclasses", "StorageClassList"}, {"pods", "PodList"},
      {"persistentvolumeclaims", "PersistentVolumeClaimList"}, {"events", "EventList"},
      {"nodes", "NodeList"}};
  return *kinds;
}

std::string LastSegment(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// "/apis/" is 6 characters long, so "/apis/apps/v1/x" has g = 10 and v = 13, and the 7 characters
// from 6 on give "apps/v1".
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

// JSONString supplies the quotes around the message, whereas the reason is pasted in as is and
// must need no escaping.
base::http::Response StatusAnswer(int code, const std::string& reason, const std::string& message) {
  return Answer(code, fmt::format(R"({{"kind":"Status","apiVersion":"v1","metadata":{{}},"status":"Failure",)"
                                  R"("message":{},"reason":"{}","code":{}}})",
                                  base::strings::JSONString(message), reason, code));
}

}  // namespace

FakeAPIServer::FakeAPIServer()
    : server_([this](base::http::ServerRequest& r, base::http::ResponseWriter& w) { Serve(r, w); }) {
  // server_ is a member declared before clientset_, so it already exists here and can give its
  // URL.
  client::rest::Config cfg;
  cfg.Host = server_.Url();
  cfg.QPS = -1;
  clientset_ = *client::corvane::Clientset::NewForConfig(cfg);
}

FakeAPIServer::~FakeAPIServer() {
  // Closing the queues ends the Take loops of open watches. It has to happen in the body, before
  // server_ and the other members are destroyed.
  base::MutexLock l(mu_);
  for (auto& w : watchers_) w->changes->Close();
}

void FakeAPIServer::Put(const std::string& path, const std::string& json) {
  base::MutexLock l(mu_);
  // Notify comes before the store because the event type depends on whether the path was already
  // there.
  Notify(objects_.count(path) ? "MODIFIED" : "ADDED", path, json);
  objects_[path] = json;
}

void FakeAPIServer::Remove(const std::string& path) {
  base::MutexLock l(mu_);
  auto it = objects_.find(path);
  if (it == objects_.end()) return;
  Notify("DELETED", path, it->second);
  objects_.erase(it);
}

int FakeAPIServer::Watches() const {
  base::MutexLock l(mu_);
  // A watch counts from its registration on, so a test can wait for it before making a change the
  // watch must see.
  return static_cast<int>(watchers_.size());
}

void FakeAPIServer::Notify(const std::string& type, const std::string& path, const std::string& json) {
  rapidjson::Document doc;
  doc.Parse(json.c_str());
  for (auto& w : watchers_) {
    // Only direct children match: for the collection "/api/v1/nodes" (13 characters) the last
    // slash of "/api/v1/nodes/n" must be at index 13.
    if (path.rfind('/') != w->collection.size() || !path.starts_with(w->collection)) continue;
    if (!w->field.empty()) {
      const rapidjson::Value* v = doc.IsObject() ? &doc : nullptr;
      // Walks the selector one key at a time: "metadata.name" looks up "metadata", then "name"
      // inside it. A missing key makes v null, and the watcher is skipped below.
      for (std::string_view rest = w->field; v && !rest.empty();) {
        auto dot = rest.find('.');
        std::string key(rest.substr(0, dot));
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
        v = v->IsObject() && v->HasMember(key.c_str()) ? &(*v)[key.c_str()] : nullptr;
      }
      if (!v || !v->IsString() || v->GetString() != w->value) continue;
    }
    (void)w->changes->TryPut(fmt::format(R"({{"type":"{}","object":{}}})", type, json) + "\n");
  }
}

void FakeAPIServer::Watch(base::http::ServerRequest& r, base::http::ResponseWriter& w,
                          const std::string& collection) {
  auto watcher = std::make_shared<Watcher>();
  watcher->collection = collection;
  watcher->changes = std::make_shared<machinery::watch::Queue<std::string>>(1000);
  // "watch=1&fieldSelector=metadata.name%3Dp" yields field "metadata.name" and value "p". A
  // selector that can't be decoded or has no "=" leaves the field empty, which matches every
  // object.
  for (std::string_view q = r.raw_query; !q.empty();) {
    auto amp = q.find('&');
    std::string_view kv = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (!kv.starts_with("fieldSelector=")) continue;
    auto sel = base::strings::QueryUnescape(kv.substr(sizeof("fieldSelector=") - 1));
    if (!sel.ok()) continue;
    auto eq = sel->find('=');
    if (eq == std::string::npos) continue;
    watcher->field = sel->substr(0, eq);
    watcher->value = sel->substr(eq + 1);
  }
  {
    // Registered before the stream starts, so a change made once the client has its headers is
    // already queued for it.
    base::MutexLock l(mu_);
    watchers_.push_back(watcher);
  }
  base::http::bh::fields headers;
  headers.set(bh::field::content_type, "application/json");
  if (w.StartStream(200, std::move(headers)).ok()) {
    // Wakes the Take below when the client leaves. If it has already left, the callback runs right
    // here in the constructor.
    std::stop_callback gone(r.gone, [watcher] { watcher->changes->Close(); });
    while (auto change = watcher->changes->Take()) {
      if (!w.WriteChunk(*change).ok()) break;
    }
  }
  // Reached however the stream ended, even if it never started, so Watches() drops again.
  base::MutexLock l(mu_);
  std::erase(watchers_, watcher);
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

void FakeAPIServer::FailRequests(const std::string& method, const std::string& path) {
  base::MutexLock l(mu_);
  // Nothing takes an entry out again, so the failure lasts as long as the server.
  failing_.insert(method + " " + path);
}

std::vector<std::string> FakeAPIServer::Requests() const {
  base::MutexLock l(mu_);
  return requests_;
}

void FakeAPIServer::Serve(base::http::ServerRequest& r, base::http::ResponseWriter& w) {
  const std::string method(r.msg.method_string());
  const std::string path = r.path;
  const bool collection = ListKinds().count(LastSegment(path)) > 0;
  if (method == "GET" && collection &&
      (r.raw_query.find("watch=true") != std::string::npos || r.raw_query.find("watch=1") != std::string::npos)) {
    {
      // The lock ends with this block, since Watch takes mu_ itself and then stays until the
      // stream ends.
      base::MutexLock l(mu_);
      requests_.push_back("WATCH " + path);
    }
    Watch(r, w, path);
    return;
  }
  // Held to the end, so that looking up an object and changing it are one step against other
  // requests and the test's own calls.
  base::MutexLock l(mu_);
  requests_.push_back(method + " " + path);
  if (failing_.count(method + " " + path)) {
    (void)w.Send(StatusAnswer(500, "InternalError", "the server is failing"));
    return;
  }
  if (method == "GET" && collection) {
    std::string items;
    for (const auto& [p, json] : objects_) {
      // The added "/" and the search for a further one keep the list to direct children, as in
      // Notify.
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
    // The request path names only the collection, so the key comes from the body: a POST of "p" to
    // ".../pods" is stored at ".../pods/p".
    std::string item = path + "/" + doc["metadata"]["name"].GetString();
    if (objects_.count(item)) {
      (void)w.Send(StatusAnswer(409, "AlreadyExists", item + " already exists"));
      return;
    }
    // The hook runs with mu_ held, so it should work from its arguments and not call Get or Put,
    // which lock it too.
    objects_[item] = on_create_ ? on_create_(item, r.msg.body()) : r.msg.body();
    Notify("ADDED", item, objects_[item]);
    (void)w.Send(Answer(201, objects_[item]));
    return;
  }
  // What is left concerns a single object that must exist, so a PUT replaces but never creates.
  auto it = objects_.find(path);
  if (it == objects_.end()) {
    (void)w.Send(StatusAnswer(404, "NotFound", fmt::format("{} not found", base::strings::Quote(LastSegment(path)))));
    return;
  }
  if (method == "DELETE") {
    // Sent before the erase, which would destroy the text the event carries.
    Notify("DELETED", path, it->second);
    objects_.erase(it);
    (void)w.Send(Answer(200, R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Success"})"));
    return;
  }
  if (method == "PUT") {
    // The body replaces the whole text without merging, and the answer below returns it as stored.
    it->second = r.msg.body();
    Notify("MODIFIED", path, it->second);
  }
  (void)w.Send(Answer(200, it->second));
}

}  // namespace unicorv::pkg::volume::testing
