/*
 * Turns REST calls on one resource into storage calls, with the strategies and hooks run around
 * them. CompleteWithOptions has to run before requests are served: it checks the record, fills in
 * the key functions and builds the storage. Reads make a key or a collection root from the
 * context, call the storage and decorate the answer. Create and Update block while their Async
 * forms run on the caller's thread. The state of a write lives in a shared PendingCreate or
 * PendingUpdate, handed from callback to callback until done is called. An update that turns out
 * to be a deletion goes on to DeleteWithoutFinalizers.
 */
#include "server/registry/generic/registry/store.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <tuple>

#include "base/log.h"
#include "base/waiting_executor.h"
#include "base/worker_pool.h"
#include "base/strings/text.h"
#include "machinery/api/meta/accessor.h"
#include "machinery/api/validation/objectmeta.h"
#include "machinery/util/runtime/runtime.h"
#include "machinery/watch/notifier.h"
#include "server/registry/generic/errors.h"
#include "server/registry/generic/registry/decorated_watcher.h"
#include "server/registry/generic/registry/markers.h"
#include "server/registry/rest/create.h"
#include "server/registry/rest/table.h"
#include "server/registry/rest/update.h"

namespace unicorv::server::registry::generic::registry {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace meta = ::unicorv::machinery::api::meta;
namespace request = ::unicorv::server::endpoints::request;
namespace field = ::unicorv::machinery::util::validation::field;

namespace {

// Names tried for a create whose name comes from generateName.
constexpr int kGeneratedNameTries = 5;

Error BadRequest(std::string message) { return apierrors::ToError(apierrors::NewBadRequest(message)); }

// The name becomes the last segment of a storage key, so it is checked before a key is made. The
// validator's messages are joined with ";" into a single bad request.
Error CheckName(const std::string& name) {
  if (name.empty()) return BadRequest("Name parameter required.");
  auto msgs = machinery::api::validation::IsValidPathSegmentName(name);
  if (!msgs.empty()) {
    return BadRequest(fmt::format("Name parameter invalid: {}: {}", apierrors::Quote(name), base::strings::Join(msgs, ";")));
  }
  return {};
}

// The status error of initializers that carry a result, else null.
Error InitializationFailure(const metav1::ObjectMeta& m) {
  // Initializers without a Result have not failed, so they give the null error like an object that
  // has none.
  if (m.Initializers && m.Initializers->Result) return apierrors::FromObject(runtime::Object::From(*m.Initializers->Result));
  return {};
}

// Presence alone counts. Initializers with a failed Result are pending by this test too, so
// callers also ask InitializationFailure.
bool HasPendingInitializers(const metav1::ObjectMeta& m) { return m.Initializers.has_value(); }

Error Internal(std::string message) {
  return apierrors::ToError(apierrors::NewInternalError(base::Internal(std::move(message))));
}

// The store record in its detailed form, field by field: functions and
// strategies as set or <nil>, plain values as they are.
std::string DetailedForm(const Store& s) {
  // Functions and strategies have no printable value, so their presence is shown. The text serves
  // the error for a store without a resource, where no resource name can say which store is meant.
  auto set = [](bool b) { return b ? std::string("<set>") : std::string("<nil>"); };
  return fmt::format(
      "registry.Store{{Copier:{}, NewFunc:{}, NewListFunc:{}, QualifiedResource:{{Group:{}, Resource:{}}}, "
      "KeyRootFunc:{}, KeyFunc:{}, ObjectNameFunc:{}, TTLFunc:{}, PredicateFunc:{}, EnableGarbageCollection:{}, "
      "DeleteCollectionWorkers:{}, Decorator:{}, CreateStrategy:{}, AfterCreate:{}, UpdateStrategy:{}, "
      "AfterUpdate:{}, DeleteStrategy:{}, AfterDelete:{}, ReturnDeletedObject:{}, ExportStrategy:{}, "
      "TableConvertor:{}, Storage:{}, DestroyFunc:{}, WatchCacheSize:{}}}",
      set(s.Copier != nullptr), set(bool(s.NewFunc)), set(bool(s.NewListFunc)),
      apierrors::Quote(s.QualifiedResource.group), apierrors::Quote(s.QualifiedResource.resource),
      set(bool(s.KeyRootFunc)), set(bool(s.KeyFunc)), set(bool(s.ObjectNameFunc)), set(bool(s.TTLFunc)),
      set(bool(s.PredicateFunc)), s.EnableGarbageCollection, s.DeleteCollectionWorkers, set(bool(s.Decorator)),
      set(s.CreateStrategy != nullptr), set(bool(s.AfterCreate)), set(s.UpdateStrategy != nullptr),
      set(bool(s.AfterUpdate)), set(s.DeleteStrategy != nullptr), set(bool(s.AfterDelete)), s.ReturnDeletedObject,
      set(s.ExportStrategy != nullptr), set(s.TableConvertor != nullptr), set(s.Storage != nullptr),
      set(bool(s.DestroyFunc)), s.WatchCacheSize ? std::to_string(*s.WatchCacheSize) : std::string("<nil>"));
}

}  // namespace

// The root that lists and collection watches read under: prefix "/widgets" with namespace "ns"
// gives "/widgets/ns". Without a namespace it is the bare prefix, which covers the objects of all
// namespaces. NamespaceKeyFunc refuses that case, since one name does not tell which namespace is
// meant.
std::string NamespaceKeyRootFunc(const Context& ctx, const std::string& prefix) {
  std::string_view ns = request::NamespaceValue(ctx);
  if (!ns.empty()) return prefix + "/" + std::string(ns);
  return prefix;
}

namespace {

// The key of `name` in the namespace `ns`, made in one buffer.
std::pair<std::string, Error> NamespacedKey(const std::string& prefix, std::string_view ns, const std::string& name) {
  // The namespace is checked before the name, so a request that lacks both is told about the
  // namespace.
  if (ns.empty()) return {"", BadRequest("Namespace parameter required.")};
  if (Error err = CheckName(name)) return {"", err};
  std::string key;
  // The 2 stands for the two slashes: "/widgets", "ns" and "a" need 8 + 2 + 1 + 2 = 13 characters,
  // the length of "/widgets/ns/a".
  key.reserve(prefix.size() + ns.size() + name.size() + 2);
  key.append(prefix).append("/").append(ns).append("/").append(name);
  return {std::move(key), {}};
}

// The key holds no namespace, so equal names in two namespaces would share it. CompleteWithOptions
// therefore picks this form just for resources whose strategy is not namespace scoped.
std::pair<std::string, Error> ClusterKey(const std::string& prefix, const std::string& name) {
  if (Error err = CheckName(name)) return {"", err};
  return {prefix + "/" + name, {}};
}

}  // namespace

std::pair<std::string, Error> NamespaceKeyFunc(const Context& ctx, const std::string& prefix,
                                               const std::string& name) {
  return NamespacedKey(prefix, request::NamespaceValue(ctx), name);
}

// The context is ignored: a namespace on the request does not change the key.
std::pair<std::string, Error> NoNamespaceKeyFunc(const Context&, const std::string& prefix, const std::string& name) {
  return ClusterKey(prefix, name);
}

// Does not call DestroyFunc, since destroying a std::function does not run it. Whoever owns the
// store calls it to stop the storage.
Store::~Store() = default;

// The checks before GetRESTOptions change nothing, so a store they refuse is left as it was. The
// steps after it write to fields that the request methods read without a lock, so this call must
// be over before the first request.
base::Status Store::CompleteWithOptions(const StoreOptions& options) {
  const std::string res = QualifiedResource.String();
  if (QualifiedResource.Empty()) {
    return base::InvalidArgument(fmt::format("store {} must have a non-empty qualified resource", DetailedForm(*this)));
  }
  if (!NewFunc) return base::InvalidArgument(fmt::format("store for {} must have NewFunc set", res));
  if (!NewListFunc) return base::InvalidArgument(fmt::format("store for {} must have NewListFunc set", res));
  // The two must fit together: lists read under KeyRootFunc what Create wrote under KeyFunc. One
  // custom function beside one default could put objects where a list does not look.
  if (static_cast<bool>(KeyRootFunc) != static_cast<bool>(KeyFunc)) {
    return base::InvalidArgument(fmt::format("store for {} must set both KeyRootFunc and KeyFunc or neither", res));
  }
  bool namespaced;
  // CreateStrategy decides when both are set. Store::NamespaceScoped asks in the same order, and
  // the two have to agree, because the key functions below are chosen by this value.
  if (CreateStrategy) {
    namespaced = CreateStrategy->NamespaceScoped();
  } else if (UpdateStrategy) {
    namespaced = UpdateStrategy->NamespaceScoped();
  } else {
    return base::InvalidArgument(fmt::format("store for {} must have CreateStrategy or UpdateStrategy set", res));
  }
  if (!DeleteStrategy) return base::InvalidArgument(fmt::format("store for {} must have DeleteStrategy set", res));
  if (!options.RESTOptions) return base::InvalidArgument(fmt::format("options for {} must have RESTOptions set", res));
  if (!options.AttrFunc) return base::InvalidArgument(fmt::format("options for {} must have AttrFunc set", res));
  if (!PredicateFunc) return base::InvalidArgument(fmt::format("store for {} must have PredicateFunc set", res));

  auto opts = options.RESTOptions->GetRESTOptions({QualifiedResource.group, QualifiedResource.resource});
  if (!opts.ok()) return opts.status();

  std::string prefix = opts->ResourcePrefix;
  // A missing leading slash is added, so "widgets" becomes "/widgets". A prefix that is empty or
  // just "/" ends up as "/" and is refused, as it would give the resource no root of its own.
  if (prefix.empty() || prefix.front() != '/') prefix = "/" + prefix;
  if (prefix == "/") {
    return base::InvalidArgument(
        fmt::format("store for {} has an invalid prefix {}", res, apierrors::Quote(opts->ResourcePrefix)));
  }

  // Noted before the defaults are filled in: afterwards KeyFunc is set in both cases and no longer
  // tells whose it is.
  const bool own_keys = !KeyFunc;
  if (own_keys) {
    if (namespaced) {
      // The prefix is copied into the functions, since they stay in the store after this call has
      // returned.
      KeyRootFunc = [prefix](const Context& ctx) { return NamespaceKeyRootFunc(ctx, prefix); };
      KeyFunc = [prefix](const Context& ctx, const std::string& name) { return NamespaceKeyFunc(ctx, prefix, name); };
    } else {
      KeyRootFunc = [prefix](const Context&) { return prefix; };
      KeyFunc = [prefix](const Context& ctx, const std::string& name) { return NoNamespaceKeyFunc(ctx, prefix, name); };
    }
  }

  // The storage's key of an object: the key of a fresh request that carries
  // only the object's namespace. The watch cache asks it for every event:
  // with the store's own key functions it is made from the object's
  // namespace and name directly, without the request.
  ObjectKeyFunc key_func;
  if (own_keys) {
    // Uses the same two helpers as the default key functions, so an object's key here equals the
    // key a request makes for it. A change to the key's form belongs in the helpers; made on one
    // side alone, the cache and the requests would disagree.
    key_func = [prefix, namespaced](runtime::Object& obj) -> std::pair<std::string, Error> {
      auto m = meta::Accessor(obj);
      if (!m.ok()) return {"", m.status()};
      if (namespaced) return NamespacedKey(prefix, (*m)->Namespace, (*m)->Name);
      return ClusterKey(prefix, (*m)->Name);
    };
  } else {
    // The function is copied, so setting KeyFunc anew later does not reach the storage. A custom
    // KeyFunc must manage with the namespace and the name, as the context here carries nothing
    // else.
    key_func = [key = KeyFunc, namespaced](runtime::Object& obj) -> std::pair<std::string, Error> {
      auto m = meta::Accessor(obj);
      if (!m.ok()) return {"", m.status()};
      Context ctx;
      if (namespaced) ctx = request::WithNamespace(ctx, (*m)->Namespace);
      return key(ctx, (*m)->Name);
    };
  }

  storage::TriggerPublisherFunc trigger = options.TriggerFunc ? options.TriggerFunc : storage::NoTriggerPublisher;
  // 0 means that the store left the number open; its own number wins otherwise. The garbage
  // collection setting below has no such rule and is taken from the options in both cases.
  if (DeleteCollectionWorkers == 0) DeleteCollectionWorkers = opts->DeleteCollectionWorkers;
  EnableGarbageCollection = opts->EnableGarbageCollection;

  if (!ObjectNameFunc) {
    ObjectNameFunc = [](runtime::Object& obj) -> std::pair<std::string, Error> {
      auto m = meta::Accessor(obj);
      if (!m.ok()) return {"", m.status()};
      return {(*m)->Name, {}};
    };
  }

  // A store that comes with its own Storage keeps it and its DestroyFunc; the options' decorator
  // and WatchCacheSize then play no part.
  if (!Storage) {
    if (!opts->Decorator) return base::InvalidArgument(fmt::format("options for {} must have a Decorator", res));
    // The new object serves as an example of the resource's type: StorageWithCacher takes its Type
    // and Example from it. The cache size is checked inside this call too, so a bad one surfaces
    // as an error of the completion.
    auto built = opts->Decorator(Copier, opts->StorageConfig, WatchCacheSize, NewFunc(), prefix, key_func,
                                 NewListFunc, options.AttrFunc, trigger);
    if (!built.ok()) return built.status();
    Storage = std::move(built->storage);
    DestroyFunc = std::move(built->destroy);
  }
  return base::OkStatus();
}

bool Store::NamespaceScoped() const {
  if (CreateStrategy) return CreateStrategy->NamespaceScoped();
  if (UpdateStrategy) return UpdateStrategy->NamespaceScoped();
  return false;
}

// The decorator changes the object in place, and the same pointer is returned. On an error the
// object is withheld, so the caller does not get a half decorated one.
ObjectResult Store::Decorate(ObjectPtr obj) const {
  if (Decorator) {
    if (Error err = Decorator(*obj)) return {nullptr, err};
  }
  return {std::move(obj), {}};
}

// Null options or an absent selector select everything, so PredicateFunc gets two usable selectors
// in each case.
storage::SelectionPredicate Store::OptionsPredicate(const metainternalversion::ListOptions* options) const {
  machinery::labels::Selector label = machinery::labels::Selector::Everything();
  machinery::fields::Selector fieldsel = machinery::fields::Selector::Everything();
  if (options && options->LabelSelector) label = *options->LabelSelector;
  if (options && options->FieldSelector) fieldsel = *options->FieldSelector;
  storage::SelectionPredicate pred = PredicateFunc(label, fieldsel);
  // Set after PredicateFunc has run, since that function is given the selectors alone and cannot
  // know this option.
  pred.IncludeUninitialized = options && options->IncludeUninitialized;
  return pred;
}

// The decorator is given the list object as a whole, not its items. A Decorator therefore has to
// cope with the list type as well as with the single type that Get hands it.
ObjectResult Store::List(const Context& ctx, const metainternalversion::ListOptions* options) const {
  auto [list, err] = ListPredicate(ctx, OptionsPredicate(options), options);
  if (err) return {nullptr, err};
  return Decorate(std::move(list));
}

ObjectResult Store::ListPredicate(const Context& ctx, storage::SelectionPredicate pred,
                                  const metainternalversion::ListOptions* options) const {
  metainternalversion::ListOptions empty;
  if (options == nullptr) options = &empty;
  // The predicate may have been built without the options, so the flag is taken from them here
  // once more. Null options give the default of an empty ListOptions.
  pred.IncludeUninitialized = options->IncludeUninitialized;
  ObjectPtr list = NewListFunc();
  // A predicate that pins one name costs the read of one key and not of the whole collection. It
  // is still passed along, so that its other conditions apply to the object found.
  if (auto [name, single] = pred.MatchesSingle(); single) {
    if (auto [key, key_err] = KeyFunc(ctx, name); !key_err) {
      Error err = Storage->GetToList(ctx, key, options->ResourceVersion, pred, list);
      if (err) return {nullptr, InterpretListError(err, QualifiedResource)};
      return {list, {}};
    }
    // A key that cannot be made (no namespace): read the collection.
  }
  Error err = Storage->List(ctx, KeyRootFunc(ctx), options->ResourceVersion, pred, list);
  if (err) return {nullptr, InterpretListError(err, QualifiedResource)};
  return {list, {}};
}

// Makes the same choice between key and collection as ListPredicate, but returns while the storage
// is still reading. The answer goes to done, decorated as in List.
void Store::ListAsync(const Context& ctx, const metainternalversion::ListOptions& options,
                      std::shared_ptr<base::Executor> then, std::function<void(ObjectResult)> done) const {
  storage::SelectionPredicate pred = OptionsPredicate(&options);
  pred.IncludeUninitialized = options.IncludeUninitialized;
  ObjectPtr list = NewListFunc();
  // Holds the list, which the storage fills, until the answer is out. The store is held by a bare
  // pointer, so it has to outlive the reads it has begun; the same goes for the callbacks of the
  // other Async methods.
  auto listed = [this, list, done = std::move(done)](Error err) {
    if (err) return done({nullptr, InterpretListError(err, QualifiedResource)});
    done(Decorate(list));
  };
  // One name is read by its key, as ListPredicate reads it.
  if (auto [name, single] = pred.MatchesSingle(); single) {
    if (auto [key, key_err] = KeyFunc(ctx, name); !key_err) {
      return Storage->GetToListAsync(ctx, key, options.ResourceVersion, pred, list, std::move(then),
                                     std::move(listed));
    }
  }
  Storage->ListAsync(ctx, KeyRootFunc(ctx), options.ResourceVersion, pred, list, std::move(then), std::move(listed));
}

// An error of the key function goes out as it is. One from the storage is first put in terms of
// the resource and the name, which the storage knows only as a key.
ObjectResult Store::Get(const Context& ctx, const std::string& name, const metav1::GetOptions& options) const {
  ObjectPtr obj = NewFunc();
  auto [key, key_err] = KeyFunc(ctx, name);
  if (key_err) return {nullptr, key_err};
  if (Error err = Storage->Get(ctx, key, options.ResourceVersion, obj, false)) {
    return {nullptr, InterpretGetError(err, QualifiedResource, name)};
  }
  return Decorate(std::move(obj));
}

void Store::GetAsync(const Context& ctx, const std::string& name, const metav1::GetOptions& options,
                     std::shared_ptr<base::Executor> then, rest::GotFunc done) const {
  ObjectPtr obj = NewFunc();
  auto [key, key_err] = KeyFunc(ctx, name);
  // Answered at once on the caller's thread, so done may run before this method returns. Callers
  // must not hold a lock that done needs.
  if (key_err) return done({nullptr, key_err});
  Storage->GetAsync(ctx, key, options.ResourceVersion, obj, false, std::move(then),
                    [this, obj, name, done = std::move(done)](Error err) {
                      if (err) return done({nullptr, InterpretGetError(err, QualifiedResource, name)});
                      done(Decorate(obj));
                    });
}

// Turns the time an object has left into the TTL to store. A negative value becomes 1, because the
// cast to unsigned would make 18446744073709551615 of -1. Without a TTLFunc the value is kept, so
// the 0 passed for a new object stays 0; with one, the function decides.
std::pair<uint64_t, Error> Store::CalculateTTL(runtime::Object& obj, int64_t existing, bool update) const {
  if (existing < 0) existing = 1;
  if (!TTLFunc) return {static_cast<uint64_t>(existing), {}};
  return TTLFunc(obj, existing, update);
}

// Returns once done has been called, which keeps the captured references to the arguments valid
// for the whole create.
ObjectResult Store::Create(const Context& ctx, const ObjectPtr& obj, bool include_uninitialized) const {
  // The create's steps run here, on the caller's thread. (Named: a
  // registry's own CreateAsync may come back to this Create.)
  return base::RunWaiting<ObjectResult>(
      [&](auto here, auto done) { Store::CreateAsync(ctx, obj, include_uninitialized, here, std::move(done)); });
}

// One create on its way; a name made from generateName that is taken
// already is made anew a few times before the client is told to try again.
struct Store::PendingCreate {
  Context ctx;
  ObjectPtr obj;
  bool include_uninitialized = false;
  // Null unless the client sent no name but a generateName. It stays valid because this record
  // also holds obj.
  metav1::ObjectMeta* generated = nullptr;  // in obj
  uint64_t ttl = 0;
  std::shared_ptr<base::Executor> then;
  rest::CreatedFunc done;
  // Counts the first attempt as well, so five tries mean at most four replacement names.
  int tries = 0;
};

// BeforeCreate and the TTL run once here; CreateTry repeats what depends on the name. A
// replacement name is thus written into an object that is otherwise ready, without a second
// BeforeCreate.
void Store::CreateAsync(const Context& ctx, const ObjectPtr& obj, bool include_uninitialized,
                        std::shared_ptr<base::Executor> then, rest::CreatedFunc done) const {
  if (!CreateStrategy) {
    return done({nullptr, apierrors::ToError(apierrors::NewMethodNotSupported(QualifiedResource, "create"))});
  }
  auto c = std::make_shared<PendingCreate>();
  // Looked at before BeforeCreate, which may fill in the name. After it, an empty name would be no
  // reliable sign that the server was to choose one.
  if (auto m = meta::Accessor(*obj); m.ok() && (*m)->Name.empty() && !(*m)->GenerateName.empty()) c->generated = *m;
  if (Error err = rest::BeforeCreate(*CreateStrategy, ctx, *obj)) return done({nullptr, err});
  // The 0 says that there is no earlier TTL to go by, and false that this is no update.
  auto [ttl, ttl_err] = CalculateTTL(*obj, 0, false);
  if (ttl_err) return done({nullptr, ttl_err});
  c->ctx = ctx;
  c->obj = obj;
  c->include_uninitialized = include_uninitialized;
  c->ttl = ttl;
  c->then = std::move(then);
  c->done = std::move(done);
  CreateTry(std::move(c));
}

// Name and key are made again on each try, because the last try may have put a new name into the
// object. The out object is new as well, so nothing of a failed try is left in it.
void Store::CreateTry(std::shared_ptr<PendingCreate> c) const {
  ++c->tries;
  auto [name, name_err] = ObjectNameFunc(*c->obj);
  if (name_err) return c->done({nullptr, name_err});
  auto [key, key_err] = KeyFunc(c->ctx, name);
  if (key_err) return c->done({nullptr, key_err});
  ObjectPtr out = NewFunc();
  Storage->CreateAsync(c->ctx, key, c->obj, out, c->ttl, c->then,
                       [this, c, key = key, name = name, out](Error err) mutable {
                         if (err) {
                           // Translated first, since the test for a taken name below works on API
                           // errors and not on the storage's own.
                           err = InterpretCreateError(err, QualifiedResource, name);
                           // A name the client chose leaves generated null and is not tried again,
                           // nor is a create that failed for another reason. Tries 1 to 4 replace
                           // a taken name and start over; the fifth passes its error to Stored.
                           if (c->generated != nullptr && apierrors::IsAlreadyExists(err) &&
                               c->tries < kGeneratedNameTries) {
                             c->generated->Name = CreateStrategy->GenerateName(c->generated->GenerateName);
                             return CreateTry(std::move(c));
                           }
                         }
                         Stored(std::move(c), std::move(err), key, out);
                       });
}

// Ends a create after its last try. The object is already in the storage when AfterCreate and then
// the decorator run, so an error from either changes the answer but takes nothing back.
void Store::Stored(std::shared_ptr<PendingCreate> c, Error err, const std::string& key, const ObjectPtr& out) const {
  // done is moved out of the record before it is called, so the record no longer keeps alive what
  // the callback holds.
  auto finish = [c](ObjectResult r) {
    auto done = std::move(c->done);
    done(std::move(r));
  };
  if (err) {
    err = rest::CheckGeneratedNameError(*CreateStrategy, err, *c->obj);
    if (!apierrors::IsAlreadyExists(err)) return finish({nullptr, err});
    // Whether the name's holder is on its way out: read when the store
    // answers, no thread waiting for it.
    ObjectPtr existing = NewFunc();
    // This read serves to improve the message. If it fails, or the holder of the name is not being
    // deleted, the client gets the first error unchanged.
    Storage->GetAsync(c->ctx, key, "", existing, false, c->then, [finish, existing, err](Error get_err) {
      if (get_err) return finish({nullptr, err});
      auto m = meta::Accessor(*existing);
      if (!m.ok() || !(*m)->DeletionTimestamp) return finish({nullptr, err});
      const auto* status = apierrors::AsStatusError(err);
      // Changed in a copy: the message gains its prefix while the other fields stay, so a client
      // that tests for an existing object still recognises the error.
      metav1::Status s = status->ErrStatus;
      s.Message = "object is being deleted: " + s.Message;
      finish({nullptr, apierrors::ToError(std::make_shared<apierrors::StatusError>(std::move(s)))});
    });
    return;
  }
  if (AfterCreate) {
    if (Error e = AfterCreate(*out)) return finish({nullptr, e});
  }
  if (Decorator) {
    if (Error e = Decorator(*out)) return finish({nullptr, e});
  }
  // A client that did not ask for uninitialized objects gets its answer when the initializers are
  // done, and that answer may be their failure.
  if (!c->include_uninitialized) return WaitForInitializedAsync(c->ctx, out, c->then, std::move(finish));
  finish({out, {}});
}

ObjectResult Store::WaitForInitialized(const Context& ctx, const ObjectPtr& obj) const {
  return base::RunWaiting<ObjectResult>(
      [&](auto here, auto done) { WaitForInitializedAsync(ctx, obj, here, std::move(done)); });
}

namespace {

// What one event of the object's watch says of its initialization: the
// create's answer, or nothing while initializers are still pending.
std::optional<ObjectResult> InitializationSeen(const machinery::watch::Event& ev) {
  // A watch that fails with a Status passes that reason on. Other content, or none, becomes an
  // internal error that names the type found.
  if (ev.type == machinery::watch::kError) {
    if (ev.object && ev.object->As<metav1::Status>()) return ObjectResult{nullptr, apierrors::FromObject(*ev.object)};
    return ObjectResult{nullptr, Internal("unexpected object in watch stream, can't complete initialization " +
                                          (ev.object ? ev.object->TypeName() : std::string("<nil>")))};
  }
  // An object can be deleted because its initializers failed, as Updated does. The reason then
  // stands in the deleted object's Result, so that is looked for before the plain message is used.
  if (ev.type == machinery::watch::kDeleted) {
    if (ev.object) {
      if (auto dm = meta::Accessor(*ev.object); dm.ok()) {
        if (Error failed = InitializationFailure(**dm)) return ObjectResult{nullptr, failed};
      }
    }
    return ObjectResult{nullptr, Internal("object deleted while waiting for creation")};
  }
  if (ev.type == machinery::watch::kModified) {
    auto em = meta::Accessor(*ev.object);
    if (!em.ok()) {
      return ObjectResult{nullptr, Internal(fmt::format("object no longer has access to metadata {}: {}",
                                                        ev.object->TypeName(), em.status().message()))};
    }
    // Initializers gone means success, and the event's object is the answer, since it is newer
    // than the one created. Initializers with a Result mean failure. With neither, the wait goes
    // on.
    if (!HasPendingInitializers(**em)) return ObjectResult{ev.object, {}};
    if (Error failed = InitializationFailure(**em)) return ObjectResult{nullptr, failed};
  }
  // Other event types get here too and say nothing about the initialization.
  return std::nullopt;
}

// The watch's end before an answer: the request's end, or the server's
// time-out for the create.
ObjectResult InitializationCut(const Context& ctx, const apierrors::QualifiedResource& resource) {
  if (Error ctx_err = ctx.Err()) return {nullptr, ctx_err};
  return {nullptr, apierrors::ToError(apierrors::NewServerTimeout(resource, "create", 0))};
}

// A create waiting for its object's initializers, on the object's watch:
// drained on the create's executor each time the watch has events, so no
// thread waits meanwhile (the initializers are other parties, as slow as
// they like). The request's end stops the watch, which ends the wait.
class InitializationWait final : public std::enable_shared_from_this<InitializationWait> {
 public:
  InitializationWait(Context ctx, rest::WatchPtr w, apierrors::QualifiedResource resource,
                     std::shared_ptr<base::Executor> then, rest::CreatedFunc done)
      : ctx_(std::move(ctx)),
        w_(std::move(w)),
        resource_(std::move(resource)),
        then_(std::move(then)),
        done_(std::move(done)) {}

  // Needs a shared_ptr to this object, because of shared_from_this. The stop callback is in place
  // before the notifier can kick, so a drain that finishes at once finds it there to take down.
  void Start(machinery::watch::Notifier& notifier) {
    notifier_ = &notifier;
    {
      base::MutexLock l(mu_);
      // Holds the watch and not this object, so it does not prolong the wait's life. If the
      // request is already over, the constructor runs the callback at once and the watch is
      // stopped right here.
      on_done_ = std::make_unique<std::stop_callback<std::function<void()>>>(ctx_.Done(), [w = w_] { w->Stop(); });
    }
    // This reference keeps the wait alive once Start has returned, until Finish clears it.
    notifier.SetReady([self = shared_from_this()] { self->Kick(); });
  }

 private:
  // From the watch's producer, under its locks: only hands the drain on.
  // The executor may run posts side by side: a drain is posted only when
  // none is posted or running, so one at a time reads the events, in order.
  void Kick() {
    // The kick that raises the count from 0 posts a drain. Later ones just add to the count, and
    // the running drain sees there that it has to pass again.
    if (kicks_.fetch_add(1) != 0) return;
    then_->Post([self = shared_from_this()] { self->Drain(); });
  }

  // Until no kick came during the last pass. Once finished the kicks never
  // drop back to none, so no drain follows.
  void Drain() {
    uint64_t seen = kicks_.load();
    while (true) {
      bool ended = false;
      while (auto ev = w_->ResultChan().TryNext(&ended)) {
        if (auto r = InitializationSeen(*ev)) return Finish(std::move(*r));
      }
      // Looked at after the events have run out, so an answer among the last events wins over the
      // end of the watch.
      if (ended) return Finish(InitializationCut(ctx_, resource_));
      // Takes off the kicks this pass has answered and keeps those that came meanwhile. With 1
      // seen and 2 more during the pass, the count is 3: fetch_sub returns 3, seen becomes 2 and
      // another pass follows. If none come during that one, 2 - 2 = 0 ends the drain, and the next
      // kick posts a new one.
      seen = kicks_.fetch_sub(seen) - seen;
      if (seen == 0) return;
    }
  }

  // Called from Drain, whose posted function still holds this object. Clearing the notifier's
  // reference therefore does not destroy it halfway through.
  void Finish(ObjectResult r) {
    notifier_->SetReady(nullptr);  // and with it the watch's hold on this
    then_.reset();  // the answer is held no longer than needed
    std::unique_ptr<std::stop_callback<std::function<void()>>> on_done;
    {
      base::MutexLock l(mu_);
      // Moved out under the lock but destroyed after it, so mu_ is not held while the destructor
      // waits for a running callback.
      on_done = std::move(on_done_);
    }
    on_done.reset();  // waits for a stop under way, which only posts
    w_->Stop();
    // Comes last, when the watch is stopped and the callbacks are gone, so the receiver of the
    // answer finds nothing of the wait still at work.
    auto done = std::move(done_);
    done(std::move(r));
  }

  const Context ctx_;
  const rest::WatchPtr w_;
  const apierrors::QualifiedResource resource_;
  std::shared_ptr<base::Executor> then_;  // reset once finished
  rest::CreatedFunc done_;
  machinery::watch::Notifier* notifier_ = nullptr;
  std::atomic<uint64_t> kicks_{0};  // not yet answered by a drain's pass
  base::Mutex mu_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_done_ GUARDED_BY(mu_);
};

}  // namespace

void Store::WaitForInitializedAsync(const Context& ctx, const ObjectPtr& obj, std::shared_ptr<base::Executor> then,
                                    rest::CreatedFunc done) const {
  auto m = meta::Accessor(*obj);
  // Objects without metadata count as initialized, since there is nothing to wait for; obj itself
  // is then the answer.
  if (!m.ok() || !HasPendingInitializers(**m)) return done({obj, {}});
  if (Error failed = InitializationFailure(**m)) return done({nullptr, failed});

  auto [key, key_err] = KeyFunc(ctx, (*m)->Name);
  if (key_err) return done({nullptr, key_err});
  storage::SelectionPredicate pred = storage::EverythingPredicate();
  // The object waited for is still uninitialized, so without this the watch could hold back the
  // very events that tell of its progress.
  pred.IncludeUninitialized = true;
  // Watching from the version the create returned covers changes made between the create and this
  // call, so a quick initializer is not missed.
  auto [w, watch_err] = Storage->Watch(ctx, key, (*m)->ResourceVersion, pred);
  if (watch_err) return done({nullptr, watch_err});
  if (auto* notifier = dynamic_cast<machinery::watch::Notifier*>(w.get())) {
    auto wait = std::make_shared<InitializationWait>(ctx, w, QualifiedResource, std::move(then), std::move(done));
    return wait->Start(*notifier);
  }
  // A watch that only a waiting reader can follow: this thread waits on it.
  // The request's end (client gone, deadline) ends the wait too.
  base::WorkerPool::Blocking waiting;
  std::stop_callback on_done(ctx.Done(), [w = w] { w->Stop(); });
  // Declared after on_done and so destroyed before it: each way out of the loop stops the watch.
  // When the request has ended, the callback has called Stop already, so Stop has to bear a second
  // call.
  struct StopOnExit {
    rest::WatchPtr w;
    ~StopOnExit() { w->Stop(); }
  } stop_on_exit{w};
  while (true) {
    std::optional<machinery::watch::Event> ev = w->ResultChan().Take();
    if (!ev) return done(InitializationCut(ctx, QualifiedResource));
    if (auto r = InitializationSeen(*ev)) return done(std::move(*r));
  }
}

// One update on its way through the storage's guaranteed update.
struct Store::PendingUpdate {
  Context ctx;
  std::string name, key;
  std::shared_ptr<const rest::UpdatedObjectInfo> info;
  std::shared_ptr<base::Executor> then;
  rest::UpdatedFunc done;
  // Set when the caller insists on a UID. The same condition guards the update and the deletion it
  // may turn into.
  std::optional<storage::Preconditions> preconditions;
  ObjectPtr out;
  // Set by the latest run of TryUpdate. Updated goes by it to choose the error translation, the
  // hook and the created flag of the answer.
  bool creating = false;
  ObjectPtr creating_obj;
  // Set together with the EmptiedFinalizers signal, and read by Updated when it sees that signal.
  ObjectPtr deleting_obj;

  const storage::Preconditions* pre() const { return preconditions ? &*preconditions : nullptr; }
  void Finish(rest::UpdateResult r) {
    auto d = std::move(done);
    d(std::move(r));
  }
};

rest::UpdateResult Store::Update(const Context& ctx, const std::string& name,
                                 const rest::UpdatedObjectInfo& info) const {
  // The update's steps run here, on the caller's thread. (Named: a
  // registry's own UpdateAsync may come back to this Update.)
  return base::RunWaiting<rest::UpdateResult>([&](auto here, auto done) {
    // Built on an empty owner, this pointer frees nothing: info belongs to the caller. It stays
    // valid because Update does not return before the update has ended.
    Store::UpdateAsync(ctx, name, std::shared_ptr<const rest::UpdatedObjectInfo>(std::shared_ptr<void>(), &info),
                       here, std::move(done));
  });
}

void Store::UpdateAsync(const Context& ctx, const std::string& name, std::shared_ptr<const rest::UpdatedObjectInfo> info,
                        std::shared_ptr<base::Executor> then, rest::UpdatedFunc done) const {
  auto [key, key_err] = KeyFunc(ctx, name);
  if (key_err) return done({nullptr, false, key_err});
  if (!UpdateStrategy) {
    return done({nullptr, false, apierrors::ToError(apierrors::NewMethodNotSupported(QualifiedResource, "update"))});
  }
  auto u = std::make_shared<PendingUpdate>();
  u->ctx = ctx;
  u->name = name;
  u->key = key;
  u->info = std::move(info);
  u->then = then;
  u->done = std::move(done);
  if (auto p = u->info->Preconditions(); p && p->UID) u->preconditions = storage::Preconditions{*p->UID};
  u->out = NewFunc();
  // Holds the record, so the state that TryUpdate leaves in it is there for Updated, whichever
  // thread either of them runs on.
  storage::UpdateFunc try_update = [this, u](ObjectPtr existing, const storage::ResponseMeta& res) {
    return TryUpdate(*u, std::move(existing), res);
  };
  // The true lets a missing object reach TryUpdate as an empty one of version 0 and not as an
  // error. Create on update depends on this.
  Storage->GuaranteedUpdateAsync(ctx, key, u->out, true, u->preconditions, std::move(try_update), nullptr,
                                 std::move(then), [this, u](Error err) { Updated(u, std::move(err)); });
}

// Makes the object to be written from the one now stored. The storage may call it again after
// another writer got in between, so it must decide afresh from existing each time. An error ends
// the update, and an absent TTL means that none is given to the storage.
storage::UpdateResult Store::TryUpdate(PendingUpdate& u, ObjectPtr existing, const storage::ResponseMeta& res) const {
  const Context& ctx = u.ctx;
  const std::string& name = u.name;
  const storage::Versioner& versioner = Storage->Versioner();
  auto [obj, err] = u.info->UpdatedObject(ctx, existing);
  if (err) return {nullptr, std::nullopt, err};
  if (!obj) return {nullptr, std::nullopt, Internal("the update carries no object")};
  auto new_version = versioner.ObjectResourceVersion(*obj);
  if (!new_version.ok()) return {nullptr, std::nullopt, apierrors::ToError(apierrors::NewBadRequest(new_version.status().message()))};
  // Version 0 means that the client named none. If the strategy allows it, such an update replaces
  // whatever version is stored.
  const bool unconditional = *new_version == 0 && UpdateStrategy->AllowUnconditionalUpdate();
  auto old_version = versioner.ObjectResourceVersion(*existing);
  if (!old_version.ok()) return {nullptr, std::nullopt, old_version.status()};

  // A stored object has a version above 0, so 0 means that nothing is stored under the key.
  if (*old_version == 0) {
    if (!UpdateStrategy->AllowCreateOnUpdate()) {
      return {nullptr, std::nullopt, apierrors::ToError(apierrors::NewNotFound(QualifiedResource, name))};
    }
    // Noted before the steps that can fail, so that Updated reports their errors as those of a
    // create.
    u.creating = true;
    u.creating_obj = obj;
    if (!CreateStrategy) return {nullptr, std::nullopt, Internal("create on update without a create strategy")};
    if (Error cerr = rest::BeforeCreate(*CreateStrategy, ctx, *obj)) return {nullptr, std::nullopt, cerr};
    auto [ttl, ttl_err] = CalculateTTL(*obj, 0, false);
    if (ttl_err) return {nullptr, std::nullopt, ttl_err};
    return {obj, ttl, {}};
  }

  // An earlier run may have found nothing and set these, while this one has found an object. Left
  // as they were, the answer would speak of a create.
  u.creating = false;
  u.creating_obj = nullptr;
  if (unconditional) {
    // Gives the object the version just read, so that it goes on as an update of the current
    // state.
    if (auto s = versioner.UpdateObject(*obj, res.ResourceVersion); !s.ok()) return {nullptr, std::nullopt, s};
  } else {
    // Reached with 0 when the strategy insists on a version. Without this test the client would be
    // told of a conflict, although it named no version at all.
    if (*new_version == 0) {
      field::ErrorList errs{field::Invalid(field::NewPath("metadata", "resourceVersion"), int64_t{0},
                                           "must be specified for an update")};
      return {nullptr, std::nullopt,
              apierrors::ToError(apierrors::NewInvalid({QualifiedResource.group, QualifiedResource.resource}, name, errs))};
    }
    // If the client read version 5 and another write has since made it 7, then 5 != 7 and the
    // update is refused, as it would undo a change the client has not seen.
    if (*new_version != *old_version) {
      return {nullptr, std::nullopt,
              apierrors::ToError(apierrors::NewConflict(
                  QualifiedResource, name,
                  base::Aborted("the object has been modified; please apply your changes to the latest version "
                                "and try again")))};
    }
  }
  // Comes after the version tests, so a client with an old copy hears of the conflict before it
  // hears of faults in its object.
  if (Error uerr = rest::BeforeUpdate(*UpdateStrategy, ctx, *obj, *existing)) return {nullptr, std::nullopt, uerr};

  auto nm = meta::Accessor(*obj);
  auto om = meta::Accessor(*existing);
  if (!nm.ok() || !om.ok()) {
    // Logged and not returned: without metadata there are no finalizers to look at, and the update
    // goes on as an ordinary write.
    machinery::util::runtime::HandleError(!nm.ok() ? nm.status() : om.status());
  } else if ((*nm)->Finalizers.empty() && (*om)->DeletionGracePeriodSeconds &&
             *(*om)->DeletionGracePeriodSeconds == 0) {
    // A grace period of 0 with no finalizers left means that nothing holds the object back any
    // more. The signal is returned as an error so that the storage does not write, and Updated
    // deletes the object. With a grace period of 30 the update would be written as usual.
    u.deleting_obj = obj;
    return {nullptr, std::nullopt, EmptiedFinalizers()};
  }
  auto [ttl, ttl_err] = CalculateTTL(*obj, res.TTL, true);
  if (ttl_err) return {nullptr, std::nullopt, ttl_err};
  // With a TTL function the TTL is always given: a backend that does not
  // report the time left would otherwise drop the object's expiry.
  if (TTLFunc || static_cast<int64_t>(ttl) != res.TTL) return {obj, ttl, {}};
  // Reached without a TTLFunc when the time left is unchanged: a TTL of 40 stays 40 and is not
  // given again. A reported -1 has become 1, differs, and is given above.
  return {obj, std::nullopt, {}};
}

void Store::Updated(const std::shared_ptr<PendingUpdate>& u, Error err) const {
  // A deletion that grew out of an update is answered as an update that created nothing, with the
  // delete's object and error.
  auto deleted = [u](rest::DeleteResult d) { u->Finish({d.object, false, d.err}); };
  if (err) {
    // Comes before the translation of errors, because this one is a signal from TryUpdate and not
    // a failure of the storage.
    if (IsEmptiedFinalizers(err)) {
      return DeleteWithoutFinalizers(u->ctx, u->name, u->key, u->deleting_obj, u->preconditions, u->then,
                                     std::move(deleted));
    }
    if (u->creating) {
      err = InterpretCreateError(err, QualifiedResource, u->name);
      if (CreateStrategy && u->creating_obj) err = rest::CheckGeneratedNameError(*CreateStrategy, err, *u->creating_obj);
    } else {
      err = InterpretUpdateError(err, QualifiedResource, u->name);
    }
    return u->Finish({nullptr, false, err});
  }
  // This update recorded that an initializer failed, so the object just written is removed again,
  // without the update hooks, and the delete's result is the answer. A create that waits on the
  // object learns of the failure from the deletion event.
  if (auto m = meta::Accessor(*u->out); m.ok() && InitializationFailure(**m)) {
    return DeleteWithoutFinalizers(u->ctx, u->name, u->key, u->out, u->preconditions, u->then, std::move(deleted));
  }
  // Either this hook or AfterUpdate can run, depending on what the last run of TryUpdate found. As
  // in a create, the write stands even if the hook fails.
  if (u->creating && AfterCreate) {
    if (Error aerr = AfterCreate(*u->out)) return u->Finish({nullptr, false, aerr});
  }
  if (!u->creating && AfterUpdate) {
    if (Error aerr = AfterUpdate(*u->out)) return u->Finish({nullptr, false, aerr});
  }
  auto [decorated, derr] = Decorate(u->out);
  if (derr) return u->Finish({nullptr, false, derr});
  u->Finish({decorated, u->creating, {}});
}

std::pair<rest::WatchPtr, Error> Store::Watch(const Context& ctx,
                                              const metainternalversion::ListOptions* options) const {
  return WatchPredicate(ctx, OptionsPredicate(options), options ? options->ResourceVersion : "");
}

// Follows ListPredicate in its choice: one pinned name watches that key, and the collection is
// watched otherwise, also when no key can be made. A list and the watch that follows it thus look
// at the same objects.
std::pair<rest::WatchPtr, Error> Store::WatchPredicate(const Context& ctx, storage::SelectionPredicate pred,
                                                       const std::string& resource_version) const {
  rest::WatchPtr w;
  Error err;
  auto [name, single] = pred.MatchesSingle();
  // The error in the second branch is a filler for the pair and is not reported; without a single
  // name the code goes to WatchList.
  auto [key, key_err] = single ? KeyFunc(ctx, name) : std::pair<std::string, Error>{"", Error(base::Internal("none"))};
  if (single && !key_err) {
    std::tie(w, err) = Storage->Watch(ctx, key, resource_version, pred);
  } else {
    std::tie(w, err) = Storage->WatchList(ctx, KeyRootFunc(ctx), resource_version, pred);
  }
  if (err) return {nullptr, InterpretWatchError(err)};
  // Events are decorated on their way out, so a watcher sees objects in the form that Get returns.
  if (Decorator) return {NewDecoratedWatcher(std::move(w), Decorator), {}};
  return {w, {}};
}

// Strips what the server set on the object, so that the result can serve to create it anew. Get
// has filled a new object for this call, and the changes are made in place on it; nothing is
// written to the storage.
ObjectResult Store::Export(const Context& ctx, const std::string& name, const metav1::ExportOptions& options) const {
  auto [obj, err] = Get(ctx, name, metav1::GetOptions{});
  if (err) return {nullptr, err};
  if (auto m = meta::Accessor(*obj); m.ok()) {
    metav1::ObjectMeta& om = **m;
    om.UID.clear();
    // An exact export keeps the namespace and the name; otherwise the object is freed from its
    // namespace so that it can be created in another.
    if (!options.Exact) om.Namespace.clear();
    om.CreationTimestamp = metav1::Time();
    om.DeletionTimestamp.reset();
    om.ResourceVersion.clear();
    om.SelfLink.clear();
    // A name that came from generateName is dropped, so the next create makes a new one. With
    // generateName "web-" and name "web-x7", just "web-" is left. A name without a generateName
    // stays, since nothing could replace it.
    if (!options.Exact && !om.GenerateName.empty()) om.Name.clear();
  } else {
    // Not an error: an object without metadata has nothing to strip and still goes through the
    // strategy below.
    UNICORV_V(4)("Object of type {} does not have ObjectMeta: {}", obj->TypeName(), m.status().message());
  }
  // An ExportStrategy takes the place of PrepareForCreate and can refuse the export. With neither
  // strategy the stripped object is returned as it is.
  if (ExportStrategy) {
    if (Error eerr = ExportStrategy->Export(ctx, *obj, options.Exact)) return {nullptr, eerr};
  } else if (CreateStrategy) {
    CreateStrategy->PrepareForCreate(ctx, *obj);
  }
  return {obj, {}};
}

std::pair<rest::metav1alpha1::Table, Error> Store::ConvertToTable(const Context& ctx, const ObjectPtr& object,
                                                                  const ObjectPtr& table_options) const {
  // The store's own convertor wins; the default one is made for the one call and needs nothing but
  // the resource.
  if (TableConvertor) return TableConvertor->ConvertToTable(ctx, object, table_options);
  return rest::DefaultTableConvertor(QualifiedResource).ConvertToTable(ctx, object, table_options);
}

}  // namespace unicorv::server::registry::generic::registry
