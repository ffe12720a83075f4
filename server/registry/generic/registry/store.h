// Store: the generic REST storage of one resource. A registry fills the
// public members (functions and strategies), completes the store once with
// CompleteWithOptions, and from then on the store serves every verb: keys
// are made from the request, the strategies' hooks run around each write,
// and storage errors reach the client as API status errors.
//
//   Store s;
//   s.NewFunc = [] { return runtime::MakeObject(Widget{}); };
//   s.NewListFunc = [] { return runtime::MakeObject(WidgetList{}); };
//   s.QualifiedResource = {"testing.unicorv.io", "widgets"};
//   s.PredicateFunc = ...; s.CreateStrategy = s.UpdateStrategy = ...;
//   s.DeleteStrategy = ...;
//   UNICORV_RETURN_IF_ERROR(s.CompleteWithOptions(options));
//
// Thread safety: a completed store is shared by every request of its
// resource and is not changed afterwards; it holds no lock, consistency of
// concurrent writes rests on the storage's create and guaranteed update.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "machinery/api/errors/errors.h"
#include "machinery/fields/fields.h"
#include "machinery/labels/labels.h"
#include "server/registry/generic/options.h"
#include "server/registry/rest/rest.h"
#include "server/registry/rest/shared_list.h"
#include "server/registry/rest/strategy.h"
#include "server/storage/interfaces.h"

namespace unicorv::server::registry::generic::registry {

namespace rest = ::unicorv::server::registry::rest;
namespace storage = ::unicorv::server::storage;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace metainternalversion = ::unicorv::machinery::apis::meta::internalversion;
using rest::Context;
using rest::Error;
using rest::ObjectPtr;
using rest::ObjectResult;

// Applied to an object; an error ends the operation.
using ObjectFunc = std::function<Error(runtime::Object& obj)>;
using KeyFunc = std::function<std::pair<std::string, Error>(const Context& ctx, const std::string& name)>;

struct StoreOptions {
  std::shared_ptr<const RESTOptionsGetter> RESTOptions;
  storage::TriggerPublisherFunc TriggerFunc;  // optional
  storage::AttrFunc AttrFunc;                 // required
};

// The prefix, and "/" and the request's namespace when it has one.
std::string NamespaceKeyRootFunc(const Context& ctx, const std::string& prefix);
// NamespaceKeyRootFunc, "/" and the name; 400 without a namespace or name, or
// for a name that cannot be a path segment.
std::pair<std::string, Error> NamespaceKeyFunc(const Context& ctx, const std::string& prefix, const std::string& name);
// The prefix, "/" and the name, with the same name checks.
std::pair<std::string, Error> NoNamespaceKeyFunc(const Context& ctx, const std::string& prefix,
                                                 const std::string& name);

class Store : public rest::StandardStorage,
              public rest::SharedLister,
              public rest::SharedGetter,
              public rest::FreshReads,
              public rest::Exporter,
              public rest::TableConvertor,
              public rest::Scoper {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store() override;

  const runtime::ObjectCopier* Copier = nullptr;
  std::function<ObjectPtr()> NewFunc;      // required
  std::function<ObjectPtr()> NewListFunc;  // required
  machinery::api::errors::QualifiedResource QualifiedResource;  // required
  std::function<std::string(const Context& ctx)> KeyRootFunc;
  registry::KeyFunc KeyFunc;
  std::function<std::pair<std::string, Error>(runtime::Object& obj)> ObjectNameFunc;
  // (object, current TTL, update) -> TTL; optional.
  std::function<std::pair<uint64_t, Error>(runtime::Object& obj, int64_t existing, bool update)> TTLFunc;
  std::function<storage::SelectionPredicate(const machinery::labels::Selector& label,
                                            const machinery::fields::Selector& field)>
      PredicateFunc;  // required
  bool EnableGarbageCollection = false;
  int DeleteCollectionWorkers = 0;  // 0: the REST options' value
  ObjectFunc Decorator;
  std::shared_ptr<const rest::RESTCreateStrategy> CreateStrategy;
  ObjectFunc AfterCreate;
  std::shared_ptr<const rest::RESTUpdateStrategy> UpdateStrategy;
  ObjectFunc AfterUpdate;
  std::shared_ptr<const rest::RESTDeleteStrategy> DeleteStrategy;  // required
  ObjectFunc AfterDelete;
  bool ReturnDeletedObject = false;
  std::shared_ptr<const rest::RESTExportStrategy> ExportStrategy;
  std::shared_ptr<const rest::TableConvertor> TableConvertor;  // null: name and creation time
  std::shared_ptr<storage::Interface> Storage;  // made by completion unless set
  generic::DestroyFunc DestroyFunc;
  std::optional<int> WatchCacheSize;

  base::Status CompleteWithOptions(const StoreOptions& options);

  ObjectPtr New() const override { return NewFunc(); }
  ObjectPtr NewList() const override { return NewListFunc(); }
  // The create strategy's scope, else the update strategy's.
  bool NamespaceScoped() const override;

  ObjectResult List(const Context& ctx, const metainternalversion::ListOptions* options) const override;
  ObjectResult ListPredicate(const Context& ctx, storage::SelectionPredicate pred,
                             const metainternalversion::ListOptions* options) const;
  // List with the items shared when the watch cache answers a list of the
  // collection (no decorator, no single name); else List's answer.
  std::pair<rest::SharedList, Error> ListShared(const Context& ctx,
                                                const metainternalversion::ListOptions* options) const override;
  // List without waiting for the store (a list of one name read by its key,
  // as List reads it).
  void ListAsync(const Context& ctx, const metainternalversion::ListOptions& options,
                 std::shared_ptr<base::Executor> then, std::function<void(ObjectResult)> done) const;
  ObjectResult Get(const Context& ctx, const std::string& name, const metav1::GetOptions& options) const override;
  void GetAsync(const Context& ctx, const std::string& name, const metav1::GetOptions& options,
                std::shared_ptr<base::Executor> then, rest::GotFunc done) const override;
  // Get with default options, the object shared when the watch cache holds
  // what the storage answers (no decorator); else Get's answer.
  std::pair<rest::SharedGet, Error> GetShared(const Context& ctx, const std::string& name) const override;
  // The watch cache's wait, when the storage is one.
  bool WhenFresh(const std::string& resource_version, std::function<void(Error)> then) const override;
  ObjectResult Create(const Context& ctx, const ObjectPtr& obj, bool include_uninitialized) const override;
  // Create without waiting for the store's commit; a generated name that
  // is taken is made anew after the refusal, on `then`. A registry that
  // overrides Create overrides this too.
  void CreateAsync(const Context& ctx, const ObjectPtr& obj, bool include_uninitialized,
                   std::shared_ptr<base::Executor> then, rest::CreatedFunc done) const override;
  // Returns once the object's initializers are done (or failed, or it went).
  ObjectResult WaitForInitialized(const Context& ctx, const ObjectPtr& obj) const;
  // As WaitForInitialized, handing the answer to `done`: a storage whose
  // watches tell when they have events is followed on `then`, no thread
  // waiting on the initializers meanwhile.
  void WaitForInitializedAsync(const Context& ctx, const ObjectPtr& obj, std::shared_ptr<base::Executor> then,
                               rest::CreatedFunc done) const;

  rest::UpdateResult Update(const Context& ctx, const std::string& name,
                            const rest::UpdatedObjectInfo& info) const override;
  // Update without waiting for the store: the read, each try of the new
  // state (again after a conflict) and the answer run on `then`. A registry
  // that overrides Update overrides this too.
  void UpdateAsync(const Context& ctx, const std::string& name, std::shared_ptr<const rest::UpdatedObjectInfo> info,
                   std::shared_ptr<base::Executor> then, rest::UpdatedFunc done) const override;
  rest::DeleteResult Delete(const Context& ctx, const std::string& name,
                            const metav1::DeleteOptions* options) const override;
  // Delete without waiting for the store: its read, the graceful update
  // and the delete each answered on `then`. A registry that overrides
  // Delete overrides this too.
  void DeleteAsync(const Context& ctx, const std::string& name, std::optional<metav1::DeleteOptions> options,
                   std::shared_ptr<base::Executor> then, rest::DeletedFunc done) const override;
  ObjectResult DeleteCollection(const Context& ctx, const metav1::DeleteOptions* options,
                                const metainternalversion::ListOptions* list_options) const override;
  // DeleteCollection without waiting for the store: the list and each
  // item's delete answered on `then`, as many deletes at once as the
  // store's workers. A registry that overrides DeleteCollection overrides
  // this too.
  void DeleteCollectionAsync(const Context& ctx, std::optional<metav1::DeleteOptions> options,
                             std::optional<metainternalversion::ListOptions> list_options,
                             std::shared_ptr<base::Executor> then, rest::DeletedCollectionFunc done) const override;
  std::pair<rest::WatchPtr, Error> Watch(const Context& ctx,
                                         const metainternalversion::ListOptions* options) const override;
  std::pair<rest::WatchPtr, Error> WatchPredicate(const Context& ctx, storage::SelectionPredicate pred,
                                                  const std::string& resource_version) const;
  ObjectResult Export(const Context& ctx, const std::string& name,
                      const metav1::ExportOptions& options) const override;
  std::pair<rest::metav1alpha1::Table, Error> ConvertToTable(const Context& ctx, const ObjectPtr& object,
                                                             const ObjectPtr& table_options) const override;

 private:
  struct UpdateStepResult;
  struct DeletionResult;
  struct PendingCreate;
  struct PendingUpdate;
  struct PendingDelete;
  struct PendingCollection;
  // A collection delete's worker: the next item's delete, or its end.
  void DeleteCollectionNext(const std::shared_ptr<PendingCollection>& c) const;
  // A create's try with the name the object has now, again with a new
  // generated name after a refusal.
  void CreateTry(std::shared_ptr<PendingCreate> c) const;
  // What the create answers once the storage answered `err` for `key`,
  // handed to its `done`.
  void Stored(std::shared_ptr<PendingCreate> c, Error err, const std::string& key, const ObjectPtr& out) const;

  // The predicate of the options' selectors (everything without them).
  storage::SelectionPredicate OptionsPredicate(const metainternalversion::ListOptions* options) const;
  // The TTL rule: a negative current TTL counts as 1; TTLFunc when set.
  std::pair<uint64_t, Error> CalculateTTL(runtime::Object& obj, int64_t existing, bool update) const;
  // An update's new state from the stored one; an update's answer once the
  // storage answered.
  storage::UpdateResult TryUpdate(PendingUpdate& u, ObjectPtr existing, const storage::ResponseMeta& res) const;
  void Updated(const std::shared_ptr<PendingUpdate>& u, Error err) const;
  // The delete an update sets off when it removed the last finalizer.
  void DeleteWithoutFinalizers(const Context& ctx, const std::string& name, const std::string& key,
                               const ObjectPtr& obj, std::optional<storage::Preconditions> preconditions,
                               std::shared_ptr<base::Executor> then, rest::DeletedFunc done) const;
  // A delete's steps after its read: the graceful or finalizer update,
  // then the delete itself.
  void DeleteRead(const std::shared_ptr<PendingDelete>& d, Error err) const;
  void UpdateForGracefulDeletionAndFinalizers(const std::shared_ptr<PendingDelete>& d,
                                              std::function<void(UpdateStepResult)> next) const;
  void DeleteStepped(const std::shared_ptr<PendingDelete>& d, UpdateStepResult step) const;
  ObjectResult FinalizeDelete(const ObjectPtr& obj, bool run_hooks) const;
  // (changed, finalizers) of the garbage-collection rules.
  std::pair<bool, std::vector<std::string>> DeletionFinalizers(runtime::Object& obj,
                                                               const metav1::DeleteOptions& options) const;
  ObjectResult Decorate(ObjectPtr obj) const;
};

}  // namespace unicorv::server::registry::generic::registry
