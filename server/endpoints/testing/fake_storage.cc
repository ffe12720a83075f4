/*
 * Serves REST calls from a map guarded by mu_ and keeps a trail for the test to inspect: the calls
 * in order, the last options and the last watch. The hooks and the caller's update logic run with
 * mu_ released, so they may call back into the storage; an update therefore compares versions
 * under the lock before it stores. One condition variable, stored_, serves both the wait for an
 * object and the wait for a watch, each testing its own condition.
 */
#include "server/endpoints/testing/fake_storage.h"

#include <tuple>

#include "machinery/api/meta/accessor.h"

namespace unicorv::server::endpoints::testing {

namespace apierrors = machinery::api::errors;
namespace meta = machinery::api::meta;

// Sets the flag and wakes the waiters under mu_, then closes the queue with mu_ let go, so the two
// locks are not nested.
void FakeWatch::Stop() {
  {
    base::MutexLock l(mu_);
    stopped_ = true;
    cv_.NotifyAll();
  }
  q_.Close();
}

// Returns at once if Stop came earlier, since the condition is the flag and not the wake-up; false
// means the time ran out.
bool FakeWatch::WaitStopped(std::chrono::milliseconds d) const {
  base::MutexLock l(mu_);
  return cv_.WaitFor(l, d, [&]() REQUIRES(mu_) { return stopped_; });
}

bool FakeWatch::stopped() const {
  base::MutexLock l(mu_);
  return stopped_;
}

FakeStorage::FakeStorage(apierrors::QualifiedResource resource, std::function<ObjectPtr()> make,
                         std::function<ObjectPtr()> make_list)
    : resource_(std::move(resource)), make_(std::move(make)), make_list_(std::move(make_list)) {}

namespace {
// An empty namespace still gives a distinct key: ("default", "a") becomes "default/a" and ("",
// "a") becomes "/a".
std::string Key(std::string_view ns, std::string_view name) { return std::string(ns) + "/" + std::string(name); }
// Makes a new Object, so that a caller assigning to its result does not replace the stored one;
// null stays null.
ObjectPtr Copy(const ObjectPtr& o) { return o ? std::make_shared<machinery::runtime::Object>(*o) : nullptr; }
}  // namespace

Error FakeStorage::NotFound(const std::string& name) const {
  return apierrors::ToError(apierrors::NewNotFound(resource_, name));
}

// Takes mu_ itself, so the operations call it before they lock.
void FakeStorage::Record(std::string call) const {
  base::MutexLock l(mu_);
  calls_.push_back(std::move(call));
}

ObjectResult FakeStorage::Get(const Context& ctx, const std::string& name, const metav1::GetOptions&) const {
  std::string ns(endpoints::request::NamespaceValue(ctx));
  Record("get " + Key(ns, name));
  base::MutexLock l(mu_);
  auto it = objects_.find(Key(ns, name));
  if (it == objects_.end()) return {nullptr, NotFound(name)};
  return {Copy(it->second), Error()};
}

// An empty namespace in the context lists across all namespaces. Of the options, just an exact
// match on metadata.name narrows the result; the whole set is kept for last_list_options. Items
// come in key order, as the map is sorted.
ObjectResult FakeStorage::List(const Context& ctx, const metainternalversion::ListOptions* options) const {
  std::string ns(endpoints::request::NamespaceValue(ctx));
  Record("list " + ns);
  std::optional<std::string> only;
  std::vector<ObjectPtr> items;
  {
    base::MutexLock l(mu_);
    if (options) {
      last_list_options_ = *options;
      if (options->FieldSelector) only = options->FieldSelector->RequiresExactMatch("metadata.name");
    }
    for (const auto& [k, v] : objects_) {
      auto m = meta::Accessor(*v);
      if (!ns.empty() && (*m)->Namespace != ns) continue;
      if (only && (*m)->Name != *only) continue;
      items.push_back(Copy(v));
    }
  }
  ObjectPtr list = make_list_();
  if (base::Status st = meta::SetList(*list, items); !st.ok()) return {nullptr, Error(st)};
  return {list, Error()};
}

ObjectResult FakeStorage::Create(const Context& ctx, const ObjectPtr& object, bool include_uninitialized) const {
  // Runs before mu_ is taken, so a hook that blocks here holds up this write but not other calls.
  if (before_write) before_write(ctx);
  ObjectPtr obj = Copy(object);
  auto m = meta::Accessor(*obj);
  if (!m.ok()) return {nullptr, Error(m.status())};
  std::string ns(endpoints::request::NamespaceValue(ctx));
  // The context's namespace fills a blank one and does not override a namespace set in the object.
  // This comes before Record, so the trail shows the namespace in effect.
  if ((*m)->Namespace.empty()) (*m)->Namespace = ns;
  Record("create " + Key((*m)->Namespace, (*m)->Name));
  base::MutexLock l(mu_);
  last_include_uninitialized_ = include_uninitialized;
  std::string key = Key((*m)->Namespace, (*m)->Name);
  // Checked before the counters move, so a refused create uses up neither a UID nor a resource
  // version.
  if (objects_.contains(key)) return {nullptr, apierrors::ToError(apierrors::NewAlreadyExists(resource_, (*m)->Name))};
  (*m)->UID = "uid-" + std::to_string(++uid_);
  (*m)->ResourceVersion = std::to_string(++rv_);
  objects_[key] = obj;
  stored_.NotifyAll();
  return {Copy(obj), Error()};
}

// Works in two locked steps with the computation between them. For example, an object stored at
// version "1" is read, after_read puts it again and it becomes "2"; if the new object still
// carries "1", it is refused as a conflict. A new object with an empty version skips that check
// and overwrites.
rest::UpdateResult FakeStorage::Update(const Context& ctx, const std::string& name,
                                       const rest::UpdatedObjectInfo& info) const {
  if (before_write) before_write(ctx);
  std::string ns(endpoints::request::NamespaceValue(ctx));
  Record("update " + Key(ns, name));
  ObjectPtr old;
  {
    base::MutexLock l(mu_);
    auto it = objects_.find(Key(ns, name));
    if (it != objects_.end()) old = Copy(it->second);
  }
  if (!old && !create_on_update) return {nullptr, false, NotFound(name)};
  // With create_on_update set and nothing stored, old is null here, and the update info has to
  // build the object from nothing.
  auto [obj, err] = info.UpdatedObject(ctx, old);
  if (err && retry_failed_updates) std::tie(obj, err) = info.UpdatedObject(ctx, old);
  if (err) return {nullptr, false, err};
  if (after_read) after_read();
  auto m = meta::Accessor(*obj);
  if (!m.ok()) return {nullptr, false, Error(m.status())};
  base::MutexLock l(mu_);
  // Looked up afresh, because mu_ was free meanwhile and the earlier result may be out of date.
  // This lookup also decides whether the result counts as created.
  auto it = objects_.find(Key(ns, name));
  if (it != objects_.end()) {
    auto stored = meta::Accessor(*it->second);
    if (!(*m)->ResourceVersion.empty() && (*m)->ResourceVersion != (*stored)->ResourceVersion) {
      return {nullptr, false,
              apierrors::ToError(apierrors::NewConflict(
                  resource_, name, Error(base::Aborted("the object has been modified; please apply your changes "
                                                       "to the latest version and try again"))))};
    }
    (*m)->UID = (*stored)->UID;
  } else {
    (*m)->UID = "uid-" + std::to_string(++uid_);
  }
  if ((*m)->Namespace.empty()) (*m)->Namespace = ns;
  (*m)->ResourceVersion = std::to_string(++rv_);
  bool created = it == objects_.end();
  objects_[Key(ns, name)] = obj;
  return {Copy(obj), created, Error()};
}

// With delete_gracefully the object stays in the map and the answer is a copy marked as not
// deleted yet; otherwise it is removed at once.
rest::DeleteResult FakeStorage::Delete(const Context& ctx, const std::string& name,
                                       const metav1::DeleteOptions* options) const {
  if (before_write) before_write(ctx);
  std::string ns(endpoints::request::NamespaceValue(ctx));
  Record("delete " + Key(ns, name));
  base::MutexLock l(mu_);
  if (options) last_delete_options_ = *options;
  auto it = objects_.find(Key(ns, name));
  if (it == objects_.end()) return {nullptr, false, NotFound(name)};
  ObjectPtr obj = it->second;
  if (delete_gracefully) return {Copy(obj), false, Error()};
  objects_.erase(it);
  // No copy is needed: the map has given up its pointer to this object.
  return {obj, true, Error()};
}

// The namespace alone selects what is removed, an empty one meaning everything; the list options
// are merely recorded. The removed objects come back as a list.
ObjectResult FakeStorage::DeleteCollection(const Context& ctx, const metav1::DeleteOptions* options,
                                           const metainternalversion::ListOptions* list_options) const {
  std::string ns(endpoints::request::NamespaceValue(ctx));
  Record("deletecollection " + ns);
  std::vector<ObjectPtr> items;
  {
    base::MutexLock l(mu_);
    if (options) last_delete_options_ = *options;
    if (list_options) last_list_options_ = *list_options;
    for (auto it = objects_.begin(); it != objects_.end();) {
      auto m = meta::Accessor(*it->second);
      if (ns.empty() || (*m)->Namespace == ns) {
        items.push_back(it->second);
        // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
        it = objects_.erase(it);
      } else {
        ++it;
      }
    }
  }
  ObjectPtr list = make_list_();
  if (base::Status st = meta::SetList(*list, items); !st.ok()) return {nullptr, Error(st)};
  return {list, Error()};
}

std::pair<rest::WatchPtr, Error> FakeStorage::Watch(const Context& ctx,
                                                    const metainternalversion::ListOptions* options) const {
  Record("watch " + std::string(endpoints::request::NamespaceValue(ctx)));
  auto w = std::make_shared<FakeWatch>();
  // The events are queued before the watch is published in last_watch_, so a test woken by
  // WaitWatch gets a watch that was already fed.
  for (const auto& ev : watch_events) (void)w->ResultChan().TryPut(ev);
  if (end_watches) w->ResultChan().Close();
  base::MutexLock l(mu_);
  if (options) last_list_options_ = *options;
  last_watch_ = w;
  stored_.NotifyAll();
  return {w, Error()};
}

// Keeps the caller's pointer instead of a copy and writes the namespace and version into that
// object. A UID already set is kept, an object under the same key is replaced, and the call is not
// recorded.
void FakeStorage::Put(const std::string& ns, ObjectPtr obj) {
  auto m = meta::Accessor(*obj);
  base::MutexLock l(mu_);
  (*m)->Namespace = ns;
  if ((*m)->UID.empty()) (*m)->UID = "uid-" + std::to_string(++uid_);
  (*m)->ResourceVersion = std::to_string(++rv_);
  objects_[Key(ns, (*m)->Name)] = obj;
}

bool FakeStorage::WaitStored(const std::string& ns, const std::string& name, std::chrono::milliseconds d) const {
  base::MutexLock l(mu_);
  return stored_.WaitFor(l, d, [&]() REQUIRES(mu_) { return objects_.contains(Key(ns, name)); });
}

ObjectPtr FakeStorage::Stored(const std::string& ns, const std::string& name) const {
  base::MutexLock l(mu_);
  auto it = objects_.find(Key(ns, name));
  return it == objects_.end() ? nullptr : Copy(it->second);
}

std::vector<std::string> FakeStorage::Calls() const {
  base::MutexLock l(mu_);
  return calls_;
}
// Returns immediately if a watch was opened at any earlier time, so it does not by itself wait for
// a further one.
std::shared_ptr<FakeWatch> FakeStorage::WaitWatch(std::chrono::milliseconds d) const {
  base::MutexLock l(mu_);
  (void)stored_.WaitFor(l, d, [&]() REQUIRES(mu_) { return last_watch_ != nullptr; });
  return last_watch_;
}

std::shared_ptr<FakeWatch> FakeStorage::last_watch() const {
  base::MutexLock l(mu_);
  return last_watch_;
}
metainternalversion::ListOptions FakeStorage::last_list_options() const {
  base::MutexLock l(mu_);
  return last_list_options_;
}
metav1::DeleteOptions FakeStorage::last_delete_options() const {
  base::MutexLock l(mu_);
  return last_delete_options_;
}
bool FakeStorage::last_include_uninitialized() const {
  base::MutexLock l(mu_);
  return last_include_uninitialized_;
}

}  // namespace unicorv::server::endpoints::testing
