/*
 * Answers list and get calls from the objects an indexer already holds. Both listing paths end in
 * one walk, which filters by an optional namespace and a label selector and hands each match to a
 * callback; the listers collect those matches in a vector. A get builds a store key, looks it up
 * and turns a miss into a NotFound error.
 */
#include "client/tools/cache/listers.h"

#include "base/log.h"
#include "machinery/api/errors/errors.h"
#include "machinery/api/meta/accessor.h"

namespace unicorv::client::tools::cache {

namespace {

namespace meta = machinery::api::meta;

// The object's metadata; the cache never changes what it hands out, and
// neither does this read.
base::Result<const machinery::apis::meta::v1::ObjectMeta*> MetaOf(const ObjectRef& obj) {
  // The accessor wants a mutable object, hence the cast; returning a pointer to const keeps the
  // walk below read-only.
  UNICORV_ASSIGN_OR_RETURN(auto* m, meta::Accessor(const_cast<runtime::Object&>(*obj)));
  return m;
}

// The accessor's own refusal, for an item that holds no object at all.
base::Status NotAnObject() {
  // Asking about an empty object yields the accessor's own error, so both kinds of bad item report
  // the same text.
  runtime::Object none;
  return meta::Accessor(none).status();
}

// A null `ns` means no namespace check. Metadata is read before either filter, so a bad item ends
// the walk even if it would not have matched.
base::Status Visit(const std::vector<Item>& items, const std::string* ns,
                   const machinery::labels::Selector& selector, const AppendFunc& append) {
  for (const Item& it : items) {
    const ObjectRef* ref = it.object_ref();
    // A stored key or tombstone has no metadata either: the walk stops
    // there, as at any other object the accessor refuses.
    if (ref == nullptr || !*ref) return NotAnObject();
    UNICORV_ASSIGN_OR_RETURN(auto* m, MetaOf(*ref));
    if (ns != nullptr && m->Namespace != *ns) continue;
    if (selector.Matches(m->Labels)) append(*ref);
  }
  return base::OkStatus();
}

std::pair<ObjectRef, Error> Found(const base::Result<std::pair<Item, bool>>& got,
                                  const machinery::runtime::schema::GroupResource& resource, const std::string& name) {
  // A failed lookup keeps its own status. Only a clean miss, or an entry that is a bare key or
  // tombstone, becomes NotFound.
  if (!got.ok()) return {nullptr, Error(got.status())};
  if (!got->second || got->first.object_ref() == nullptr) return {nullptr, NotFoundError(resource, name)};
  return {*got->first.object_ref(), Error()};
}

}  // namespace

Error NotFoundError(const machinery::runtime::schema::GroupResource& resource, const std::string& name) {
  return machinery::api::errors::ToError(machinery::api::errors::NewNotFound({resource.Group, resource.Resource}, name));
}

base::Status ListAll(const Store& store, const machinery::labels::Selector& selector, const AppendFunc& append) {
  return Visit(store.List(), nullptr, selector, append);
}

base::Status ListAllByNamespace(const Indexer& indexer, const std::string& ns,
                                const machinery::labels::Selector& selector, const AppendFunc& append) {
  if (ns.empty()) return ListAll(indexer, selector, append);
  auto items = indexer.ByIndex(kNamespaceIndex, ns);
  if (!items.ok()) {
    base::LogWarning("can not retrieve list of objects using index : {}", items.status().message());
    // List returns items of every namespace, so `ns` has to be passed on for the walk to filter
    // by.
    return Visit(indexer.List(), &ns, selector, append);
  }
  // The index has already narrowed the items to `ns`, so null skips a second check.
  return Visit(*items, nullptr, selector, append);
}

std::pair<std::vector<ObjectRef>, Error> GenericLister::List(const machinery::labels::Selector& selector) const {
  std::vector<ObjectRef> out;
  base::Status s = ListAll(*indexer_, selector, [&](const ObjectRef& o) { out.push_back(o); });
  return {std::move(out), Error(s)};
}

std::pair<ObjectRef, Error> GenericLister::Get(const std::string& name) const {
  // The name is the whole store key: "top" finds a cluster-scoped object, and "ns/a" would find a
  // namespaced one.
  return Found(indexer_->GetByKey(name), resource_, name);
}

std::pair<std::vector<ObjectRef>, Error> GenericNamespaceLister::List(
    const machinery::labels::Selector& selector) const {
  std::vector<ObjectRef> out;
  base::Status s = ListAllByNamespace(*indexer_, ns_, selector, [&](const ObjectRef& o) { out.push_back(o); });
  return {std::move(out), Error(s)};
}

std::pair<ObjectRef, Error> GenericNamespaceLister::Get(const std::string& name) const {
  // For `ns_` "ns" and name "a" the key is "ns/a", while a NotFound error still names just "a".
  return Found(indexer_->GetByKey(ns_ + "/" + name), resource_, name);
}

}  // namespace unicorv::client::tools::cache
