/*
 * Builds a registry store for widgets: it fills in the constructors, the strategy, the storage and
 * the options, then lets CompleteWithOptions finish the store. TryNewWidgetStore returns a failure
 * of that last step, while NewWidgetStore ends the process on it. WidgetAttrs supplies labels and
 * fields both to the predicates and to the completion, so the two select by the same attributes.
 */
#include "server/registry/generic/testing/widget_store.h"

#include "base/log.h"
#include "machinery/api/meta/accessor.h"

namespace unicorv::server::registry::generic::testing {

base::Result<storage::Attrs> WidgetAttrs(runtime::Object& obj) {
  const Widget* w = obj.As<Widget>();
  // As gives null for an object of another type; the error names that type instead of
  // dereferencing it.
  if (w == nullptr) return base::InvalidArgument("not a widget: " + obj.TypeName());
  storage::Attrs a;
  a.Labels = w->ObjectMeta.Labels;
  // Selectors see just these fields: color=red can match, while the status is not offered.
  a.Fields = {{"metadata.name", w->ObjectMeta.Name}, {"metadata.namespace", w->ObjectMeta.Namespace},
              {"color", w->Color}};
  // Presence alone counts here, whatever the initializers hold.
  a.Uninitialized = w->ObjectMeta.Initializers.has_value();
  return a;
}

storage::SelectionPredicate WidgetPredicate(const machinery::labels::Selector& label,
                                            const machinery::fields::Selector& field) {
  storage::SelectionPredicate p;
  p.Label = label;
  p.Field = field;
  p.GetAttrs = WidgetAttrs;
  return p;
}

base::Result<std::unique_ptr<registry::Store>> TryNewWidgetStore(std::shared_ptr<storage::Interface> storage,
                                                                 std::shared_ptr<const WidgetStrategy> strategy,
                                                                 WidgetStoreOptions options) {
  auto s = std::make_unique<registry::Store>();
  s->Copier = &Scheme();
  s->NewFunc = [] { return runtime::MakeObject(Widget{}); };
  s->NewListFunc = [] { return runtime::MakeObject(WidgetList{}); };
  s->QualifiedResource = {kGroup, kResource};
  s->PredicateFunc = WidgetPredicate;
  // One object fills all four roles through its different base classes, so a choice set on it
  // holds for each of them.
  s->CreateStrategy = strategy;
  s->UpdateStrategy = strategy;
  s->DeleteStrategy = strategy;
  s->ExportStrategy = strategy;
  s->Storage = std::move(storage);
  auto rest_options = std::make_shared<RESTOptions>();
  // Gives "testing.unicorv.io/widgets", with no slash in front.
  rest_options->ResourcePrefix = std::string(kGroup) + "/" + kResource;
  rest_options->EnableGarbageCollection = options.garbage_collection;
  rest_options->DeleteCollectionWorkers = options.delete_collection_workers;
  rest_options->Decorator = options.decorator;
  rest_options->StorageConfig = options.config;
  s->WatchCacheSize = options.watch_cache_size;
  base::Status st = s->CompleteWithOptions({rest_options, nullptr, WidgetAttrs});
  if (!st.ok()) return st;
  return s;
}

std::unique_ptr<registry::Store> NewWidgetStore(std::shared_ptr<storage::Interface> storage,
                                                std::shared_ptr<const WidgetStrategy> strategy,
                                                WidgetStoreOptions options) {
  auto s = TryNewWidgetStore(std::move(storage), std::move(strategy), std::move(options));
  if (!s.ok()) base::LogFatal("widget store: {}", s.status().ToString());
  // Reached only on success, since LogFatal does not return.
  return std::move(*s);
}

}  // namespace unicorv::server::registry::generic::testing
