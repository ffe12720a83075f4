// Replenishment handlers: on the shared informer of a tracked kind, the
// releases of quota (an object deleted, a pod that finished, a service that
// changed its quota type) are reported as (group-kind, namespace) so the quota
// controller recalculates the quotas of that namespace. Additions report
// nothing: admission charged them already.
//
// Thread safety: handlers run on the informers' delivery threads; the
// replenishment function must be safe to call from several at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "base/status.h"
#include "client/informers/factory.h"
#include "client/tools/cache/controller.h"
#include "client/tools/cache/shared_informer.h"
#include "machinery/runtime/schema/group_version.h"

namespace unicorv::pkg::controller::resourcequota {

namespace cache = ::unicorv::client::tools::cache;
namespace schema = ::unicorv::machinery::runtime::schema;

// The object is absent for deletes and service type changes.
using ReplenishmentFunc =
    std::function<void(const schema::GroupKind& gk, const std::string& ns, const machinery::runtime::Object* obj)>;
using ResyncPeriodFunc = std::function<base::clock::Duration()>;

struct ReplenishmentControllerOptions {
  schema::GroupKind GroupKind;
  ResyncPeriodFunc ResyncPeriod;
  ReplenishmentFunc Replenish;
};

class ReplenishmentControllerFactory {
 public:
  virtual ~ReplenishmentControllerFactory() = default;
  // The informer the handlers were added to (only its has-synced test is
  // used); "no replenishment controller available for ..." for a kind with
  // no handlers.
  virtual base::Result<std::shared_ptr<cache::SharedIndexInformer>> NewController(
      const ReplenishmentControllerOptions& options) = 0;
};

std::shared_ptr<ReplenishmentControllerFactory> NewReplenishmentControllerFactory(
    client::informers::SharedInformerFactory& factory);

// The handlers of one kind, for tests and the factory.
std::function<void(const cache::Item&, const cache::Item&)> PodReplenishmentUpdateFunc(
    const ReplenishmentControllerOptions& options);
std::function<void(const cache::Item&, const cache::Item&)> ServiceReplenishmentUpdateFunc(
    const ReplenishmentControllerOptions& options);
// A delete with no usable metadata (nor a tombstone holding an object with
// some) is logged and handed to the error handler; the full pass catches up.
std::function<void(const cache::Item&)> ObjectReplenishmentDeleteFunc(const ReplenishmentControllerOptions& options);

// "no replenishment controller available for Kind[.group]".
base::Status UnhandledKindError(const schema::GroupKind& gk);

}  // namespace unicorv::pkg::controller::resourcequota
