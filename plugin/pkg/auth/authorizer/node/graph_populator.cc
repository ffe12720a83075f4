/*
 * Turns informer events into graph updates. A handler takes the typed object out of the event item
 * and passes it to the graph: an add or update becomes AddPod or AddPV, a delete becomes DeletePod
 * or DeletePV. The handlers capture the shared pointer, so the graph lives at least as long as
 * they do.
 */
#include "plugin/pkg/auth/authorizer/node/graph_populator.h"

#include "client/tools/cache/controller.h"

namespace unicorv::plugin::pkg::auth::authorizer::node {

namespace cache = ::unicorv::client::tools::cache;

namespace {

// The object of an event item, also the last state of a tombstone.
template <typename T>
const T* Get(const cache::Item& item) {
  const cache::Item* it = &item;
  // A delete can arrive as a tombstone rather than the object itself. Without this step it would
  // be dropped and the node would keep its paths.
  if (const auto* t = item.tombstone()) it = &t->Obj;
  const auto* obj = it->object();
  return obj ? obj->As<T>() : nullptr;
}

}  // namespace

void AddGraphEventHandlers(std::shared_ptr<Graph> graph, cache::SharedIndexInformer& pods,
                           cache::SharedIndexInformer& pvs) {
  auto ph = std::make_shared<cache::ResourceEventHandlerFuncs>();
  ph->AddFunc = [graph](const cache::Item& i) {
    if (const auto* p = Get<v1::Pod>(i)) graph->AddPod(*p);
  };
  // The old state is not needed, because AddPod replaces what the graph holds for that pod.
  ph->UpdateFunc = [graph](const cache::Item&, const cache::Item& n) {
    if (const auto* p = Get<v1::Pod>(n)) graph->AddPod(*p);
  };
  ph->DeleteFunc = [graph](const cache::Item& i) {
    if (const auto* p = Get<v1::Pod>(i)) graph->DeletePod(p->ObjectMeta.Namespace, p->ObjectMeta.Name);
  };
  pods.AddEventHandler(ph);

  auto vh = std::make_shared<cache::ResourceEventHandlerFuncs>();
  vh->AddFunc = [graph](const cache::Item& i) {
    if (const auto* v = Get<v1::PersistentVolume>(i)) graph->AddPV(*v);
  };
  vh->UpdateFunc = [graph](const cache::Item&, const cache::Item& n) {
    if (const auto* v = Get<v1::PersistentVolume>(n)) graph->AddPV(*v);
  };
  vh->DeleteFunc = [graph](const cache::Item& i) {
    if (const auto* v = Get<v1::PersistentVolume>(i)) graph->DeletePV(v->ObjectMeta.Name);
  };
  pvs.AddEventHandler(vh);
}

}  // namespace unicorv::plugin::pkg::auth::authorizer::node
