#include "pkg/registry/core/node/storage/storage.h"

#include "pkg/registry/core/node/strategy.h"

namespace unicorv::pkg::registry::core::node::storage {

base::Result<NodeStorage> NewStorage(std::shared_ptr<const corestore::generic::RESTOptionsGetter> getter) {
  auto cfg = corestore::ConfigFor("nodes", node::Strategy());
  cfg.new_func = [] { return machinery::runtime::MakeObject(api::Node{}); };
  cfg.new_list_func = [] { return machinery::runtime::MakeObject(api::NodeList{}); };
  cfg.attrs = node::GetAttrs();
  cfg.index_fields = {node::kNameIndex};
  cfg.trigger = node::NodeNameTriggerFunc;
  cfg.export_strategy = node::Strategy();
  auto main = corestore::NewREST(std::move(getter), cfg, {"no"});
  if (!main.ok()) return main.status();
  NodeStorage s;
  s.Node = *main;
  s.Status = std::make_shared<StatusREST>(corestore::CopyWithUpdateStrategy(**main, node::StatusStrategy()));
  return s;
}

}  // namespace unicorv::pkg::registry::core::node::storage
