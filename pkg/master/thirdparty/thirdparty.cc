/*
 * Installs and removes the REST endpoints of third-party kinds while the API server runs. An
 * install records a Resource in entries_ under its group path, then builds a web service from the
 * records of one version and puts it in the server's container. A removal works the other way
 * round: the data is frozen and moved or deleted, the record is erased, and then the routes are
 * rebuilt or dropped. Since routes are derived from the records, the records have to change first.
 * Discovery reads the same records at request time, and mu_ guards them all.
 */
#include "pkg/master/thirdparty/thirdparty.h"

#include "pkg/master/thirdparty/migrate.h"

#include <fmt/format.h>

#include "base/log.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/api/register.h"
#include "pkg/registry/extensions/thirdpartyresourcedata/codec.h"
#include "pkg/registry/extensions/thirdpartyresourcedata/names.h"
#include "pkg/registry/extensions/thirdpartyresourcedata/storage.h"
#include "server/endpoints/discovery/discovery.h"

namespace unicorv::pkg::master::thirdparty {

namespace data = ::unicorv::pkg::registry::extensions::thirdpartyresourcedata;
namespace endpoints = ::unicorv::server::endpoints;
namespace webservice = ::unicorv::server::server::webservice;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace runtime = ::unicorv::machinery::runtime;

// One installed resource: its storage, the version it is served in, and
// the objects its routes point to (they must live as long as the routes).
struct Resource {
  std::shared_ptr<data::REST> storage;
  // VersionService selects resources by this value, so it has to equal the version part of the web
  // service's root.
  std::string version;
  std::string kind;
  std::shared_ptr<data::Creater> creater;
  std::shared_ptr<data::Mapper> mapper;
  std::shared_ptr<data::CodecFactory> codecs;
  std::shared_ptr<data::ParameterCodec> params;
};

struct ThirdPartyResourceServer::Entry {
  // The version is no part of the key, so a group records a given plural for one version at a
  // time.
  std::map<std::string, Resource> storage;  // by plural
  // Set by the install that creates the entry; later installs in the group leave it unchanged.
  metav1::APIGroup group;
};

namespace {

// Makes the key of entries_: group "stable" gives "/apis/stable", and an empty group gives plain
// "/apis".
std::string GroupPath(const std::string& group) { return group.empty() ? "/apis" : "/apis/" + group; }

// Undoes GroupPath: "/apis/stable" loses five characters, then the slash, and leaves "stable";
// "/apis" leaves an empty name.
std::string GroupNameOf(std::string path) {
  if (path.starts_with("/apis")) path.erase(0, 5);
  if (path.starts_with("/")) path.erase(0, 1);
  return path;
}

// Looks the resources up at each request instead of holding a fixed list, so a change in entries_
// shows without a new lister. The weak pointer keeps a registered web service from keeping the
// resource server alive; once that is gone the list is empty.
class DynamicLister final : public endpoints::discovery::APIResourceLister {
 public:
  DynamicLister(std::weak_ptr<ThirdPartyResourceServer> m, std::string path) : m_(std::move(m)), path_(std::move(path)) {}
  std::vector<metav1::APIResource> ListAPIResources() const override {
    auto m = m_.lock();
    return m ? m->ListAPIResources(path_) : std::vector<metav1::APIResource>{};
  }

 private:
  std::weak_ptr<ThirdPartyResourceServer> m_;
  std::string path_;
};

}  // namespace

ThirdPartyResourceServer::~ThirdPartyResourceServer() = default;

base::Result<std::shared_ptr<ThirdPartyResourceServer>> ThirdPartyResourceServer::New(
    std::shared_ptr<server::server::GenericAPIServer> api_server, const server::server::storage::StorageFactory& storage,
    std::shared_ptr<const generic::RESTOptionsGetter> crd_getter, std::shared_ptr<Migrator> migrator) {
  if (!api_server) return base::InvalidArgument("Error building third party storage: no API server");
  auto config = storage.NewConfig({"extensions", "thirdpartyresources"});
  if (!config.ok()) return config.status().WithContext("Error building third party storage");
  // The constructor is private, so make_shared cannot reach it. The object has to be owned by a
  // shared_ptr, because weak_from_this is used when routes are built.
  std::shared_ptr<ThirdPartyResourceServer> s(new ThirdPartyResourceServer());
  s->server_ = api_server;
  auto opts = std::make_shared<generic::RESTOptions>();
  opts->StorageConfig = std::make_shared<const server::storage::storagebackend::Config>(*config);
  s->storage_options_ = opts;
  s->crd_getter_ = std::move(crd_getter);
  s->migrator_ = std::move(migrator);
  // With neither a migrator nor a crd_getter, migrator_ stays null and RemoveStorage deletes the
  // data without trying to move it.
  if (!s->migrator_ && s->crd_getter_) {
    s->migrator_ = std::make_shared<CRDMigrator>(LoopbackDefinitions(api_server), s->crd_getter_);
  }
  return s;
}

// Called from request threads through DynamicLister. A path with no entry gives an empty list, not
// an error.
std::vector<metav1::APIResource> ThirdPartyResourceServer::ListAPIResources(const std::string& path) {
  base::ReaderLock lock(mu_);
  std::vector<metav1::APIResource> out;
  auto it = entries_.find(path);
  if (it == entries_.end()) return out;
  for (const auto& [plural, r] : it->second->storage) {
    metav1::APIResource res;
    res.Name = plural;
    res.Namespaced = true;
    res.Kind = r.kind;
    // The same fixed verbs are reported for each resource; they are not derived from its storage.
    res.Verbs = metav1::Verbs{{"delete", "deletecollection", "get", "list", "patch", "create", "update", "watch"}};
    out.push_back(std::move(res));
  }
  return out;
}

// Looks at the first declared version only, as the install does. A resource with no versions is
// reported as not installed, whereas installing it is an error.
base::Result<bool> ThirdPartyResourceServer::HasThirdPartyResource(const ext::ThirdPartyResource& rsrc) {
  auto kg = data::ExtractApiGroupAndKind(rsrc);
  if (!kg.ok()) return kg.status();
  if (rsrc.Versions.empty()) return false;
  base::ReaderLock lock(mu_);
  auto it = entries_.find(GroupPath(kg->group));
  if (it == entries_.end()) return false;
  return it->second->storage.contains(data::PluralOf(kg->group, rsrc.Versions.front().Name, kg->kind));
}

std::vector<std::string> ThirdPartyResourceServer::ListThirdPartyResources() {
  base::ReaderLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [path, entry] : entries_) {
    // Gives names in the form RemoveThirdPartyResource takes, for example "/apis/stable/widgets".
    for (const auto& [plural, r] : entry->storage) out.push_back(path + "/" + plural);
  }
  return out;
}

namespace {

// The routes of one resource in its group version, with its own codecs.
endpoints::APIGroupVersion GroupVersionOf(server::server::GenericAPIServer& s, const std::string& group,
                                          const std::string& plural, const Resource& r) {
  auto& scheme = pkg::api::Scheme();
  endpoints::APIGroupVersion gv;
  gv.Root = "/apis";
  gv.GroupVersion = {group, r.version};
  gv.OptionsExternalVersion = runtime::GroupVersion{"", "v1"};
  gv.Storage[plural] = r.storage;
  // Creater and ParameterCodec are passed as raw pointers that r still owns, while storage, mapper
  // and codecs are shared with the group version.
  gv.Creater = r.creater.get();
  gv.Mapper = r.mapper;
  gv.Serializer = r.codecs;
  gv.ParameterCodec = r.params.get();
  gv.Typer = &scheme;
  gv.Convertor = &scheme;
  gv.Copier = &scheme;
  gv.Defaulter = &scheme;
  gv.UnsafeConvertor = &scheme;
  gv.Admit = s.AdmissionControl();
  gv.Context = s.RequestContextMapper();
  gv.MinRequestTimeout = s.MinRequestTimeout();
  return gv;
}

// The web service of /apis/<group>/<version>: the routes of every resource
// recorded for that version and the version's resource list; null when no
// resource is served there.
std::shared_ptr<webservice::WebService> VersionService(server::server::GenericAPIServer& s, const std::string& group,
                                                       const std::string& version,
                                                       const std::map<std::string, Resource>& storage,
                                                       std::shared_ptr<const endpoints::discovery::APIResourceLister> lister) {
  std::shared_ptr<webservice::WebService> ws;
  const Resource* any = nullptr;
  for (const auto& [plural, r] : storage) {
    if (r.version != version) continue;
    // Each resource is installed on its own, because its codecs and mapper are made for its kind;
    // the resulting routes are then merged into one web service.
    endpoints::Installed in = endpoints::Install(GroupVersionOf(s, group, plural, r));
    // Errors are only logged, and the routes that were set up are still added.
    for (const auto& err : in.errors) base::LogError("Unable to setup thirdparty api: {}", err.Text());
    // The first resource of the version supplies the root path and the documentation for the
    // merged service.
    if (!ws) ws = std::make_shared<webservice::WebService>(in.service->RootPath(), in.service->Doc());
    for (webservice::Route route : in.service->Routes()) {
      // Routes hold absolute paths; Add takes them relative to the root.
      route.path.erase(0, ws->RootPath().size());
      ws->Add(std::move(route));
    }
    // Discovery for the version needs some codecs, and those of the last matching resource are
    // used.
    any = &r;
  }
  if (!ws) return nullptr;
  runtime::GroupVersion gv{group, version};
  endpoints::discovery::AddToWebService(*ws, *any->codecs,
                                        endpoints::discovery::APIVersionHandler(any->codecs, s.RequestContextMapper(),
                                                                                gv, std::move(lister)));
  return ws;
}

// Compares whole root paths, so "/apis/stable" does not match a service rooted at
// "/apis/stable/v1".
bool HasRoot(webservice::Container& c, const std::string& root) {
  for (const auto& ws : c.RegisteredWebServices()) {
    if (ws->RootPath() == root) return true;
  }
  return false;
}

}  // namespace

// Takes mu_ itself, so the caller must not hold it. It also returns false when the API server is
// gone.
bool ThirdPartyResourceServer::RefreshVersion(const std::string& path, const std::string& version) {
  auto s = server_.lock();
  if (!s) return false;
  auto& container = s->Handler().RESTContainer();
  const std::string root = path + "/" + version;
  std::shared_ptr<webservice::WebService> ws;
  {
    // The lock covers only the reading of the records; the container is changed after it has been
    // released.
    base::ReaderLock lock(mu_);
    auto it = entries_.find(path);
    if (it != entries_.end()) {
      ws = VersionService(*s, GroupNameOf(path), version, it->second->storage,
                          std::make_shared<DynamicLister>(weak_from_this(), path));
    }
  }
  // No service was built, either because the group has no entry or because none of its resources
  // is in this version.
  if (!ws) return container.Remove(root);
  return container.Replace(ws);
}

// Everything that can fail on its input is made before entries_ changes, so an early error leaves
// no record behind. The order after that is record, routes, and last the group's listing.
base::Status ThirdPartyResourceServer::InstallThirdPartyResource(const ext::ThirdPartyResource& rsrc) {
  auto kg = data::ExtractApiGroupAndKind(rsrc);
  if (!kg.ok()) return kg.status();
  if (rsrc.Versions.empty()) {
    return base::InvalidArgument(fmt::format("ThirdPartyResource {} has no defined versions", rsrc.ObjectMeta.Name));
  }
  auto s = server_.lock();
  if (!s) return base::FailedPrecondition("the API server is gone");
  const std::string& group = kg->group;
  // Only the first declared version is served; further ones are ignored.
  const std::string& version = rsrc.Versions.front().Name;
  const std::string plural = data::PluralOf(group, version, kg->kind);
  const std::string path = GroupPath(group);
  const std::string root = path + "/" + version;

  metav1::APIGroup api_group;
  api_group.Name = group;
  // For group "stable" and version "v1" this pairs "stable/v1" with "v1".
  api_group.Versions.push_back({group + "/" + version, version});
  api_group.PreferredVersion = api_group.Versions.front();

  Resource r;
  auto storage = data::NewREST(storage_options_, group, kg->kind);
  if (!storage.ok()) return storage.status();
  r.storage = *storage;
  r.version = version;
  r.kind = kg->kind;
  r.creater = std::make_shared<data::Creater>(group, version, &pkg::api::Scheme());
  auto ext_group = pkg::api::Registry().Group("extensions");
  if (!ext_group.ok()) return ext_group.status();
  r.mapper = std::make_shared<data::Mapper>(ext_group->RESTMapper, kg->kind, version, group);
  // The codecs are a global object, so the shared_ptr gets a deleter that does nothing and never
  // frees them.
  r.codecs = std::make_shared<data::CodecFactory>(
      std::shared_ptr<const runtime::serializer::NegotiatedSerializer>(&pkg::api::Codecs(), [](auto*) {}), kg->kind,
      runtime::GroupVersion{group, version});
  r.params = std::make_shared<data::ParameterCodec>(&pkg::api::ParameterCodec());

  auto& container = s->Handler().RESTContainer();
  bool installed_group;
  {
    // The check and the insertion below take the lock separately, which relies on the installs
    // being made one at a time.
    base::ReaderLock lock(mu_);
    installed_group = entries_.contains(path);
  }
  // A group the server serves already (a built-in one) keeps its routes.
  if (!installed_group && (HasRoot(container, path) || HasRoot(container, root))) {
    return base::AlreadyExists(fmt::format("unable to install third party resource {}: {} is already served",
                                           rsrc.ObjectMeta.Name, path));
  }

  bool new_entry = false;
  {
    base::WriterLock lock(mu_);
    // The index operator creates a null pointer for a new path, which is how a new group is told
    // from a known one.
    auto& entry = entries_[path];
    if (!entry) {
      entry = std::make_shared<Entry>();
      entry->group = api_group;
      new_entry = true;
    }
    // Installing the same plural again replaces its record. r is moved from here on and must not
    // be used.
    entry->storage[plural] = std::move(r);
  }
  pkg::api::Registry().AddThirdPartyAPIGroupVersions({runtime::GroupVersion{group, version}});

  if (!new_entry) {
    // Served beside the group's other resources of the same version.
    if (!RefreshVersion(path, version)) {
      return base::Internal("unable to find an existing webservice for prefix " + root);
    }
    return base::OkStatus();
  }
  std::shared_ptr<webservice::WebService> ws;
  {
    base::ReaderLock lock(mu_);
    // The resource was recorded just above under this version, so a service is built and ws is not
    // null.
    ws = VersionService(*s, group, version, entries_.at(path)->storage,
                        std::make_shared<DynamicLister>(weak_from_this(), path));
  }
  container.Add(ws);
  // The group path gets a web service of its own, beside the one for the version, that answers
  // with the group's description.
  container.Add(endpoints::discovery::DiscoveryWebService(
      path, "get information of a group", "getAPIGroup", *s->Serializer(),
      endpoints::discovery::APIGroupHandler(s->Serializer(), s->RequestContextMapper(), api_group),
      machinery::reflect::TypeOf<metav1::APIGroup>()));
  // Comes last, so the group is not listed before its routes have been added.
  s->DiscoveryGroupManager().AddGroup(api_group);
  return base::OkStatus();
}

base::Status ThirdPartyResourceServer::RemoveThirdPartyResource(const std::string& name) {
  // Splits at the last slash, since the path holds slashes itself: "/apis/stable/widgets" gives
  // "/apis/stable" and "widgets".
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) {
    return base::InvalidArgument("expected <api-group>/<resource-plural-name>, saw: " + name);
  }
  const std::string path = name.substr(0, slash);
  const std::string plural = name.substr(slash + 1);
  // Noted before RemoveStorage erases the record that holds it; it stays empty when the resource
  // is not known.
  std::string version;
  {
    base::ReaderLock lock(mu_);
    if (auto it = entries_.find(path); it != entries_.end()) {
      if (auto r = it->second->storage.find(plural); r != it->second->storage.end()) version = r->second.version;
    }
  }
  // On failure the routes are left alone, so the frozen objects can still be read until a later
  // try succeeds.
  if (base::Status st = RemoveStorage(path, plural); !st.ok()) return st;
  auto s = server_.lock();
  if (!s) return base::OkStatus();
  bool group_left;
  {
    base::ReaderLock lock(mu_);
    // RemoveStorage drops the entry together with its last resource, so a missing entry means the
    // whole group has to go.
    group_left = entries_.contains(path);
  }
  if (group_left) {
    // The group's other resources keep their routes.
    if (!version.empty()) RefreshVersion(path, version);
    return base::OkStatus();
  }
  auto& container = s->Handler().RESTContainer();
  for (const auto& ws : container.RegisteredWebServices()) {
    const std::string& root = ws->RootPath();
    // The added slash keeps other groups out: with path "/apis/stable", the root "/apis/stable/v1"
    // matches but "/apis/stables/v1" does not.
    if (root == path || root.starts_with(path + "/")) container.Remove(root);
  }
  return base::OkStatus();
}

// Holds the writer lock throughout, migration and deletion included, so a migrator must not call
// back into methods that take mu_, and discovery waits meanwhile. An unknown path or plural counts
// as already removed.
base::Status ThirdPartyResourceServer::RemoveStorage(const std::string& path, const std::string& plural) {
  base::WriterLock lock(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return base::OkStatus();
  auto r = it->second->storage.find(plural);
  if (r == it->second->storage.end()) return base::OkStatus();
  const Resource& res = r->second;

  // Writes answer 503 from here on; reads go on.
  res.storage->Freeze();
  // Listed after the freeze, so that no object is written after the listing and then missed by the
  // move or the deletion.
  auto [listed, err] = res.storage->List(server::registry::rest::Context(), nullptr);
  if (err) return err.ToStatus();
  const auto* list = listed ? listed->As<ext::ThirdPartyResourceDataList>() : nullptr;
  if (list == nullptr) {
    return base::Internal("expected a *ThirdPartyResourceDataList, got " + (listed ? listed->TypeName() : "<nil>"));
  }
  // Without a migrator this keeps its default, not run and no error, which leads to the deletion
  // below.
  Migrator::Outcome migrated;
  if (migrator_) {
    migrated = migrator_->Migrate(it->second->group.Name, it->second->group.PreferredVersion.Version, res.kind, plural,
                                  *list);
  }
  if (!migrated.status.ok()) {
    // Kept frozen, with its data, until every object has been moved, or
    // until the definitions could be read (the data may belong to one): the
    // sync hook tries again on its next pass.
    machinery::util::runtime::HandleError(base::Status(migrated.status).WithContext("failed to migrate TPR data"));
    return migrated.status.WithContext("failed to migrate TPR data");
  }
  // After a run the third-party data stays in storage, and only the record goes.
  if (!migrated.ran) {
    for (const auto& item : list->Items) {
      auto ctx = server::endpoints::request::WithNamespace(server::registry::rest::Context(), item.ObjectMeta.Namespace);
      auto res_del = res.storage->StoreDelete(ctx, item.ObjectMeta.Name);
      // The first failed deletion ends the attempt with the record still in place, so a later try
      // lists what is left and goes on from there.
      if (res_del.err) return res_del.err.ToStatus();
    }
  }
  // Ends the life of the record that res refers to, so res must not be used after this.
  it->second->storage.erase(r);
  if (it->second->storage.empty()) {
    const std::string group = GroupNameOf(path);
    entries_.erase(it);
    // Takes the group out of the "/apis" listing; the caller removes its web services afterwards.
    if (auto s = server_.lock()) s->DiscoveryGroupManager().RemoveGroup(group);
  }
  return base::OkStatus();
}

}  // namespace unicorv::pkg::master::thirdparty
