/*
 * Builds a store straight from a storage configuration and returns it with the function that
 * destroys it. UndecoratedStorage turns away a missing configuration and leaves the rest to
 * NewRawStorage, which adds the configuration to the text of a backend failure.
 */
#include "server/registry/generic/storage_decorator.h"

#include <fmt/format.h>

#include "base/strings/text.h"
#include "server/storage/storagebackend/factory.h"

namespace unicorv::server::registry::generic {

base::Result<DecoratedStorage> NewRawStorage(const storage::storagebackend::Config& config) {
  storage::storagebackend::Config copy = config;
  auto backend = storage::storagebackend::Create(copy);
  // The backend's status code is kept, so callers can still tell kinds of failure apart; only the
  // message is rewritten.
  if (!backend.ok()) {
    // The configuration's text names where the store is, never its keys.
    return base::Status(backend.status().code(),
                        fmt::format("Unable to create storage backend: config ({{Type:{} Prefix:{} ServerList:[{}]}}), "
                                    "err ({})",
                                    config.Type, config.Prefix, base::strings::Join(config.ServerList, " "),
                                    backend.status().message()));
  }
  // Destroy is handed over, not run here, so the caller has to call it when done with the storage.
  return DecoratedStorage{std::move(backend->Storage), std::move(backend->Destroy)};
}

base::Result<DecoratedStorage> UndecoratedStorage(const runtime::ObjectCopier*,
                                                  std::shared_ptr<const storage::storagebackend::Config> config,
                                                  std::optional<int>, runtime::ObjectPtr, const std::string&,
                                                  ObjectKeyFunc, std::function<runtime::ObjectPtr()>,
                                                  storage::AttrFunc, storage::TriggerPublisherFunc) {
  // Checked first because the pointer is dereferenced below.
  if (!config) return base::InvalidArgument("Unable to create storage backend: no storage configuration");
  return NewRawStorage(*config);
}

}  // namespace unicorv::server::registry::generic
