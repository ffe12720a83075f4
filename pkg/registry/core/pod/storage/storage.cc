/*
 * Builds the pod storage and resolves proxy targets. NewStorage completes one main store over
 * pods, then gives that same pointer to the binding, eviction, proxy, log and stream records, so
 * what one writes the others read. Without a budget client or a connection getter, the records
 * that need it stay null.
 */
#include "pkg/registry/core/pod/storage/storage.h"

#include "pkg/registry/core/pod/location.h"
#include "pkg/registry/core/pod/strategy.h"

namespace unicorv::pkg::registry::core::pod::storage {

std::pair<rest::Location, rest::Error> REST::ResourceLocation(const rest::Context& ctx, const std::string& id) const {
  return pod::ResourceLocation(*this, transport_, ctx, id);
}

base::Result<PodStorage> NewStorage(std::shared_ptr<const corestore::generic::RESTOptionsGetter> getter,
                                    PodStorageOptions options) {
  auto cfg = corestore::ConfigFor("pods", pod::Strategy());
  cfg.new_func = [] { return machinery::runtime::MakeObject(api::Pod{}); };
  cfg.new_list_func = [] { return machinery::runtime::MakeObject(api::PodList{}); };
  cfg.attrs = pod::GetAttrs();
  cfg.index_fields = {pod::kNodeNameIndex};
  cfg.trigger = pod::NodeNameTriggerFunc;
  cfg.return_deleted = true;
  cfg.table = options.table;
  auto main = std::make_shared<REST>(options.proxy_transport);
  // A failed completion returns here, before a record can hold the store.
  if (base::Status st = corestore::Complete(*main, std::move(getter), cfg); !st.ok()) return st;

  PodStorage s;
  s.Pod = main;
  s.Binding = std::make_shared<BindingREST>(main);
  if (options.budgets) s.Eviction = std::make_shared<EvictionREST>(main, options.budgets);
  // Copied only after Complete, so the copy takes over a finished store; changes made to `main`
  // below this line would not reach it.
  s.Status = std::make_shared<StatusREST>(corestore::CopyWithUpdateStrategy(*main, pod::StatusStrategy()));
  // One factory serves "pods/proxy" and the streams alike, so a caller's replacement sees the
  // targets of both.
  auto proxy = options.proxy ? options.proxy : pod::rest::UpgradeAwareProxy();
  s.Proxy = std::make_shared<pod::rest::ProxyREST>(main, options.proxy_transport, proxy);
  if (options.connections) {
    using pod::rest::StreamKind;
    s.Log = std::make_shared<pod::rest::LogREST>(main, options.connections);
    s.Exec = std::make_shared<pod::rest::StreamREST>(StreamKind::kExec, main, options.connections, proxy);
    s.Attach = std::make_shared<pod::rest::StreamREST>(StreamKind::kAttach, main, options.connections, proxy);
    s.PortForward = std::make_shared<pod::rest::StreamREST>(StreamKind::kPortForward, main, options.connections, proxy);
  }
  return s;
}

}  // namespace unicorv::pkg::registry::core::pod::storage
