/*
 * Turns a group version's map of storages into the HTTP routes of a web service, along with the
 * discovery entries that list them. For each path in the map, Registrar::Register probes the
 * storage for the interfaces it implements, derives a list of actions from them, and adds a
 * documented, instrumented route or routes for each action. InstallInto runs this over the whole
 * map and gathers entries and errors, so one failing path does not stop the rest. AddDiscovery
 * must come after it, since it can serve the entries gathered there. InstallREST does this on a
 * new service, UpdateREST on a copy of a registered one that then replaces it.
 */
#include "server/endpoints/installer.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "base/strings/url.h"
#include "machinery/api/errors/errors.h"
#include "machinery/apis/meta/v1/register.h"
#include "server/endpoints/handlers/handlers.h"
#include "server/endpoints/handlers/negotiation/negotiate.h"
#include "server/endpoints/metrics/metrics.h"
#include "server/endpoints/params.h"

namespace unicorv::server::endpoints {

namespace rest = registry::rest;
namespace meta = machinery::api::meta;
using runtime::GroupVersionKind;

namespace {

// The verb each action is listed under in discovery ("" : not listed).
const std::map<std::string, std::string>& DiscoveryVerbs() {
  // Allocated once and never freed, so no destructor runs at exit while another thread might still
  // read the map.
  static const auto* m = new std::map<std::string, std::string>{
      {"CONNECT", ""},       {"DELETE", "delete"}, {"DELETECOLLECTION", "deletecollection"},
      {"GET", "get"},        {"LIST", "list"},     {"PATCH", "patch"},
      {"POST", "create"},    {"PROXY", "proxy"},   {"PUT", "update"},
      {"WATCH", "watch"},    {"WATCHLIST", "watch"}};
  return *m;
}

// Upper-cases the first character of each run of letters, digits and underscores and leaves the
// others as they are: "status" becomes "Status", "foo-bar" becomes "Foo-Bar", and "GET" stays
// "GET".
std::string Title(std::string_view s) {
  std::string out(s);
  bool start = true;
  for (char& c : out) {
    // The casts matter: isalnum and toupper are undefined for negative values, which a plain char
    // can hold for non-ASCII bytes.
    bool word = std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    if (start && word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    start = !word;
  }
  return out;
}

// What a storage without metadata of its own produces: nothing beyond the
// serializers' media types and the path's object.
class DefaultStorageMetadata final : public rest::StorageMetadata {
 public:
  std::vector<std::string> ProducesMIMETypes(const std::string&) const override { return {}; }
  // Null makes Register keep the versioned object of the path as the documented answer.
  runtime::ObjectPtr ProducesObject(const std::string&) const override { return nullptr; }
};

// Appends `params` to the route's parameters, in their order.
void AddParams(webservice::Route& r, const std::vector<webservice::Param>& params) {
  r.params.insert(r.params.end(), params.begin(), params.end());
}

// A plain handler as a route's function: the path parameters are read again
// from the request by the handler's namer.
webservice::RouteHandler RouteFunction(base::http::Handler h) {
  return [h = std::move(h)](base::http::ServerRequest& req, base::http::ResponseWriter& w,
                            const webservice::PathParams&) { h(req, w); };
}

// One operation to be routed. The verb is the internal name, not the HTTP method: LIST, WATCH and
// WATCHLIST are all served by GET, and PROXY and CONNECT by several methods.
struct Action {
  std::string verb;
  std::string path;
  // Set for the routes that span namespaces. It drops "Namespaced" from the operation name and
  // adds "ForAllNamespaces" to it.
  bool all_namespaces = false;
};

// Registers paths one at a time into a single web service. It keeps references to the group
// version and the service, so both must outlive it; what the handlers need later is copied out of
// it.
class Registrar {
 public:
  Registrar(const APIGroupVersion& gv, std::string prefix, webservice::WebService& ws)
      : gv_(gv), prefix_(std::move(prefix)), ws_(ws) {}

  // Finds the kind a path serves, always expressed in this group version unless an explicit
  // override is configured. The override is keyed by the full path, so "pods" and "pods/status"
  // can differ.
  base::Result<GroupVersionKind> ResourceKind(const std::string& path, const rest::Storage& storage) const {
    if (auto it = gv_.SubresourceGroupVersionKind.find(path); it != gv_.SubresourceGroupVersionKind.end()) {
      return it->second;
    }
    runtime::ObjectPtr obj = storage.New();
    // An object type may be known under several kinds, so the typer's answers are searched for one
    // that belongs to this group.
    auto kinds = gv_.Typer->ObjectKinds(*obj);
    if (!kinds.ok()) return kinds.status();
    GroupVersionKind found;
    for (const GroupVersionKind& k : kinds->kinds) {
      if (k.Group == gv_.GroupVersion.Group) {
        // Only the group has to match; the version is replaced by the one being installed. A
        // storage whose object is typed as apps/v1beta1 Foo, registered for apps/v1, yields
        // apps/v1 Foo.
        found = {gv_.GroupVersion.Group, gv_.GroupVersion.Version, k.Kind};
        break;
      }
      if (k.Group == "extensions" && k.Kind == "ThirdPartyResourceData") {
        // This is a fallback for storages whose object is the extensions type but which are served
        // under another group. There is no break, so a later kind with a matching group still
        // takes precedence.
        found = {gv_.GroupVersion.Group, gv_.GroupVersion.Version, k.Kind};
      }
    }
    if (found.Empty()) {
      std::vector<std::string> names;
      for (const auto& k : kinds->kinds) names.push_back(k.String());
      return base::InvalidArgument(fmt::format("unable to locate fully qualified kind for {}: found [{}] when registering for {}",
                                               obj->TypeName(), base::strings::Join(names, " "),
                                               gv_.GroupVersion.String()));
    }
    return found;
  }

  // Looks up the REST mapping, and through it the scope, of a top-level resource. Register passes
  // the part before the slash, so "pods/status" can only be registered if "pods" is in the storage
  // map as well.
  base::Result<meta::RESTMapping> Mapping(const std::string& resource) const {
    auto it = gv_.Storage.find(resource);
    if (it == gv_.Storage.end()) {
      return base::NotFound("unable to locate the storage object for resource: " + resource);
    }
    auto kind = ResourceKind(resource, *it->second);
    if (!kind.ok()) {
      return base::InvalidArgument(fmt::format("unable to locate fully qualified kind for mapper resource {}: {}",
                                               resource, kind.status().message()));
    }
    auto m = gv_.Mapper->RESTMappingFor({kind->Group, kind->Kind}, {kind->Version});
    if (!m.ok()) return m.error.ToStatus();
    return m.value;
  }

  // The type of the object of `kind` in this group version, for the
  // documentation; a kind the group cannot make fails the path.
  base::Result<webservice::Model> Versioned(const GroupVersionKind& kind) const {
    // Without a creater there is no model to document, which is not an error; the null model just
    // leaves the type out of the documentation.
    if (!gv_.Creater) return webservice::Model{nullptr};
    auto made = gv_.Creater->New(kind);
    if (!made.ok()) return made.status();
    return *made ? (*made)->type() : nullptr;
  }
  // The same for the first kind the typer gives `obj` (a list), in the group version.
  base::Result<webservice::Model> VersionedOf(const runtime::ObjectPtr& obj) const {
    if (!obj) return webservice::Model{nullptr};
    auto kinds = gv_.Typer->ObjectKinds(*obj);
    if (!kinds.ok()) return kinds.status();
    if (kinds->kinds.empty()) return webservice::Model{nullptr};
    return Versioned({gv_.GroupVersion.Group, gv_.GroupVersion.Version, kinds->kinds[0].Kind});
  }

  // The discovery entry of the path, or the error that ended its registration.
  std::pair<std::optional<metav1::APIResource>, Error> Register(const std::string& path,
                                                                std::shared_ptr<rest::Storage> storage);

 private:
  const APIGroupVersion& gv_;
  std::string prefix_;
  webservice::WebService& ws_;
};

std::pair<std::optional<metav1::APIResource>, Error> Registrar::Register(const std::string& path,
                                                                         std::shared_ptr<rest::Storage> storage) {
  // Each early exit returns no entry together with the error, which InstallInto reports under the
  // path's name.
  auto fail = [](base::Status st) { return std::pair<std::optional<metav1::APIResource>, Error>{std::nullopt, Error(st)}; };
  // The context mapper is dereferenced on every request by the closure built below, so its absence
  // has to be caught at registration.
  if (!gv_.Context) return fail(base::InvalidArgument(gv_.GroupVersion.String() + " missing Context"));
  auto split = SplitSubresource(path);
  if (!split.ok()) return fail(split.status());
  std::string resource = std::move(split->first), subresource = std::move(split->second);
  bool has_sub = !subresource.empty();
  auto mapping = Mapping(resource);
  if (!mapping.ok()) return fail(mapping.status());
  auto kind = ResourceKind(path, *storage);
  if (!kind.ok()) return fail(kind.status());
  // Two kinds are in play from here on. The path's own kind goes into the request scope, route
  // metadata and discovery, while kind_name goes into the descriptions and operation names. For a
  // subresource kind_name is the parent's: "deployments/scale" serving Scale under a Deployment
  // parent reads as "readNamespacedDeploymentScale".
  std::string kind_name = kind->Kind;
  if (has_sub) {
    // The at() call cannot throw, because Mapping has already found this resource in the same map.
    auto parent = ResourceKind(resource, *gv_.Storage.at(resource));
    if (!parent.ok()) return fail(parent.status());
    kind_name = parent->Kind;
  }
  auto made = Versioned(*kind);
  if (!made.ok()) return fail(made.status());
  const webservice::Model versioned = *made;

  // The storage's abilities are discovered by casting it to each interface. A null result means
  // the ability is lacking, and the actions that depend on it are not added.
  auto creater = std::dynamic_pointer_cast<rest::Creater>(storage);
  auto named_creater = std::dynamic_pointer_cast<rest::NamedCreater>(storage);
  auto lister = std::dynamic_pointer_cast<rest::Lister>(storage);
  auto getter = std::dynamic_pointer_cast<rest::Getter>(storage);
  auto getter_with_options = std::dynamic_pointer_cast<rest::GetterWithOptions>(storage);
  std::shared_ptr<const rest::GracefulDeleter> deleter = std::dynamic_pointer_cast<rest::GracefulDeleter>(storage);
  // Recorded before the adapter is put in place. Afterwards deleter is non-null for plain deleters
  // too and would no longer tell whether the storage itself takes delete options.
  bool graceful = deleter != nullptr;
  if (!deleter) {
    if (auto plain = std::dynamic_pointer_cast<rest::Deleter>(storage)) {
      deleter = std::make_shared<rest::GracefulDeleteAdapter>(plain);
    }
  }
  auto collection_deleter = std::dynamic_pointer_cast<rest::CollectionDeleter>(storage);
  auto updater = std::dynamic_pointer_cast<rest::Updater>(storage);
  auto watcher = std::dynamic_pointer_cast<rest::Watcher>(storage);
  auto redirector = std::dynamic_pointer_cast<rest::Redirector>(storage);
  auto connecter = std::dynamic_pointer_cast<rest::Connecter>(storage);
  auto exporter = std::dynamic_pointer_cast<rest::Exporter>(storage);
  auto table = std::dynamic_pointer_cast<rest::TableConvertor>(storage);
  std::shared_ptr<const rest::StorageMetadata> storage_meta = std::dynamic_pointer_cast<rest::StorageMetadata>(storage);
  // Guarantees a non-null object, so the action loop can ask for media types and objects without
  // checking.
  if (!storage_meta) storage_meta = std::make_shared<DefaultStorageMetadata>();
  bool gettable = getter || getter_with_options;
  bool creatable = creater || named_creater;
  // Anything that gets and updates takes patches.
  bool patchable = updater && gettable;

  webservice::Model list_sample = nullptr;
  if (lister) {
    auto list_made = VersionedOf(lister->NewList());
    if (!list_made.ok()) return fail(list_made.status());
    list_sample = *list_made;
  }
  // The option records say whether the storage accepts a trailing path after the item; if so, a
  // second route ending in "{path:*}" is added.
  bool get_subpath = false;
  if (getter_with_options) get_subpath = getter_with_options->NewGetOptions().path_parameter;
  bool connect_subpath = false;
  if (connecter) connect_subpath = connecter->NewConnectOptions().path_parameter;

  const meta::RESTScope* scope_kind = mapping->Scope;
  std::string scope_name = scope_kind ? scope_kind->Name() : "";
  // A mapping without a scope gives an empty name and is rejected here too. Past this check
  // scope_kind is non-null, which the path building below relies on.
  if (scope_name != "root" && scope_name != "namespace") {
    return fail(base::InvalidArgument("unsupported restscope: " + scope_name));
  }
  bool namespaced = scope_name == "namespace";

  // The context of a request: the mapper's, with the client's user agent.
  auto mapper = gv_.Context;
  // Captures the mapper by value, because the closure is kept by the handlers and runs long after
  // this Registrar is gone.
  handlers::ContextFunc context = [mapper](const base::http::ServerRequest& req) {
    auto c = mapper->Get(req);
    auto ua = req.msg[base::http::bh::field::user_agent];
    // When the mapper has no context for the request, an empty one is used, so the user agent is
    // still attached.
    return request::WithUserAgent(c ? *c : request::Context(), std::string(ua.data(), ua.size()));
  };

  auto namer = std::make_shared<handlers::ContextBasedNaming>();
  namer->GetContext = context;
  namer->ClusterScoped = !namespaced;
  // For a namespaced resource the prefix stops at the namespace collection, for example
  // "/apis/apps/v1/namespaces/"; for a cluster-scoped one it includes the resource, as in
  // "/api/v1/nodes/". The final slash is appended after the path has been cleaned.
  namer->SelfLinkPathPrefix =
      base::strings::CleanPath(prefix_ + "/" + (namespaced ? scope_kind->ParamName() : resource)) + "/";
  namer->SelfLinkPathSuffix = has_sub ? "/" + subresource : "";

  // Everything the handlers share for this path. It must be complete before the action loop, which
  // passes it to the handler factories.
  handlers::RequestScope scope;
  scope.Namer = namer;
  scope.GetContext = context;
  scope.Serializer = gv_.Serializer;
  scope.ParameterCodec = gv_.ParameterCodec;
  scope.Creater = gv_.Creater;
  scope.Convertor = gv_.Convertor;
  scope.Defaulter = gv_.Defaulter;
  scope.Copier = gv_.Copier;
  scope.Typer = gv_.Typer;
  scope.UnsafeConvertor = gv_.UnsafeConvertor;
  // Null when the storage has no table conversion of its own.
  scope.TableConvertor = table;
  scope.Resource = {gv_.GroupVersion.Group, gv_.GroupVersion.Version, resource};
  scope.Kind = *kind;
  scope.Subresource = subresource;
  if (gv_.MetaGroupVersion) scope.MetaGroupVersion = *gv_.MetaGroupVersion;
  scope.Clock = gv_.Clock;
  scope.MaxRequestBodyBytes = gv_.MaxRequestBodyBytes;
  scope.AllowedWebSocketOrigins = gv_.AllowedWebSocketOrigins;

  // Paths of the actions.
  std::string item, collection;
  // Examples, for a scope with parameter "namespaces" and argument "namespace": "pods" gives the
  // collection "namespaces/{namespace}/pods" and the item "namespaces/{namespace}/pods/{name}". A
  // cluster-scoped "nodes" gives "nodes" and "nodes/{name}".
  if (namespaced) {
    std::string ns_path = scope_kind->ParamName() + "/{" + scope_kind->ArgumentName() + "}/" + resource;
    item = ns_path + "/{name}" + (has_sub ? "/" + subresource : "");
    // A subresource belongs to one named object, so it has no collection of its own. Its
    // collection actions, such as POST, use the item path:
    // "namespaces/{namespace}/pods/{name}/binding".
    collection = has_sub ? item : ns_path;
  } else {
    item = resource + "/{name}" + (has_sub ? "/" + subresource : "");
    collection = has_sub ? item : resource;
  }
  std::vector<Action> actions;
  // Appends an action only if its condition holds. Routes are later added in the order of these
  // calls.
  auto add = [&](bool cond, std::string verb, std::string p, bool all = false) {
    if (cond) actions.push_back({std::move(verb), std::move(p), all});
  };
  add(lister != nullptr, "LIST", collection);
  add(creatable, "POST", collection);
  add(collection_deleter != nullptr, "DELETECOLLECTION", collection);
  add(watcher && lister, "WATCHLIST", "watch/" + collection);
  add(gettable, "GET", item);
  add(gettable && get_subpath, "GET", item + "/{path:*}");
  add(updater != nullptr, "PUT", item);
  add(patchable, "PATCH", item);
  add(deleter != nullptr, "DELETE", item);
  add(watcher != nullptr, "WATCH", "watch/" + item);
  // Proxying needs both a redirecting storage and a configured proxy handler. It gets two routes,
  // one with a trailing path and one for the bare item.
  add(redirector && gv_.ProxyHandler, "PROXY", "proxy/" + item + "/{path:*}");
  add(redirector && gv_.ProxyHandler, "PROXY", "proxy/" + item);
  add(connecter != nullptr, "CONNECT", item);
  add(connecter && connect_subpath, "CONNECT", item + "/{path:*}");
  // Namespaced resources also get list and watch routes without a namespace segment, such as
  // "pods" and "watch/pods". Subresources are left out because their paths need a named object.
  add(namespaced && !has_sub && lister, "LIST", resource, true);
  add(namespaced && !has_sub && watcher && lister, "WATCHLIST", "watch/" + resource, true);

  // What the routes document: the objects read and written, and the query
  // parameters of the option records.
  webservice::Model status_sample = machinery::reflect::TypeOf<metav1::Status>();
  webservice::Model event_sample = machinery::reflect::TypeOf<metav1::WatchEvent>();
  webservice::Model text_sample = machinery::reflect::TypeOf<std::string>();
  std::pair<std::vector<std::string>, std::vector<std::string>> media;
  if (gv_.Serializer) media = handlers::negotiation::MediaTypesForSerializer(*gv_.Serializer);
  // The first list of media types is used for ordinary answers; the second is added only for lists
  // and watches.
  std::vector<std::string> all_media = media.first;
  all_media.insert(all_media.end(), media.second.begin(), media.second.end());
  // Turns an option type into query parameters for the documentation. Descriptions come from
  // OptionDocs when it is set and knows the type; otherwise an empty map stands in for them.
  auto query = [this](const machinery::reflect::TypeInfo* t) {
    static const std::map<std::string, std::string> kNoDocs;
    const std::map<std::string, std::string>* docs = t && gv_.OptionDocs ? gv_.OptionDocs(t) : nullptr;
    std::vector<webservice::Param> out;
    for (const QueryParameter& q : ObjectParams(t, docs ? *docs : kNoDocs)) {
      out.push_back({.name = q.name, .description = q.description, .data_type = q.data_type});
    }
    return out;
  };
  // An option record may carry no options object, in which case the type is null.
  auto options_type = [](const rest::OptionsSpec& o) { return o.options ? o.options->type() : nullptr; };

  std::string article = ArticleForNoun(kind_name, " ");
  std::string K = kind_name, S = subresource, TS = Title(subresource);
  // A set, because several actions share a discovery verb. A namespaced resource with two LIST
  // actions, two WATCHLIST actions and one WATCH contributes just "list" and "watch", and the
  // result comes out sorted.
  std::set<std::string> verbs;
  for (const Action& a : actions) {
    auto dv = DiscoveryVerbs().find(a.verb);
    if (dv == DiscoveryVerbs().end()) return fail(base::Internal("unknown action verb for discovery: " + a.verb));
    // CONNECT maps to an empty verb, so it gets routes but does not appear in the discovery entry.
    if (!dv->second.empty()) verbs.insert(dv->second);
    // What the storage says its answers to this verb are, beside the serializers' forms.
    std::vector<std::string> storage_types;
    webservice::Model produced = versioned;
    storage_types = storage_meta->ProducesMIMETypes(a.verb);
    // The storage may answer this verb with an object other than the one it stores; that type then
    // replaces the default for both the written and, for PUT and POST, the read model.
    if (runtime::ObjectPtr o = storage_meta->ProducesObject(a.verb); o && o->type()) produced = o->type();
    std::string ns_piece = namespaced && !a.all_namespaces ? "Namespaced" : "";
    std::string sfx = a.path.ends_with("/{path:*}") ? "WithPath" : "";
    if (a.all_namespaces) sfx += "ForAllNamespaces";
    // The action's path parameters, in path order.
    std::vector<webservice::Param> path_params;
    // Collects the names between braces. "namespaces/{namespace}/pods/{name}/proxy/{path:*}"
    // yields namespace, name and path.
    for (size_t at = a.path.find('{'); at != std::string::npos; at = a.path.find('{', at + 1)) {
      size_t end = a.path.find('}', at);
      std::string name = a.path.substr(at + 1, end - at - 1);
      // Cuts off the pattern after the colon, so "path:*" is documented as "path".
      if (size_t colon = name.find(':'); colon != std::string::npos) name.resize(colon);
      std::string what = name == "namespace" ? "object name and auth scope, such as for teams and projects"
                         : name == "path"    ? "path to the resource"
                                             : "name of the " + kind->Kind;
      path_params.push_back({.name = name, .description = what, .data_type = "string",
                             .kind = webservice::Param::Kind::kPath, .required = true});
    }
    // Route documentation, set per verb below.
    bool pretty = true;
    std::vector<webservice::Param> options;
    std::vector<std::string> produces = storage_types, consumes;
    produces.insert(produces.end(), media.first.begin(), media.first.end());
    webservice::Model reads = nullptr, writes = produced;
    bool ok_answer = true;
    // Builds one route from the documentation variables above, which it captures by reference.
    // Each verb's branch must therefore set options, reads, writes, produces and consumes before
    // calling it. PROXY and CONNECT call it once per HTTP method with the same values.
    auto route = [&](std::string method, std::string doc, std::string op, base::http::Handler h) {
      webservice::Route r;
      r.method = std::move(method);
      r.path = a.path;
      r.doc = std::move(doc);
      r.operation = std::move(op);
      if (pretty) {
        r.params.push_back({.name = "pretty", .description = "If 'true', then the output is pretty printed.",
                            .data_type = "string"});
      }
      r.params.insert(r.params.end(), options.begin(), options.end());
      if (reads) {
        r.params.push_back({.name = "body", .data_type = reads->name, .kind = webservice::Param::Kind::kBody,
                            .required = true});
      }
      AddParams(r, path_params);
      r.documented_produces = produces;
      // Routes that set no body types of their own accept any.
      r.documented_consumes = consumes.empty() ? std::vector<std::string>{"*/*"} : consumes;
      r.reads = reads;
      r.writes = writes;
      if (ok_answer && writes) r.returns.push_back({200, "OK", writes});
      std::string action = base::strings::ToLower(a.verb);
      r.metadata["x-corvane-action"] = base::strings::JSONString(action);
      // Doubled braces are fmt escapes for literal ones, and JSONString adds the quotes, giving
      // for example {"group":"","version":"v1","kind":"Pod"}.
      r.metadata["x-corvane-group-version-kind"] =
          fmt::format(R"({{"group":{},"version":{},"kind":{}}})", base::strings::JSONString(kind->Group),
                      base::strings::JSONString(kind->Version), base::strings::JSONString(kind->Kind));
      // Metrics are labelled with the internal verb, so a LIST and a GET stay distinct although
      // both arrive as HTTP GET.
      h = metrics::InstrumentRouteFunc(a.verb, resource, subresource, std::move(h));
      r.handler = RouteFunction(std::move(h));
      ws_.Add(std::move(r));
    };
    auto doc = [&](std::string plain, std::string with_sub) { return has_sub ? with_sub : plain; };
    // Composes the operation name. Listing pods gives "listNamespacedPod", or
    // "listPodForAllNamespaces" across namespaces; reading the "status" subresource gives
    // "readNamespacedPodStatus".
    auto op = [&](std::string head) { return head + ns_piece + K + TS + sfx; };
    if (a.verb == "WATCH" || a.verb == "WATCHLIST") {
      options = query(machinery::reflect::TypeOf<metav1::ListOptions>());
      produces = all_media;  // a watch stream is the serializers' own
      writes = event_sample;
    }
    // The answer comes from whatever is being proxied or connected to, so any media type is
    // declared, the pretty parameter is dropped and no 200 response is documented.
    if (a.verb == "PROXY" || a.verb == "CONNECT") {
      pretty = false;
      produces = consumes = {"*/*"};
      writes = text_sample;
      ok_answer = false;
      if (connecter) {
        rest::OptionsSpec o = connecter->NewConnectOptions();
        if (a.verb == "CONNECT") options = query(options_type(o));
      }
    }
    if (a.verb == "GET") {
      if (getter_with_options) options = query(options_type(getter_with_options->NewGetOptions()));
      if (exporter) {
        auto e = query(machinery::reflect::TypeOf<metav1::ExportOptions>());
        options.insert(options.end(), e.begin(), e.end());
      }
      // A getter that takes options is preferred when the storage implements both forms. The plain
      // getter is non-null otherwise, since the GET action requires one of the two.
      base::http::Handler h =
          getter_with_options ? handlers::GetResourceWithOptions(getter_with_options, scope, has_sub)
                              : handlers::GetResource(getter, exporter, scope);
      route("GET", doc("read the specified " + K, "read " + S + " of the specified " + K), op("read"), h);
    } else if (a.verb == "LIST") {
      options = query(machinery::reflect::TypeOf<metav1::ListOptions>());
      produces = storage_types;
      produces.insert(produces.end(), all_media.begin(), all_media.end());
      writes = list_sample;
      // The wording depends on the watcher because this route hands it to the handler along with
      // the lister.
      std::string what = watcher ? "list or watch " : "list ";
      // Lists and watches share one handler factory; the boolean is false here and true in the two
      // watch branches.
      route("GET", doc(what + "objects of kind " + K, what + S + " of objects of kind " + K), op("list"),
            handlers::ListResource(lister, watcher, scope, false, gv_.MinRequestTimeout));
    } else if (a.verb == "PUT") {
      reads = produced;
      route("PUT", doc("replace the specified " + K, "replace " + S + " of the specified " + K), op("replace"),
            handlers::UpdateResource(updater, scope, gv_.Typer, gv_.Admit));
    } else if (a.verb == "PATCH") {
      // The three patch formats are the only body types documented for this route.
      consumes = {"application/json-patch+json", "application/merge-patch+json",
                  "application/strategic-merge-patch+json"};
      reads = machinery::reflect::TypeOf<metav1::Patch>();
      // The mapping's own converter is preferred, with the group version's as the fallback.
      route("PATCH", doc("partially update the specified " + K, "partially update " + S + " of the specified " + K),
            op("patch"), handlers::PatchResource(updater, scope, gv_.Admit, mapping->ObjectConvertor
                                                                                ? mapping->ObjectConvertor.get()
                                                                                : gv_.Convertor));
    } else if (a.verb == "POST") {
      reads = produced;
      // A creater that takes the object's name wins over the plain one; this is the form a
      // subresource POST such as "pods/{name}/binding" can use.
      base::http::Handler h = named_creater ? handlers::CreateNamedResource(named_creater, scope, gv_.Typer, gv_.Admit)
                                            : handlers::CreateResource(creater, scope, gv_.Typer, gv_.Admit);
      route("POST", doc("create" + article + K, "create " + S + " of" + article + K), op("create"), h);
    } else if (a.verb == "DELETE") {
      // Delete options are documented only for storages that are graceful themselves, not for
      // those wrapped in the adapter. The handler gets the same flag.
      if (graceful) {
        options = query(machinery::reflect::TypeOf<metav1::DeleteOptions>());
        reads = machinery::reflect::TypeOf<metav1::DeleteOptions>();
      }
      writes = status_sample;
      route("DELETE", doc("delete" + article + K, "delete " + S + " of" + article + K), op("delete"),
            handlers::DeleteResource(deleter, graceful, scope, gv_.Admit));
    } else if (a.verb == "DELETECOLLECTION") {
      options = query(machinery::reflect::TypeOf<metav1::ListOptions>());
      writes = status_sample;
      route("DELETE", doc("delete collection of " + K, "delete collection of " + S + " of a " + K),
            op("deletecollection"), handlers::DeleteCollection(collection_deleter, true, scope, gv_.Admit));
    } else if (a.verb == "WATCH") {
      route("GET", doc("watch changes to an object of kind " + K, "watch changes to " + S + " of an object of kind " + K),
            op("watch"), handlers::ListResource(lister, watcher, scope, true, gv_.MinRequestTimeout));
    } else if (a.verb == "WATCHLIST") {
      route("GET",
            doc("watch individual changes to a list of " + K, "watch individual changes to a list of " + S + " of " + K),
            "watch" + ns_piece + K + TS + "List" + sfx,
            handlers::ListResource(lister, watcher, scope, true, gv_.MinRequestTimeout));
    } else if (a.verb == "PROXY") {
      // The method names are upper case and Title changes only a first letter, so these operations
      // read "proxyGETNamespacedPod". The CONNECT branch lower-cases first and yields
      // "connectGetNamespacedPod".
      for (std::string m : {"GET", "PUT", "POST", "PATCH", "DELETE", "HEAD", "OPTIONS"}) {
        route(m, doc("proxy " + m + " requests to " + K, "proxy " + m + " requests to " + S + " of " + K),
              "proxy" + Title(m) + ns_piece + K + TS + sfx, gv_.ProxyHandler);
      }
    } else if (a.verb == "CONNECT") {
      // One handler is built for the path and shared by the routes of all the methods the storage
      // connects.
      auto h = handlers::ConnectResource(connecter, scope, gv_.Admit, path, has_sub);
      for (const std::string& m : connecter->ConnectMethods()) {
        route(m, doc("connect " + m + " requests to " + K, "connect " + m + " requests to " + S + " of " + K),
              "connect" + Title(base::strings::ToLower(m)) + ns_piece + K + TS + sfx, h);
      }
    } else {
      return fail(base::Internal("unrecognized action verb: " + a.verb));
    }
  }

  metav1::APIResource entry;
  // The full path is listed, so a subresource appears as its own entry, such as "pods/status".
  entry.Name = path;
  entry.Namespaced = namespaced;
  entry.Kind = kind->Kind;
  // A storage can override the kind shown in discovery. The routes are already added by now and
  // keep the kind found by ResourceKind.
  if (auto kp = std::dynamic_pointer_cast<rest::KindProvider>(storage)) entry.Kind = kp->Kind();
  entry.Verbs = metav1::Verbs{{verbs.begin(), verbs.end()}};
  if (auto sn = std::dynamic_pointer_cast<rest::ShortNamesProvider>(storage)) entry.ShortNames = sn->ShortNames();
  if (auto cp = std::dynamic_pointer_cast<rest::CategoriesProvider>(storage)) entry.Categories = cp->Categories();
  return {entry, Error()};
}

// Serves a fixed list, taken once registration is done. It is the default when the group version
// brings no lister of its own.
struct StaticLister final : discovery::APIResourceLister {
  std::vector<metav1::APIResource> list;
  std::vector<metav1::APIResource> ListAPIResources() const override { return list; }
};

}  // namespace

// "pods" gives an empty subresource and "pods/status" gives "status"; a path with three segments
// is an error, which keeps it from being registered.
base::Result<std::pair<std::string, std::string>> SplitSubresource(std::string_view path) {
  std::vector<std::string_view> parts = base::strings::Split(path, '/');
  if (parts.size() != 1 && parts.size() != 2) {
    return base::InvalidArgument(
        "api_installer allows only one or two segment paths (resource or resource/subresource)");
  }
  return std::make_pair(std::string(parts[0]), parts.size() == 2 ? std::string(parts[1]) : std::string());
}

bool IsVowel(char c) {
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u';
}

// Returns the article with spacing on both sides, ready to be placed between two words: " a " for
// "Pod", " an " for "Ingress". A noun ending in a single "s" counts as plural and gets the spacing
// alone, so "create" and "Endpoints" join as "create Endpoints".
std::string ArticleForNoun(std::string_view noun, std::string_view spacing) {
  if (!noun.ends_with("ss") && noun.ends_with("s")) return std::string(spacing);
  // The empty check comes first, since indexing an empty string_view is undefined; an empty noun
  // gets "a".
  std::string article = !noun.empty() && IsVowel(noun[0]) ? "an" : "a";
  return std::string(spacing) + article + std::string(spacing);
}

namespace {
// With an empty group the joined string has two slashes in a row, as in "/api//v1", which
// CleanPath reduces to "/api/v1". UpdateREST compares this result with registered root paths, so
// both sides must be built here.
std::string Prefix(const APIGroupVersion& gv) {
  return base::strings::CleanPath(gv.Root + "/" + gv.GroupVersion.Group + "/" + gv.GroupVersion.Version);
}

// Every path's routes added to `service`, rooted at the group version's prefix.
Installed InstallInto(const APIGroupVersion& gv, std::shared_ptr<webservice::WebService> service) {
  const std::string prefix = Prefix(gv);
  Installed out;
  out.service = std::move(service);
  Registrar r(gv, prefix, *out.service);
  // std::map iterates its paths in byte order: "pods", "pods/status", "podtemplates".
  for (const auto& [path, storage] : gv.Storage) {
    auto [entry, err] = r.Register(path, storage);
    if (err) {
      out.errors.push_back(Error(base::Internal(fmt::format("error in registering resource: {}, {}", path, err.Text()))));
      // The failed path gets no discovery entry, and the remaining paths are still registered.
      continue;
    }
    if (entry) out.resources.push_back(std::move(*entry));
  }
  return out;
}

// The version's resource list, at the service's root.
void AddDiscovery(const APIGroupVersion& gv, Installed& in) {
  // A lister supplied by the group version takes precedence over the entries gathered during
  // installation.
  std::shared_ptr<const discovery::APIResourceLister> lister = gv.ResourceLister;
  if (!lister) {
    auto s = std::make_shared<StaticLister>();
    s->list = in.resources;
    lister = s;
  }
  auto serializer = gv.Serializer;
  // The empty group and "extensions" get a serializer wrapped by StripVersion; the other groups
  // use theirs unchanged. The wrapped one is used both for the route's media types and for the
  // answers.
  if (gv.GroupVersion.Group.empty() || gv.GroupVersion.Group == "extensions") serializer = discovery::StripVersion(serializer);
  discovery::AddToWebService(*in.service, *serializer,
                             discovery::APIVersionHandler(serializer, gv.Context, gv.GroupVersion, lister));
}

// An empty web service rooted at `prefix`.
std::shared_ptr<webservice::WebService> NewWebService(const std::string& prefix) {
  return std::make_shared<webservice::WebService>(prefix, "API at " + prefix);
}
}  // namespace

// Builds the service without the discovery route and without adding it to a container; InstallREST
// does both.
Installed Install(const APIGroupVersion& gv) { return InstallInto(gv, NewWebService(Prefix(gv))); }

Error APIGroupVersion::InstallREST(webservice::Container& container) const {
  Installed in = Install(*this);
  AddDiscovery(*this, in);
  // The service is added even if some paths failed, so the working resources are served while the
  // caller receives the collected errors.
  container.Add(in.service);
  return machinery::util::errors::NewAggregate(in.errors);
}

// Adds this group version's storages to a service that is already registered under the same
// prefix. It fails without touching the container when there is none.
Error APIGroupVersion::UpdateREST(webservice::Container& container) const {
  const std::string prefix = Prefix(*this);
  webservice::WebServicePtr existing;
  for (const auto& ws : container.RegisteredWebServices()) {
    if (ws->RootPath() == prefix) {
      existing = ws;
      break;
    }
  }
  if (!existing) {
    return machinery::api::errors::ToError(machinery::api::errors::NewInternalError(
        Error(base::Internal(fmt::format("unable to find an existing webservice for prefix {}", prefix)))));
  }
  // Registered services are shared with requests in flight, so the routes
  // go onto a copy that then takes the original's place.
  Installed in = InstallInto(*this, std::make_shared<webservice::WebService>(*existing));
  AddDiscovery(*this, in);
  container.Replace(in.service);
  return machinery::util::errors::NewAggregate(in.errors);
}

}  // namespace unicorv::server::endpoints
