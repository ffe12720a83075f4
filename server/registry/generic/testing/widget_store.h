// A completed registry store of Widgets over a given storage, for tests.
#pragma once

#include <memory>

#include "server/registry/generic/registry/store.h"
#include "server/registry/generic/testing/widget.h"

namespace unicorv::server::registry::generic::testing {

// Labels; fields metadata.name, metadata.namespace and color.
base::Result<storage::Attrs> WidgetAttrs(runtime::Object& obj);
storage::SelectionPredicate WidgetPredicate(const machinery::labels::Selector& label,
                                            const machinery::fields::Selector& field);

struct WidgetStoreOptions {
  bool garbage_collection = true;
  int delete_collection_workers = 1;
  // Used when no storage is given.
  StorageDecorator decorator;
  std::shared_ptr<const storage::storagebackend::Config> config;
  std::optional<int> watch_cache_size;
};

// `strategy` serves every role. Completion failing is a test bug: it aborts.
std::unique_ptr<registry::Store> NewWidgetStore(std::shared_ptr<storage::Interface> storage,
                                                std::shared_ptr<const WidgetStrategy> strategy,
                                                WidgetStoreOptions options = {});
// The same, answering completion's error.
base::Result<std::unique_ptr<registry::Store>> TryNewWidgetStore(std::shared_ptr<storage::Interface> storage,
                                                                 std::shared_ptr<const WidgetStrategy> strategy,
                                                                 WidgetStoreOptions options);

}  // namespace unicorv::server::registry::generic::testing
