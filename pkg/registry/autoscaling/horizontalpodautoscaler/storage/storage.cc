/*
 * Builds the storage for horizontal pod autoscalers by filling in a kind description, with its
 * names, table printer and main strategy, and passing it to the shared groupkind builder together
 * with the status strategy. The result carries a main storage and a status storage.
 */
#include "pkg/registry/autoscaling/horizontalpodautoscaler/storage/storage.h"

#include "pkg/printers/storage/storage.h"
#include "pkg/registry/autoscaling/horizontalpodautoscaler/strategy.h"

namespace unicorv::pkg::registry::autoscaling::horizontalpodautoscaler::storage {

base::Result<groupkind::WithStatus> NewREST(groupkind::Getter getter) {
  namespace k = ::unicorv::pkg::registry::autoscaling::horizontalpodautoscaler;
  auto kind = groupkind::KindOf<k::api::HorizontalPodAutoscaler, k::api::HorizontalPodAutoscalerList>(k::api::kGroupName, "horizontalpodautoscalers", k::Strategy(), k::GetAttrs());
  kind.short_names = {"hpa"};
  kind.categories = {"all"};
  kind.table = ::unicorv::pkg::printers::storage::Default();
  // The getter is moved away here, so this must stay its last use.
  return groupkind::NewWithStatus<k::api::HorizontalPodAutoscaler, k::api::HorizontalPodAutoscalerList>(std::move(getter), kind, k::StatusStrategy());
}

}  // namespace unicorv::pkg::registry::autoscaling::horizontalpodautoscaler::storage
