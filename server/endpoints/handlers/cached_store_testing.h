// A registry store over a watch cache over a storage in memory, and pods
// to fill it: for tests that compare answers written from the cache's kept
// bytes with the usual path's.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "machinery/api/meta/accessor.h"
#include "server/apis/audit/types.h"
#include "server/endpoints/handlers/handlers.h"
#include "server/endpoints/testing/pods.h"
#include "server/registry/generic/registry/store.h"
#include "server/registry/generic/testing/memory_storage.h"
#include "server/storage/cacher/cacher.h"
#include "server/storage/cacher/test_pods.h"

namespace unicorv::server::endpoints::handlers::cachedtest {

namespace http = base::http;
namespace api = pkg::api;
namespace cacher = storage::cacher;
namespace meta = machinery::api::meta;
namespace reflect = machinery::reflect;
using registry::generic::registry::Store;

// Describes one kind to Env, which builds both the cache and the store from it. `type` and both
// makers must belong to the same kind.
struct KindSpec {
  std::string prefix;  // storage key root and resource
  // Whether keys carry the namespace: pods/default/foo if so, nodes/n1 if not.
  bool namespaced = true;
  const reflect::TypeInfo* type = nullptr;
  std::function<ObjectPtr()> new_obj, new_list;
  storage::AttrFunc attrs;  // null: labels, name and namespace
};

// Lets objects be selected by labels, name and namespace only. An object without metadata gives an
// error instead of empty attributes.
inline base::Result<storage::Attrs> MetaAttrs(runtime::Object& obj) {
  auto m = meta::Accessor(obj);
  if (!m.ok()) return m.status();
  storage::Attrs a;
  a.Labels = (*m)->Labels;
  a.Fields = {{"metadata.name", (*m)->Name}, {"metadata.namespace", (*m)->Namespace}};
  return a;
}

// A store over a watch cache over a storage in memory (or `storage`).
class Env {
 public:
  explicit Env(const KindSpec& k, std::shared_ptr<storage::Interface> storage = nullptr) : kind_(k) {
    // The cache and the store's predicate below get the same function, so both judge a selector by
    // the same attributes.
    storage::AttrFunc attrs = k.attrs ? k.attrs : MetaAttrs;
    const std::string prefix = k.prefix;
    const bool namespaced = k.namespaced;
    cacher::CacherConfig c;
    c.CacheCapacity = 100;
    // raw_ is set only here; with a storage handed in it stays null.
    if (!storage) {
      raw_ = std::make_shared<registry::generic::testing::MemoryStorage>();
      storage = raw_;
    }
    c.Storage = storage;
    c.Type = k.type;
    c.ResourcePrefix = prefix;
    c.KeyFunc = [prefix, namespaced](const runtime::Object& obj) -> base::Result<std::string> {
      // The accessor wants a mutable object; the cast only serves to read the name and namespace.
      auto m = meta::Accessor(const_cast<runtime::Object&>(obj));
      if (!m.ok()) return m.status();
      return namespaced ? prefix + "/" + (*m)->Namespace + "/" + (*m)->Name : prefix + "/" + (*m)->Name;
    };
    c.GetAttrsFunc = attrs;
    c.NewListFunc = k.new_list;
    auto made = cacher::NewCacherFromConfig(c);
    EXPECT_TRUE(made.ok()) << made.status().ToString();
    cacher_ = std::shared_ptr<cacher::Cacher>(std::move(*made));
    key_ = c.KeyFunc;

    auto s = std::make_shared<Store>();
    s->NewFunc = k.new_obj;
    s->NewListFunc = k.new_list;
    s->QualifiedResource = {"", prefix};
    // The store's keys must match those the cache's KeyFunc makes, or it would not find the
    // objects Put has written under them.
    s->KeyRootFunc = [prefix, namespaced](const request::Context& ctx) {
      return namespaced ? registry::generic::registry::NamespaceKeyRootFunc(ctx, prefix) : prefix;
    };
    s->KeyFunc = [prefix, namespaced](const request::Context& ctx, const std::string& name) {
      return namespaced ? registry::generic::registry::NamespaceKeyFunc(ctx, prefix, name)
                        : registry::generic::registry::NoNamespaceKeyFunc(ctx, prefix, name);
    };
    s->PredicateFunc = [attrs](const machinery::labels::Selector& l, const machinery::fields::Selector& f) {
      storage::SelectionPredicate p;
      p.Label = l;
      p.Field = f;
      p.GetAttrs = attrs;
      return p;
    };
    // The store reads and writes through the cache, not through the storage below it.
    s->Storage = cacher_;
    store_ = s;
  }
  ~Env() {
    // The store shares the cacher, so a store still held elsewhere would keep it running. Stopping
    // it here does not wait for the last reference.
    if (cacher_) cacher_->Stop();
  }

  // Writes through the cache's storage and waits until the cache has it.
  void Put(ObjectPtr obj, bool update = false) {
    // The object must have metadata, as its key is taken without a check.
    const std::string key = *key_(*obj);
    auto out = kind_.new_obj();
    storage::Error err;
    if (update) {
      // Replaces the stored object whole, ignoring its present state. Each run of the function
      // hands over a new copy, so `obj` itself is not given away.
      err = cacher_->GuaranteedUpdate({}, key, out, false, nullptr, storage::SimpleUpdate([obj](ObjectPtr) {
                                        return std::pair{std::make_shared<runtime::Object>(*obj), storage::Error()};
                                      }),
                                      nullptr);
    } else {
      err = cacher_->Create({}, key, obj, out, 0);
    }
    // A failed ASSERT ends only this method; the calling test goes on unless it checks for the
    // failure.
    ASSERT_FALSE(err) << err.Text();
    // `out` carries the version of the write just made. Waiting for exactly that version keeps a
    // following read from being answered from an older cache.
    auto rv = cacher::ObjectVersion(*out);
    ASSERT_TRUE(rv.ok());
    ASSERT_TRUE(cacher_->watch_cache().WaitFreshFor(*rv, std::chrono::seconds(30), {}))
        << "the watch cache did not reach version " << *rv << " within 30 s";
  }

  // Forms kept by the cached objects, all together.
  size_t KeptForms() {
    auto [list, err] = cacher_->watch_cache().WaitUntilFreshAndList(0, {});
    size_t n = 0;
    // An object with no Encodings counts as none: two objects with two forms each and one without
    // give 4.
    for (const auto& item : list.Items) n += item.Encodings ? item.Encodings->size() : 0;
    return n;
  }

  // Removes the object through the cache's storage and waits until the
  // cache has seen it go.
  void Remove(const std::string& key) {
    // The key is the full storage key, such as pods/default/foo, and not just the name. As in Put,
    // the version in `out` is what the cache is waited for.
    auto out = kind_.new_obj();
    auto err = cacher_->Delete({}, key, out, nullptr);
    ASSERT_FALSE(err) << err.Text();
    auto rv = cacher::ObjectVersion(*out);
    ASSERT_TRUE(rv.ok());
    ASSERT_TRUE(cacher_->watch_cache().WaitFreshFor(*rv, std::chrono::seconds(30), {}))
        << "the watch cache did not reach version " << *rv << " within 30 s";
  }
  // The storage under the cache: writes here reach the cache later.
  registry::generic::testing::MemoryStorage& raw() { return *raw_; }

  std::shared_ptr<Store> store() const { return store_; }
  cacher::Cacher& cache() { return *cacher_; }

 private:
  KindSpec kind_;
  // Null when the constructor was given a storage, so raw() is only for an Env that made its own.
  std::shared_ptr<registry::generic::testing::MemoryStorage> raw_;
  std::shared_ptr<cacher::Cacher> cacher_;
  cacher::KeyFunc key_;
  std::shared_ptr<Store> store_;
};

// The usual path: a lister that cannot hand out its items shared.
class WholeLister final : public registry::rest::Lister {
 public:
  // Wraps the very store under test and offers only the plain Lister methods. Both paths thus read
  // the same cache, and a difference in the answers comes from how they were written.
  explicit WholeLister(std::shared_ptr<const Store> s) : s_(std::move(s)) {}
  ObjectPtr New() const override { return s_->New(); }
  ObjectPtr NewList() const override { return s_->NewList(); }
  ObjectResult List(const request::Context& ctx, const registry::rest::metainternalversion::ListOptions* o) const override {
    return s_->List(ctx, o);
  }

 private:
  std::shared_ptr<const Store> s_;
};

inline http::ResponseRecorder Serve(const http::Handler& h, const testing::Req& r) {
  http::ServerRequest req = testing::MakeRequest(r);
  http::ResponseRecorder w;
  h(req, w);
  return w;
}

inline constexpr char kProtobuf[] = "application/vnd.corvane.protobuf";

inline KindSpec Pods() {
  // Gives its own attribute function, so pods are not limited to the fields of MetaAttrs.
  return {.prefix = "pods",
          .type = reflect::TypeOf<api::Pod>(),
          .new_obj = [] { return runtime::MakeObject(api::Pod{}); },
          .new_list = [] { return runtime::MakeObject(api::PodList{}); },
          .attrs = cacher::testing::PodAttrs};
}

inline ObjectPtr Pod(const std::string& ns, const std::string& name, const std::string& node,
              std::map<std::string, std::string> labels = {}) {
  api::Pod p = cacher::testing::MakePod(ns, name, 0, node, std::move(labels));
  api::Container c;
  c.Name = "app";
  c.Image = "busybox";
  // Quotes, a backslash and a non-ASCII letter, so that compared answers also cover how strings
  // are escaped. The JSON text in the annotation below does the same.
  c.Command = {"sh", "-c", "echo \"quoted\" \\ and \u00e9"};
  p.Spec.Containers.push_back(c);
  p.Spec.ServiceAccountName = "builder";  // v1 also writes it under its old name
  p.ObjectMeta.Annotations = {{"note", "{\"json\":[1,2]}"}};
  return runtime::MakeObject(std::move(p));
}

// The pods' scope with an audit of every request's response body into
// `event`, which must see the answer's object itself.
inline RequestScope AuditedPodScope(const std::shared_ptr<apis::audit::Event>& event) {
  RequestScope scope = testing::PodScope();
  event->Level = std::string(apis::audit::kLevelRequestResponse);
  // The pod scope's function is captured before it is replaced, and the new one calls it. All
  // requests on this scope share the one event.
  scope.GetContext = [inner = scope.GetContext, event](const http::ServerRequest& req) {
    return request::WithAuditEvent(inner(req), event);
  };
  return scope;
}

// Cluster-scoped nodes: their scope and kind.
inline RequestScope NodeScope() {
  RequestScope scope = testing::PodScope();
  // The copied scope still has the pods' namer, so it gets a new one here instead of having that
  // one changed. It takes over GetContext, so both find a request's context in the same way.
  auto namer = std::make_shared<ContextBasedNaming>();
  namer->GetContext = scope.GetContext;
  namer->ClusterScoped = true;
  namer->SelfLinkPathPrefix = "/api/v1/nodes/";
  scope.Namer = namer;
  scope.Resource = {"", "v1", "nodes"};
  scope.Kind = {"", "v1", "Node"};
  return scope;
}

// Leaves attrs unset, so Env falls back on MetaAttrs.
inline KindSpec Nodes() {
  return {.prefix = "nodes",
          .namespaced = false,
          .type = reflect::TypeOf<api::Node>(),
          .new_obj = [] { return runtime::MakeObject(api::Node{}); },
          .new_list = [] { return runtime::MakeObject(api::NodeList{}); }};
}

}  // namespace unicorv::server::endpoints::handlers::cachedtest
