/*
 * Builds one OpenAPI document from a root document, a delegate's and those fetched from remote
 * services, and gives it to the attached service. A request for the document records its user and
 * wakes the loader thread, which fetches what is pending as that user and rebuilds if something
 * arrived. A name moves from the pending table to the loaded one on success; a failure leaves it
 * pending with one more try counted. The tables and the merge inputs share one lock, released
 * during fetches. Until Attach has set the service, a rebuild does nothing and reports success.
 */
#include "aggregator/apiserver/openapi.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "aggregator/apis/apiregistration/helpers.h"
#include "aggregator/apiserver/handler_proxy.h"
#include "base/clock/clock.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "server/server/openapi/merge.h"

namespace unicorv::aggregator::apiserver {

namespace http = ::unicorv::base::http;
namespace bh = ::unicorv::base::http::bh;
namespace oa = ::unicorv::server::server::openapi;

namespace {

// A remote service's document nests as deep as its sender likes: past the
// limit it is refused before anything walks it.
base::Result<rapidjson::Document> Parse(const std::string& json) { return oa::ParseSpec(json); }

// A remote document is taken only in the shape of one: a member the served
// document is read from that holds another type fails the load, as an
// undecodable document does, instead of being skipped or merged as it is.
base::Status CheckShape(const rapidjson::Document& d) {
  auto bad = [](const std::string& where, const char* want) {
    return base::InvalidArgument("the OpenAPI document's " + where + " is not " + want);
  };
  // The length is passed along because a JSON string may contain a NUL, at which a plain C string
  // would end.
  auto name = [](const rapidjson::Value& n) { return std::string(n.GetString(), n.GetStringLength()); };
  // Only the keys named below are checked. Other keys pass, and a missing key is no error.
  for (auto& m : d.GetObject()) {
    const std::string key = name(m.name);
    const rapidjson::Value& v = m.value;
    if (key == "swagger" || key == "host" || key == "basePath") {
      if (!v.IsString()) return bad(key, "a string");
    } else if (key == "info" || key == "externalDocs") {
      if (!v.IsObject()) return bad(key, "an object");
    } else if (key == "schemes" || key == "consumes" || key == "produces") {
      if (!v.IsArray()) return bad(key, "a list of strings");
      for (const auto& e : v.GetArray()) {
        if (!e.IsString()) return bad(key, "a list of strings");
      }
    } else if (key == "security" || key == "tags") {
      if (!v.IsArray()) return bad(key, "a list of objects");
      for (const auto& e : v.GetArray()) {
        if (!e.IsObject()) return bad(key, "a list of objects");
      }
    } else if (key == "paths" || key == "definitions" || key == "parameters" || key == "responses" ||
               key == "securityDefinitions") {
      if (!v.IsObject()) return bad(key, "an object");
      // The check goes one level down: each path or definition must be an object, but what that
      // object holds is not looked at.
      for (auto& e : v.GetObject()) {
        // Extensions of the paths take any value.
        if (key == "paths" && name(e.name).starts_with("x-")) continue;
        if (!e.value.IsObject()) return bad(key + " member " + base::strings::Quote(name(e.name)), "an object");
      }
    }
  }
  return base::OkStatus();
}

std::string Write(const rapidjson::Document& d) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  d.Accept(w);
  return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace

base::Status OpenAPIAggregator::Attach(std::shared_ptr<oa::OpenAPIService> service, std::string delegate_document) {
  {
    base::MutexLock l(mu_);
    service_ = service;
    // Taken before the first rebuild hands the service a merged document, so every rebuild starts
    // from the unmerged root and nothing is merged in twice.
    root_ = service->GetSpec();
    delegate_ = std::move(delegate_document);
    // A failed first build returns here, before the loader thread and the hook exist.
    UNICORV_RETURN_IF_ERROR(RebuildLocked());
  }
  // The plain `this` is enough: the jthread's destructor requests a stop and joins, so the loop
  // cannot outlive the object.
  loader_ = std::jthread([this](std::stop_token stop) { LoaderLoop(stop); });
  // The aggregator owns the service, so a strong pointer in the service's hook would keep both
  // alive forever. weak_from_this needs the aggregator itself to be held by a shared_ptr.
  service->AddUpdateHook([weak = weak_from_this()](const http::ServerRequest& r) {
    if (auto self = weak.lock()) self->Wake(r);
  });
  return base::OkStatus();
}

void OpenAPIAggregator::Wake(const http::ServerRequest& r) {
  auto ctx = mapper_ ? mapper_->Get(r) : std::nullopt;
  if (!ctx || !ctx->User()) return;
  base::MutexLock l(mu_);
  bool any = false;
  // An entry counts only if it is not being fetched and has tries left, so names that have failed
  // ten times no longer wake the loader.
  for (const auto& [name, p] : pending_) any = any || (!p.loading && p.tries < kMaxTries);
  if (!any) return;
  // A later asker replaces one the loader has not picked up yet; one round of loading serves them
  // both.
  asked_by_ = User{ctx->User()->GetName(), ctx->User()->GetGroups(), ctx->User()->GetExtra()};
  wake_.NotifyAll();
}

void OpenAPIAggregator::LoaderLoop(std::stop_token stop) {
  for (;;) {
    User user;
    {
      base::MutexLock l(mu_);
      // The predicate keeps a wake-up that comes during a fetch from being lost: asked_by_ is
      // still set when the loop returns here.
      if (!wake_.Wait(l, stop, [&]() REQUIRES(mu_) { return asked_by_.has_value(); })) return;
      user = std::move(*asked_by_);
      // Moving from the value leaves the optional engaged, so without this reset the next wait
      // would return at once with a moved-from user.
      asked_by_.reset();
    }
    // A failed rebuild can be dropped here: the served document stays, and the new ones remain in
    // loaded_ for the next rebuild.
    if (TryLoading(user, stop)) (void)Rebuild();
  }
}

void OpenAPIAggregator::AddPending(const std::string& name, std::shared_ptr<const ProxyHandler> handler) {
  base::MutexLock l(mu_);
  // Overwrites an existing entry, which clears its tries and, when the handler is a different one,
  // makes a fetch still running for the old handler stale. A document already loaded under this
  // name stays served until a new one replaces it.
  pending_[name] = Pending{std::move(handler), 0, false};
}

void OpenAPIAggregator::Remove(const std::string& name) {
  base::MutexLock l(mu_);
  pending_.erase(name);
  // Unavailable objects are removed on every sync; only a loaded document
  // changes what is served.
  if (loaded_.erase(name) > 0) (void)RebuildLocked();
}

base::Result<std::optional<std::string>> OpenAPIAggregator::Load(const ProxyHandler& h, const User& user, std::stop_token stop) const {
  auto info = h.HandlingInfo();
  // An empty result is not a failure: TryLoading takes the name off the pending table without
  // storing a document.
  if (!info || info->local) return std::optional<std::string>();
  auto url = h.Resolver() ? h.Resolver()->ResolveEndpoint(info->service_namespace, info->service_name)
                          : base::Result<std::string>(base::Unavailable("no resolver"));
  if (!url.ok()) return base::Unavailable("missing route");
  if (!info->client) return base::Internal(info->transport_building_error);
  http::Request req{bh::verb::get, "/swagger.json", 11};
  SetAuthProxyHeaders(req, user.name, user.groups, user.extra);
  // A slow or endless answer ends at the time-out; a large one at the cap.
  std::stop_source cancel;
  // Shutdown and the time-out both end the fetch through `cancel`. This callback refers to it and
  // so is declared after it, to be destroyed first.
  std::stop_callback on_stop(stop, [&cancel] { cancel.request_stop(); });
  auto timer = base::clock::RealClock::Get().AfterFunc(fetch_timeout_, [&cancel] { cancel.request_stop(); });
  auto stream = info->client->Open(*url + "/swagger.json", std::move(req), cancel.get_token());
  if (!stream.ok()) return stream.status();
  const auto& head = (*stream)->Head();
  if (head.result_int() != 200) {
    return base::Unavailable(std::to_string(head.result_int()) + " " + std::string(head.reason()));
  }
  std::string body;
  for (;;) {
    auto part = (*stream)->Next();
    if (!part.ok()) return part.status();
    // An empty part marks the end of the body.
    if (part->empty()) break;
    body += *part;
    // Checked after each part, so the buffer passes the cap by one part at most; a body of exactly
    // the cap is accepted.
    if (body.size() > max_document_bytes_) {
      return base::ResourceExhausted("the OpenAPI document is larger than " + std::to_string(max_document_bytes_) + " bytes");
    }
  }
  // The parsed form is used only for checking. The text is what is kept, because each rebuild
  // parses it anew and then filters that copy in place.
  UNICORV_ASSIGN_OR_RETURN(auto doc, Parse(body));
  UNICORV_RETURN_IF_ERROR(CheckShape(doc));
  return std::optional<std::string>(std::move(body));
}

bool OpenAPIAggregator::TryLoading(const User& user, std::stop_token stop) {
  std::vector<std::pair<std::string, std::shared_ptr<const ProxyHandler>>> todo;
  {
    base::MutexLock l(mu_);
    for (auto& [name, p] : pending_) {
      if (p.loading || p.tries >= kMaxTries) continue;
      // Marked under the same lock that selects it, so a concurrent call skips this entry instead
      // of fetching it twice. The shared handler pointer copied below keeps the handler alive if
      // the name is removed meanwhile.
      p.loading = true;
      todo.emplace_back(name, p.handler);
    }
  }
  bool loaded = false;
  for (const auto& [name, handler] : todo) {
    auto doc = Load(*handler, user, stop);
    base::MutexLock l(mu_);
    auto it = pending_.find(name);
    // Removed or added anew while it loaded: this result is stale.
    if (it == pending_.end() || it->second.handler != handler) continue;
    it->second.loading = false;
    if (!doc.ok()) {
      ++it->second.tries;
      base::LogWarning("Failed to Load OpenAPI spec (try {} of {}) for {}, err={}", it->second.tries, kMaxTries, name,
                       doc.status().message());
      continue;
    }
    pending_.erase(it);
    if (*doc) {
      loaded_[name] = std::move(**doc);
      loaded = true;
    }
  }
  return loaded;
}

base::Status OpenAPIAggregator::Rebuild() {
  base::MutexLock l(mu_);
  return RebuildLocked();
}

base::Status OpenAPIAggregator::RebuildLocked() {
  if (!service_) return base::OkStatus();
  UNICORV_ASSIGN_OR_RETURN(auto doc, Parse(root_));
  oa::FilterSpecByPaths(doc, {"/apis/apiregistration.cvz.internal/"});
  // The filter above keeps only the aggregator's own group, so a "/version/" path still present
  // means it had no effect; the build stops before anything is merged.
  if (doc.HasMember("paths") && doc["paths"].IsObject() && doc["paths"].HasMember("/version/")) {
    return base::Internal("Cleanup didn't work");
  }
  if (!delegate_.empty()) {
    UNICORV_ASSIGN_OR_RETURN(auto d, Parse(delegate_));
    UNICORV_RETURN_IF_ERROR(oa::MergeSpecs(doc, d));
  }
  // An error for any document returns before UpdateSpec, leaving the served document as it was.
  // The map's order makes the merge order the same on every rebuild.
  for (const auto& [name, json] : loaded_) {
    // For example, "v1alpha1.wardle.example" gives the prefix "/apis/wardle.example/v1alpha1/".
    // The closing slash matters: without it, the prefix for "v1" would also match the paths of
    // "v1beta1".
    auto gv = apis::apiregistration::APIServiceNameToGroupVersion(name);
    // Each version of a group is its own service's, which may be another
    // backend: only this version's paths are taken from this one.
    const std::string prefix = name == "v1." ? "/api/" : "/apis/" + gv.Group + "/" + gv.Version + "/";
    UNICORV_ASSIGN_OR_RETURN(auto remote, Parse(json));
    oa::FilterSpecByPaths(remote, {prefix});
    UNICORV_RETURN_IF_ERROR(oa::MergeSpecs(doc, remote));
  }
  return service_->UpdateSpec(Write(doc));
}

}  // namespace unicorv::aggregator::apiserver
