/*
 * Assembles the node storage from one configured store. The main store is completed first, then
 * copied with the status update strategy, and the connection getter is built on that copy. The
 * getter and the proxy transport are then given to both the main store and the proxy, so the two
 * resolve a node id in the same way.
 */
#include "pkg/registry/core/node/storage/storage.h"

#include "pkg/printers/storage/storage.h"
#include "pkg/registry/core/node/strategy.h"

namespace unicorv::pkg::registry::core::node::storage {

base::Result<NodeStorage> NewStorage(std::shared_ptr<const corestore::generic::RESTOptionsGetter> getter,
                                     CorvletClientConfig corvlet, pod::rest::ProxyHandlerFactory proxy,
                                     std::shared_ptr<machinery::util::net::RoundTripper> proxy_transport) {
  auto cfg = corestore::ConfigFor("nodes", node::Strategy());
  cfg.new_func = [] { return machinery::runtime::MakeObject(api::Node{}); };
  cfg.new_list_func = [] { return machinery::runtime::MakeObject(api::NodeList{}); };
  cfg.attrs = node::GetAttrs();
  cfg.table = ::unicorv::pkg::printers::storage::Default();
  cfg.index_fields = {node::kNameIndex};
  cfg.trigger = node::NodeNameTriggerFunc;
  cfg.export_strategy = node::Strategy();
  auto main = std::make_shared<REST>();
  // Must come before the copy below, which starts from the completed store; on failure nothing
  // further is built.
  if (base::Status st = corestore::Complete(*main, std::move(getter), cfg); !st.ok()) return st;
  NodeStorage s;
  s.Node = main;
  auto status_store = corestore::CopyWithUpdateStrategy(*main, node::StatusStrategy());
  s.Status = std::make_shared<StatusREST>(status_store);
  // Reads through the status copy: the main store holds the getter.
  s.CorvletConnectionInfo = std::make_shared<NodeConnectionInfoGetter>(status_store, std::move(corvlet));
  // Had the getter been built on main, each would own the other through shared pointers and
  // neither would be freed.
  main->connection = s.CorvletConnectionInfo;
  // Copied here because the next statement moves the pointer away. An empty proxy factory is
  // replaced there by the upgrade-aware one.
  main->proxy_transport = proxy_transport;
  s.Proxy = std::make_shared<ProxyREST>(s.CorvletConnectionInfo, std::move(proxy_transport),
                                        proxy ? std::move(proxy) : pod::rest::UpgradeAwareProxy());
  return s;
}

}  // namespace unicorv::pkg::registry::core::node::storage
