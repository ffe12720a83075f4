// The auto-registration controller keeps the APIService objects this
// server wants (the wanted set, filled by its callers) equal to what is
// stored. It only ever touches objects that carry the managed label.
//
// Thread safety: the wanted set is guarded by its own lock; any thread may
// add or remove wanted objects while the workers run.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "aggregator/apis/apiregistration/types.h"
#include "aggregator/client/clientset/clientset.h"
#include "aggregator/client/informers/factory.h"
#include "base/mutex.h"
#include "client/util/workqueue/rate_limiting_queue.h"
#include "client/util/workqueue/started_workers.h"

namespace unicorv::aggregator::controllers::autoregister {

namespace apireg = ::unicorv::aggregator::apis::apiregistration;

inline constexpr char kAutoRegisterManagedLabel[] = "corv-aggregator.corvane.internal/automanaged";

// How wanted local APIService objects are handed to the controller.
class AutoAPIServiceRegistration {
 public:
  virtual ~AutoAPIServiceRegistration() = default;
  virtual void AddAPIServiceToSync(const apireg::APIService& service) = 0;
  virtual void RemoveAPIServiceToSync(const std::string& name) = 0;
};

// The writes the controller makes; the clientset's in the server, a fake in
// tests.
class APIServiceWriter {
 public:
  virtual ~APIServiceWriter() = default;
  virtual base::Status Create(const apireg::APIService& service) = 0;
  virtual base::Status Update(const apireg::APIService& service) = 0;
  virtual base::Status Delete(const std::string& name) = 0;
};
std::shared_ptr<APIServiceWriter> WriterFor(std::shared_ptr<client::clientset::ApiregistrationClient> client);

class AutoRegisterController final : public AutoAPIServiceRegistration {
 public:
  AutoRegisterController(const client::informers::APIServiceInformer& informer, std::shared_ptr<APIServiceWriter> writer);

  void AddAPIServiceToSync(const apireg::APIService& service) override;
  void RemoveAPIServiceToSync(const std::string& name) override;
  std::optional<apireg::APIService> GetAPIServiceToSync(const std::string& name) const;

  // Waits for the APIService cache, runs `workers` workers until the stop.
  void Run(int workers, std::stop_token stop);
  // As Run, but returns at once: the run ends at stop, and Wait on the
  // result returns once it has.
  std::shared_ptr<::unicorv::client::util::workqueue::StartedWorkers> Start(int workers, std::stop_token stop);

  // One reconciliation of a name.
  base::Status CheckAPIService(const std::string& name);

 private:
  client::listers::APIServiceLister lister_;
  std::function<bool()> synced_;
  std::shared_ptr<APIServiceWriter> writer_;
  mutable base::SharedMutex mu_;
  std::map<std::string, apireg::APIService> to_sync_ GUARDED_BY(mu_);
  std::shared_ptr<::unicorv::client::util::workqueue::RateLimitingInterface> queue_;
};

// The APIService of a delete event, bare or in a tombstone; null for any
// other value, which is told at verbosity 2 and dropped.
const machinery::runtime::Object* DeletedAPIService(const ::unicorv::client::tools::cache::Item& item);

// Over the aggregator's APIService informer and its group client.
std::shared_ptr<AutoRegisterController> NewAutoRegisterController(
    const client::informers::APIServiceInformer& informer, std::shared_ptr<client::clientset::ApiregistrationClient> client);

}  // namespace unicorv::aggregator::controllers::autoregister
