/*
 * Keeps two tables of ready-made discovery handlers, one by group and version and one by group,
 * and a controller that fills them. Informer events put the "<group>/<version>" of a definition on
 * a queue; a worker takes the key and Sync computes the documents anew from the lister, then
 * stores or removes their handlers. Requests read the tables under a shared lock and fall back to
 * the delegate when nothing is stored. The event itself carries no state into the documents, so a
 * repeated or late key does no harm.
 */
#include "extensions-server/apiserver/discovery.h"

#include "base/log.h"
#include "base/strings/quote.h"
#include "extensions-server/apis/apiextensions/helpers.h"
#include "extensions-server/apiserver/scheme.h"
#include "extensions-server/controller/worker.h"
#include "machinery/util/runtime/runtime.h"
#include "server/endpoints/discovery/discovery.h"

namespace unicorv::extensions_server::apiserver {

namespace api = ::unicorv::extensions_server::apis::apiextensions;
namespace cache = ::unicorv::client::tools::cache;
namespace workqueue = ::unicorv::client::util::workqueue;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace sdiscovery = ::unicorv::server::endpoints::discovery;

// Slashes are trimmed at both ends only; a double slash inside leaves an empty part, so "a//b"
// gives {"a", "", "b"}.
std::vector<std::string> SplitPath(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> out;
  // The loop emits at least one part, so without this an empty path would give {""} instead of
  // nothing.
  if (path.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

void VersionDiscoveryHandler::ServeHTTP(base::http::ServerRequest& req, base::http::ResponseWriter& w) const {
  auto parts = SplitPath(req.path);
  if (parts.size() == 3 && parts[0] == "apis") {
    // GetDiscovery returns a copy of the handler, so it runs with the lock released and a slow
    // response does not hold up SetDiscovery.
    if (auto h = GetDiscovery({parts[1], parts[2]})) return (*h)(req, w);
  }
  delegate_(req, w);
}

std::optional<base::http::Handler> VersionDiscoveryHandler::GetDiscovery(
    const std::pair<std::string, std::string>& gv) const {
  base::ReaderLock l(mu_);
  auto it = discovery_.find(gv);
  if (it == discovery_.end()) return std::nullopt;
  return it->second;
}

void VersionDiscoveryHandler::SetDiscovery(const std::pair<std::string, std::string>& gv, base::http::Handler h) {
  base::WriterLock l(mu_);
  // Replaces an earlier handler for the same key; requests that already copied the old one finish
  // with it.
  discovery_[gv] = std::move(h);
}

void VersionDiscoveryHandler::UnsetDiscovery(const std::pair<std::string, std::string>& gv) {
  base::WriterLock l(mu_);
  // Erasing a key that is not there does nothing, so Sync can unset without checking first.
  discovery_.erase(gv);
}

void GroupDiscoveryHandler::ServeHTTP(base::http::ServerRequest& req, base::http::ResponseWriter& w) const {
  auto parts = SplitPath(req.path);
  // Exactly two parts: a version path such as "/apis/ex.test/v1" is not answered with the group
  // document.
  if (parts.size() == 2 && parts[0] == "apis") {
    if (auto h = GetDiscovery(parts[1])) return (*h)(req, w);
  }
  delegate_(req, w);
}

std::optional<base::http::Handler> GroupDiscoveryHandler::GetDiscovery(const std::string& group) const {
  base::ReaderLock l(mu_);
  auto it = discovery_.find(group);
  if (it == discovery_.end()) return std::nullopt;
  return it->second;
}

void GroupDiscoveryHandler::SetDiscovery(const std::string& group, base::http::Handler h) {
  base::WriterLock l(mu_);
  discovery_[group] = std::move(h);
}

void GroupDiscoveryHandler::UnsetDiscovery(const std::string& group) {
  base::WriterLock l(mu_);
  discovery_.erase(group);
}

namespace {

// Null when the item holds no object, as with a tombstone, or an object of another type.
const api::CustomResourceDefinition* AsCRD(const cache::Item& item) {
  const auto* obj = item.object();
  return obj ? obj->As<api::CustomResourceDefinition>() : nullptr;
}

// Queue keys are "<group>/<version>" (neither holds a slash).
std::string Key(const api::CustomResourceDefinition& crd) { return crd.Spec.Group + "/" + crd.Spec.Version; }

}  // namespace

// The event callbacks capture this, so the controller must stay alive while the informer can still
// deliver events. They are registered last, when the queue they add to exists.
DiscoveryController::DiscoveryController(std::shared_ptr<cache::SharedIndexInformer> informer, CRDLister lister,
                                         std::shared_ptr<VersionDiscoveryHandler> versions,
                                         std::shared_ptr<GroupDiscoveryHandler> groups,
                                         std::shared_ptr<::unicorv::server::endpoints::request::RequestContextMapper> mapper)
    : informer_(std::move(informer)),
      lister_(std::move(lister)),
      versions_(std::move(versions)),
      groups_(std::move(groups)),
      mapper_(std::move(mapper)),
      queue_(workqueue::NewNamedRateLimitingQueue(workqueue::DefaultControllerRateLimiter(), "DiscoveryController")) {
  auto h = std::make_shared<cache::ResourceEventHandlerFuncs>();
  h->AddFunc = [this](const cache::Item& obj) {
    if (const auto* crd = AsCRD(obj)) {
      UNICORV_V(4)("Adding customresourcedefinition {}", crd->ObjectMeta.Name);
      Enqueue(*crd);
    }
  };
  h->UpdateFunc = [this](const cache::Item& old_obj, const cache::Item&) {
    if (const auto* crd = AsCRD(old_obj)) {
      UNICORV_V(4)("Updating customresourcedefinition {}", crd->ObjectMeta.Name);
      Enqueue(*crd);
    }
  };
  h->DeleteFunc = [this](const cache::Item& obj) {
    const api::CustomResourceDefinition* crd = AsCRD(obj);
    if (crd == nullptr) {
      // A tombstone stands in for a deletion whose event was missed. It carries the last known
      // object, which is enough to tell the group and version to rebuild.
      const auto* tomb = obj.tombstone();
      if (tomb == nullptr) {
        base::LogError("Couldn't get object from tombstone {}", obj.Describe());
        return;
      }
      crd = AsCRD(tomb->Obj);
      if (crd == nullptr) {
        base::LogError("Tombstone contained object that is not expected {}", obj.Describe());
        return;
      }
    }
    UNICORV_V(4)("Deleting customresourcedefinition {}", base::strings::Quote(crd->ObjectMeta.Name));
    Enqueue(*crd);
  };
  informer_->AddEventHandler(h);
}

// Keyed by group version and not by definition, because several definitions can share one resource
// list and Sync has to rebuild it whole.
void DiscoveryController::Enqueue(const api::CustomResourceDefinition& crd) { queue_->Add(Key(crd)); }

::unicorv::machinery::util::errors::Error DiscoveryController::Sync(const std::string& group,
                                                                    const std::string& version) {
  // Works from the full list each time, so the result depends on the cache alone and not on which
  // event queued the key.
  std::vector<metav1::GroupVersionForDiscovery> versions;
  std::vector<metav1::APIResource> resources;
  bool found_group = false, found_version = false;
  auto [list, err] = lister_.List(machinery::labels::Selector::Everything());
  // Returns before anything is touched, so the documents already stored keep being served.
  if (err) return err;
  for (const auto& crd : list) {
    // A definition that is not established counts as absent, both for the group document and for
    // the resource list.
    if (!api::IsCRDConditionTrue(*crd, api::kEstablished)) continue;
    if (crd->Spec.Group != group) continue;
    found_group = true;
    // Collected before the version is compared: the group document names every established
    // version, whichever one is being synced.
    versions.push_back({crd->Spec.Group + "/" + crd->Spec.Version, crd->Spec.Version});
    if (crd->Spec.Version != version) continue;
    found_version = true;
    metav1::Verbs verbs;
    // Leaves out the verbs that CRDHandler refuses with 405 while a definition is terminating.
    if (api::IsCRDConditionTrue(*crd, api::kTerminating)) {
      verbs.Items = {"delete", "deletecollection", "get", "list", "watch"};
    } else {
      verbs.Items = {"delete", "deletecollection", "get", "list", "patch", "create", "update", "watch"};
    }
    metav1::APIResource r;
    // Names come from the status, where the accepted ones are, and not from the requested ones in
    // the spec.
    r.Name = crd->Status.AcceptedNames.Plural;
    r.SingularName = crd->Status.AcceptedNames.Singular;
    r.Namespaced = crd->Spec.Scope == api::kNamespaceScoped;
    r.Kind = crd->Status.AcceptedNames.Kind;
    r.Verbs = verbs;
    r.ShortNames = crd->Status.AcceptedNames.ShortNames;
    resources.push_back(std::move(r));
  }
  if (!found_group) {
    groups_->UnsetDiscovery(group);
    versions_->UnsetDiscovery({group, version});
    return {};
  }
  // The empty deleter makes this a pointer that owns nothing, since the codecs belong to the
  // apiserver scheme and must not be freed here.
  std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer> codecs(&Codecs(), [](const auto*) {});
  metav1::APIGroup doc;
  doc.Name = group;
  doc.Versions = versions;
  // The list cannot be empty here, because found_group is set together with the first entry. The
  // preferred version is the first in lister order.
  doc.PreferredVersion = versions.front();
  groups_->SetDiscovery(group, sdiscovery::APIGroupHandler(codecs, mapper_, doc));
  // The group lives on through its other versions, so only the list of this version is dropped.
  if (!found_version) {
    versions_->UnsetDiscovery({group, version});
    return {};
  }
  auto lister = std::make_shared<sdiscovery::APIResourceListerFunc>();
  // Captures a copy of the resources; the stored document stays as it is until the next Sync
  // replaces it.
  lister->fn = [resources] { return resources; };
  versions_->SetDiscovery({group, version}, sdiscovery::APIVersionHandler(codecs, mapper_, {group, version}, lister));
  return {};
}

std::shared_ptr<::unicorv::client::util::workqueue::StartedWorkers> DiscoveryController::Start(std::stop_token stop) {
  // One worker: syncs of two versions of a group both write the group document, and in parallel an
  // older listing could overwrite a newer one. HasSynced is passed along because a Sync on a
  // half-filled cache would drop documents of definitions not yet loaded.
  return controller::StartWorkers(
      "DiscoveryController", queue_, 1, [this] { return informer_->HasSynced(); },
      [this](const std::string& key) {
        // Undoes Key: "ex.test/v1" becomes "ex.test" and "v1". A key without a slash is taken as a
        // group with an empty version.
        const size_t slash = key.find('/');
        return Sync(key.substr(0, slash), slash == std::string::npos ? "" : key.substr(slash + 1));
      },
      stop, [] { machinery::util::runtime::HandleError(base::Internal("timed out waiting for caches to sync")); });
}

void DiscoveryController::Run(std::stop_token stop) {
  // Blocks until the started workers have ended.
  machinery::util::runtime::HandleCrash([&] { Start(stop)->Wait(); });
}

}  // namespace unicorv::extensions_server::apiserver
