// ResourceQuota: charges each create (and the updates an evaluator cares
// about) against every quota of the namespace that covers the object, and
// rejects the write that would pass a hard limit.
//
// The charge is written into each quota's status with a compare-and-swap on
// the quota's resourceVersion, so concurrent writes never admit past a
// limit: a conflict re-reads the quotas live and tries again. The first
// read comes from the informer's cache once it synced (a namespace without
// quotas costs no request), with the copies this plugin wrote itself taking
// the place of older cached ones, so back-to-back charges of one quota do
// not conflict on the cache's lag. A write that is
// refused after the charge (by this plugin part-way, a later plugin, or
// storage) has its charge given back the same way.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/executor.h"
#include "base/mutex.h"
#include "plugin/pkg/admission/listers/listers.h"
#include "pkg/corvapiserver/admission/initializer.h"
#include "pkg/quota/evaluator.h"
#include "server/admission/plugins.h"

namespace unicorv::plugin::pkg::admission::resourcequota {

namespace sadmission = server::admission;
namespace corvadmission = ::unicorv::pkg::corvapiserver::admission;
namespace quota = ::unicorv::pkg::quota;
namespace api = ::unicorv::pkg::api;

inline constexpr char kPluginName[] = "ResourceQuota";
// Attempts of the read-check-write cycle before the write is refused.
inline constexpr int kMaxAttempts = 64;

void Register(sadmission::Plugins& plugins);

// The quota registry as the cluster initializer hands it out.
struct RegistryHandle : corvadmission::QuotaRegistry {
  explicit RegistryHandle(std::shared_ptr<quota::Registry> r) : registry(std::move(r)) {}
  std::shared_ptr<quota::Registry> registry;
};

// Charges of one quota inside this process take turns instead of racing to
// a conflict; charges of other quotas never wait on them.
class QuotaTurns {
 public:
  using Key = std::pair<std::string, std::string>;  // namespace, name
  class Held {
   public:
    Held(QuotaTurns* turns, std::set<Key> keys) : turns_(turns), keys_(std::move(keys)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { turns_->Give(keys_); }

   private:
    QuotaTurns* turns_;
    std::set<Key> keys_;
  };
  // Waits until none of `keys` is taken, then takes them all at once (so
  // two charges never hold one each of the other's); null once `stop`
  // fired first.
  std::unique_ptr<Held> Take(std::set<Key> keys, std::stop_token stop);
  // Take with no thread waiting: the turn when `keys` are free now (`took`
  // then never runs); else null, and `took` runs once with the turn from
  // the thread that freed the last of them, or with null from the one that
  // fired `stop` first. `took` must only hand on.
  std::shared_ptr<Held> TakeOrLater(std::set<Key> keys, std::stop_token stop,
                                    std::function<void(std::shared_ptr<Held>)> took);

 private:
  struct Waiter;
  void Give(const std::set<Key>& keys);
  bool FreeLocked(const std::set<Key>& keys) const REQUIRES(mu_);
  void Cancel(const std::shared_ptr<Waiter>& w);

  base::Mutex mu_;
  base::CondVar free_;
  std::set<Key> taken_ GUARDED_BY(mu_);
  // TakeOrLater's waits, oldest first.
  std::vector<std::shared_ptr<Waiter>> waiters_ GUARDED_BY(mu_);
};

class QuotaAdmission final : public sadmission::Interface,
                             public sadmission::LaterAdmitter,
                             public sadmission::Reverter,
                             public listers::WantsSources,
                             public corvadmission::WantsQuotaRegistry {
 public:
  // The default core evaluators until a registry is handed over.
  QuotaAdmission();

  sadmission::Error Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) override;
  bool Handles(sadmission::Operation op) const override {
    return op == sadmission::Operation::kCreate || op == sadmission::Operation::kUpdate;
  }
  // A create's charge waits for its quotas' turn holding no thread: many
  // creates of one namespace at once would otherwise hold every handler of
  // the server, the charge whose turn it is among them waiting for one to
  // write its quota. Updates (charged only when they cost more) are asked
  // in their own pass.
  void AdmitLater(const sadmission::request::Context& ctx, std::shared_ptr<const sadmission::Attributes> a,
                  std::shared_ptr<base::Executor> then, std::function<void(sadmission::Error)> done) override;
  bool DecidesLater(sadmission::Operation op) const override { return op == sadmission::Operation::kCreate; }

  // Subtracts the write's charge from the namespace's quotas that cover it
  // (never below zero).
  void Revert(const sadmission::request::Context& ctx, const sadmission::Attributes& a) override;

  void SetSources(std::shared_ptr<listers::Sources> sources) override {
    SetQuotaStore(sources->quotas);
    SetQuotaLister(sources->quota_lister, sources->quotas_synced);
  }
  void SetQuotaRegistry(std::shared_ptr<corvadmission::QuotaRegistry> registry) override;
  // "missing quota store" without one.
  sadmission::Error Validate() const override;

  void SetQuotaStore(std::shared_ptr<listers::QuotaStore> store) { store_ = std::move(store); }
  void SetRegistry(std::shared_ptr<quota::Registry> registry) { registry_ = std::move(registry); }
  // Without one (or before `synced` answers true) every read is live.
  void SetQuotaLister(std::shared_ptr<const listers::QuotaLister> lister, std::function<bool()> synced) {
    lister_ = std::move(lister);
    lister_synced_ = std::move(synced);
  }

 private:
  // What a write costs: no evaluator when nothing is charged.
  struct Charge {
    quota::EvaluatorPtr evaluator;
    quota::ResourceList delta;
    sadmission::Error err;
  };
  // The evaluator that charges `a`; null when nothing is charged for it.
  quota::EvaluatorPtr EvaluatorOf(const sadmission::Attributes& a) const;
  // What `a` costs by `evaluator`: no evaluator when nothing is charged.
  Charge CountOf(const sadmission::Attributes& a, quota::EvaluatorPtr evaluator) const;
  Charge ChargeOf(const sadmission::Attributes& a) const;
  // Charges every covering quota not in `charged`, adding each written one;
  // counts the charge into `c` once a quota covers the object.
  sadmission::Error ChargeQuotas(const sadmission::request::Context& ctx, const sadmission::Attributes& a,
                                 const quota::EvaluatorPtr& evaluator, Charge& c, std::set<std::string>& charged);
  // An attempt's first step: the quotas to take turns on (none: nothing
  // to charge), the charge counted into `c` once some quota covers it.
  sadmission::Error TurnKeys(const sadmission::request::Context& ctx, const sadmission::Attributes& a,
                             const quota::EvaluatorPtr& evaluator, Charge& c, const std::set<std::string>& charged,
                             std::set<QuotaTurns::Key>& keys);
  // The rest, with the turn held: checks and writes the covering quotas;
  // `conflicted` when a write met a newer quota (another attempt is due).
  sadmission::Error ChargeHeld(const sadmission::request::Context& ctx, const sadmission::Attributes& a,
                               const quota::EvaluatorPtr& evaluator, const Charge& c, std::set<std::string>& charged,
                               int attempt, bool& conflicted);
  struct Pending;
  // AdmitLater's attempts, each waiting for its turn with no thread.
  void Attempt(std::shared_ptr<Pending> p);
  void ChargeInTurn(const std::shared_ptr<Pending>& p, std::shared_ptr<QuotaTurns::Held> turn);
  void Finish(const std::shared_ptr<Pending>& p, sadmission::Error err);
  // Gives the charge back to the covering quotas (only those in `only`
  // when given).
  void GiveBack(const sadmission::request::Context& ctx, const sadmission::Attributes& a, const Charge& c,
                const std::set<std::string>* only);

  // The namespace's quotas: cached on a first attempt, live after a
  // conflict or while the cache is not synced.
  listers::Got<std::vector<api::ResourceQuota>> Read(const sadmission::request::Context& ctx, const std::string& ns,
                                                     bool first);
  void Wrote(const api::ResourceQuota& q);

  std::shared_ptr<quota::Registry> registry_;
  std::shared_ptr<listers::QuotaStore> store_;
  std::shared_ptr<const listers::QuotaLister> lister_;
  std::function<bool()> lister_synced_;
  QuotaTurns turns_;
  base::Mutex mu_;
  // The last copy of each quota this plugin wrote, by namespace and name.
  std::map<std::pair<std::string, std::string>, api::ResourceQuota> written_ GUARDED_BY(mu_);
};

}  // namespace unicorv::plugin::pkg::admission::resourcequota
