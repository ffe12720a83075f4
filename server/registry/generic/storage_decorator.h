// The bare storage decorator: the backend the configuration names, with
// nothing in front of it.
#pragma once

#include "server/registry/generic/options.h"

namespace unicorv::server::registry::generic {

// The backend for a copy of `config`; its failure names the configuration
// ("Unable to create storage backend: config (...), err (...)"), and the
// store's completion then fails.
base::Result<DecoratedStorage> NewRawStorage(const storage::storagebackend::Config& config);

// A StorageDecorator that uses only the configuration.
base::Result<DecoratedStorage> UndecoratedStorage(const runtime::ObjectCopier* copier,
                                                  std::shared_ptr<const storage::storagebackend::Config> config,
                                                  std::optional<int> capacity, runtime::ObjectPtr object_type,
                                                  const std::string& resource_prefix, ObjectKeyFunc key_func,
                                                  std::function<runtime::ObjectPtr()> new_list_func,
                                                  storage::AttrFunc get_attrs,
                                                  storage::TriggerPublisherFunc trigger);

}  // namespace unicorv::server::registry::generic
