/*
 * Charges what a write costs to the quotas that cover it, and takes the charge off again when the
 * write is refused. Admit and AdmitLater run the same cycle: TurnKeys finds the quotas and counts
 * the cost, a turn on those quotas is taken, and ChargeHeld checks the limits and writes the new
 * usage. A write conflict starts the cycle again for the quotas not yet in the charged set, up to
 * kMaxAttempts times. The two differ in how they wait: Admit blocks its thread in Take, while
 * AdmitLater keeps its state in a Pending and goes on from a callback. Both finish a part-way
 * refusal with GiveBack, and Revert uses it for a whole charge.
 */
#include "plugin/pkg/admission/resourcequota/admission.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

#include "base/log.h"
#include "machinery/api/errors/errors.h"
#include "pkg/quota/evaluator/core/registry.h"
#include "pkg/quota/resources.h"
#include "server/admission/errors.h"

namespace unicorv::plugin::pkg::admission::resourcequota {

namespace apierrors = machinery::api::errors;
using sadmission::Error;
using sadmission::Operation;

namespace {

Error Forbid(const sadmission::Attributes& a, std::string message) {
  return sadmission::NewForbidden(a, Error(base::FailedPrecondition(std::move(message))));
}

std::vector<std::string> Names(const quota::ResourceList& list) {
  std::vector<std::string> out;
  for (const auto& [name, q] : list) out.push_back(name);
  return out;
}

// Store revisions are decimal; anything else counts as not newer.
bool Newer(const std::string& a, const std::string& b) {
  // The values are compared as numbers because as text "9" would sort after "10". Both strings
  // must be used up to the end, so "12a", an empty string or a number too large for 64 bits makes
  // the answer false.
  uint64_t x = 0, y = 0;
  auto [pa, ea] = std::from_chars(a.data(), a.data() + a.size(), x);
  auto [pb, eb] = std::from_chars(b.data(), b.data() + b.size(), y);
  return ea == std::errc() && eb == std::errc() && pa == a.data() + a.size() && pb == b.data() + b.size() && x > y;
}

}  // namespace

std::unique_ptr<QuotaTurns::Held> QuotaTurns::Take(std::set<Key> keys, std::stop_token stop) {
  base::MutexLock lock(mu_);
  // The keys are checked and taken under one hold of mu_, so no other charge can slip in between.
  // An empty set is free at once.
  const bool free = free_.Wait(lock, stop, [&]() REQUIRES(mu_) {
    for (const auto& k : keys) {
      if (taken_.contains(k)) return false;
    }
    return true;
  });
  if (!free) return nullptr;
  taken_.insert(keys.begin(), keys.end());
  // Held keeps a plain pointer back to this object and calls Give when destroyed, so no turn may
  // outlive the QuotaTurns it came from.
  return std::make_unique<Held>(this, std::move(keys));
}

// One queued TakeOrLater call. It leaves waiters_ exactly once, under mu_, either through Give or
// through Cancel, and whichever removes it is the one that runs took.
struct QuotaTurns::Waiter {
  std::set<Key> keys;
  std::function<void(std::shared_ptr<Held>)> took;
  // Last: it goes first, before what its callback uses.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
};

bool QuotaTurns::FreeLocked(const std::set<Key>& keys) const {
  return std::none_of(keys.begin(), keys.end(), [&](const Key& k) REQUIRES(mu_) { return taken_.contains(k); });
}

std::shared_ptr<QuotaTurns::Held> QuotaTurns::TakeOrLater(std::set<Key> keys, std::stop_token stop,
                                                          std::function<void(std::shared_ptr<Held>)> took) {
  auto w = std::make_shared<Waiter>();
  {
    base::MutexLock lock(mu_);
    // Looks at the taken keys only, not at the queue. With B taken and a wait for A and B queued,
    // a newcomer asking for A alone gets it at once.
    if (FreeLocked(keys)) {
      taken_.insert(keys.begin(), keys.end());
      return std::make_shared<Held>(this, std::move(keys));
    }
    w->keys = std::move(keys);
    w->took = std::move(took);
    waiters_.push_back(w);
  }
  // Outside the lock: a stop already fired runs the callback here.
  w->on_stop.emplace(std::move(stop), [this, weak = std::weak_ptr<Waiter>(w)] {
    // The pointer is weak because the waiter owns on_stop and with it this callback; a strong one
    // would form a cycle and the waiter would never be freed.
    if (auto self = weak.lock()) Cancel(self);
  });
  // By the time null is returned, took may already have run, here through Cancel or on another
  // thread through Give. The caller must not rely on anything it handed over.
  return nullptr;
}

void QuotaTurns::Cancel(const std::shared_ptr<Waiter>& w) {
  {
    base::MutexLock lock(mu_);
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it == waiters_.end()) return;  // its turn came first
    waiters_.erase(it);
  }
  w->took(nullptr);
}

void QuotaTurns::Give(const std::set<Key>& keys) {
  std::vector<std::pair<std::shared_ptr<Waiter>, std::shared_ptr<Held>>> turned;
  {
    base::MutexLock lock(mu_);
    for (const auto& k : keys) taken_.erase(k);
    // The oldest waits whose quotas are all free now take them.
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      // A wait that is still blocked does not hold up younger ones. If B is freed while A stays
      // taken, a wait for A and B is passed over and a later wait for B alone gets its turn.
      if (!FreeLocked((*it)->keys)) {
        ++it;
        continue;
      }
      // Marked as taken straight away, so the rest of the loop cannot hand the same key to a
      // second wait.
      taken_.insert((*it)->keys.begin(), (*it)->keys.end());
      // Copies the keys first, since the next line moves the waiter out of its slot and leaves a
      // null pointer there until the erase.
      auto held = std::make_shared<Held>(this, (*it)->keys);
      turned.emplace_back(std::move(*it), std::move(held));
      it = waiters_.erase(it);
    }
  }
  // Threads blocked in Take look again only after the queue has had its pick. All are woken, as
  // each may be waiting for different keys.
  free_.NotifyAll();
  // Runs with mu_ released: if took drops its turn, Held's destructor calls Give, which locks mu_
  // itself.
  for (auto& [w, held] : turned) w->took(std::move(held));
}

void Register(sadmission::Plugins& plugins) {
  // The configuration is ignored. The plugin starts without a store, so Validate refuses it until
  // SetQuotaStore or SetSources has supplied one.
  plugins.Register(kPluginName, [](const std::optional<std::string>&) -> base::Result<sadmission::InterfacePtr> {
    return sadmission::InterfacePtr(std::make_shared<QuotaAdmission>());
  });
}

QuotaAdmission::QuotaAdmission() : registry_(quota::evaluator::core::NewRegistry()) {}

void QuotaAdmission::SetQuotaRegistry(std::shared_ptr<corvadmission::QuotaRegistry> registry) {
  // A handle of another type, or one holding no registry, leaves the current registry in place, so
  // registry_ is not replaced by null here.
  if (auto h = std::dynamic_pointer_cast<RegistryHandle>(registry); h && h->registry) registry_ = h->registry;
}

Error QuotaAdmission::Validate() const {
  // Only the store is required: the constructor sets a registry, and Read does without a lister.
  if (!store_) return Error(base::FailedPrecondition("missing quota store"));
  return {};
}

quota::EvaluatorPtr QuotaAdmission::EvaluatorOf(const sadmission::Attributes& a) const {
  // The later steps dereference the object without a check of their own. They may do so because a
  // null or empty object gets no evaluator here and so is not charged.
  if (!a.GetSubresource().empty() || a.GetNamespace().empty() || !a.GetObject() || !*a.GetObject()) return nullptr;
  quota::EvaluatorPtr e = registry_->Get(a.GetKind().GroupKindOf());
  if (!e || !e->Handles(a.GetOperation())) return nullptr;
  return e;
}

QuotaAdmission::Charge QuotaAdmission::ChargeOf(const sadmission::Attributes& a) const {
  return CountOf(a, EvaluatorOf(a));
}

QuotaAdmission::Charge QuotaAdmission::CountOf(const sadmission::Attributes& a, quota::EvaluatorPtr evaluator) const {
  Charge c;
  if (!evaluator) return c;
  c.evaluator = std::move(evaluator);
  auto usage = c.evaluator->Usage(*a.GetObject());
  // An error comes with a null evaluator, just like a charge of nothing. Callers have to look at
  // err to tell the two apart.
  if (!usage.ok()) return {nullptr, {}, apierrors::ToError(apierrors::NewInternalError(Error(usage.status())))};
  c.delta = *usage;
  if (a.GetOperation() == Operation::kUpdate) {
    if (!a.GetOldObject() || !*a.GetOldObject()) return {};
    auto old = c.evaluator->Usage(*a.GetOldObject());
    if (!old.ok()) return {nullptr, {}, apierrors::ToError(apierrors::NewInternalError(Error(old.status())))};
    // An update is charged only the difference. For a single resource that goes from 2 to 5 the
    // delta is 3; from 5 to 2 it is -3 and the charge comes back empty.
    c.delta = quota::Subtract(c.delta, *old);
    if (quota::IsZeroOrNegative(c.delta)) return {};
  }
  return c;
}

listers::Got<std::vector<api::ResourceQuota>> QuotaAdmission::Read(const sadmission::request::Context& ctx,
                                                                   const std::string& ns, bool first) {
  // A lister without a synced function counts as synced. Later attempts skip the cache, because a
  // conflict has shown that the first copy was out of date.
  if (!first || !lister_ || (lister_synced_ && !lister_synced_())) return store_->List(ctx, ns);
  auto cached = lister_->List(ns);
  if (cached.err) return store_->List(ctx, ns);
  // Held only while written_ is compared with the cached list; the live reads above run without
  // it.
  base::MutexLock lock(mu_);
  for (auto& q : cached.value) {
    auto it = written_.find({ns, q.ObjectMeta.Name});
    if (it == written_.end()) continue;
    // With revision 12 written here and 11 in the cache, the written copy is used. Once the cache
    // shows 12 or later, the entry is dropped. Revisions are compared only within one UID, as a
    // quota made anew under the same name has its own usage.
    if (it->second.ObjectMeta.UID != q.ObjectMeta.UID || !Newer(it->second.ObjectMeta.ResourceVersion, q.ObjectMeta.ResourceVersion)) {
      written_.erase(it);  // the cache caught up, or the quota was made anew
    } else {
      q = it->second;
    }
  }
  return cached;
}

void QuotaAdmission::Wrote(const api::ResourceQuota& q) {
  base::MutexLock lock(mu_);
  auto [it, added] = written_.try_emplace({q.ObjectMeta.Namespace, q.ObjectMeta.Name}, q);
  // Racing writers may report out of order: keep the newest.
  if (!added && (it->second.ObjectMeta.UID != q.ObjectMeta.UID ||
                 Newer(q.ObjectMeta.ResourceVersion, it->second.ObjectMeta.ResourceVersion))) {
    // If writes at revisions 14 and 15 are reported as 15, then 14, the entry stays at 15. A
    // different UID replaces it whatever the revisions say.
    it->second = q;
  }
}

void QuotaAdmission::GiveBack(const sadmission::request::Context& ctx, const sadmission::Attributes& a,
                              const Charge& c, const std::set<std::string>* only) {
  std::set<std::string> done;
  // No turn is taken here, so a charge may write the same quota meanwhile. The conflict this
  // causes is settled by listing again, and done keeps a settled quota from being reduced twice.
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    auto quotas = store_->List(ctx, a.GetNamespace());
    if (quotas.err) break;
    bool conflicted = false;
    for (auto& q : quotas.value) {
      const std::string& name = q.ObjectMeta.Name;
      if ((only && !only->contains(name)) || done.contains(name) || !c.evaluator->Matches(q, *a.GetObject())) continue;
      const std::vector<std::string> matched = c.evaluator->MatchingResources(Names(q.Spec.Hard));
      // The same mask as in ChargeHeld, so only resources this quota limits are taken off.
      const quota::ResourceList taken = quota::Mask(c.delta, std::set<std::string>(matched.begin(), matched.end()));
      bool changed = false;
      for (const auto& [resource, v] : taken) {
        auto used = q.Status.Used.find(resource);
        // Only resources the write added to are reduced, and only where usage is on record.
        if (used == q.Status.Used.end() || v.Sign() <= 0) continue;
        quota::ResourceList left = quota::Subtract({{resource, used->second}}, {{resource, v}});
        // With 5 used and 2 to give back, 3 remain. With 1 used the result would be -1 and zero is
        // stored, as can happen when usage was recounted in between.
        used->second = left.at(resource).Sign() < 0 ? quota::Count(0) : left.at(resource);
        changed = true;
      }
      if (!changed) {
        done.insert(name);
        continue;
      }
      auto written = store_->UpdateStatus(ctx, q);
      if (!written.err) {
        done.insert(name);
        Wrote(written.value);
      } else if (apierrors::IsConflict(written.err)) {
        conflicted = true;
      } else {
        base::LogWarning("resource quota {}/{}: could not give back a refused write's charge: {}", a.GetNamespace(),
                         name, written.err.Text());
        // An error other than a conflict is not tried again, but the remaining quotas still get
        // their share back.
        done.insert(name);
      }
    }
    if (!conflicted) return;
  }
  // Reached when a list failed or when conflicts used up all attempts.
  base::LogWarning("resource quotas of namespace {}: a refused write's charge stays until the next recount",
                   a.GetNamespace());
}

void QuotaAdmission::Revert(const sadmission::request::Context& ctx, const sadmission::Attributes& a) {
  // Counted afresh from the attributes, because Admit keeps no record of what it charged.
  const Charge c = ChargeOf(a);
  if (!c.evaluator || c.err) return;
  // Admit charged only quotas its first read named (the cache's, once
  // synced): where that read names none for the object there is nothing to
  // give back, and no live list to make for every refused write.
  auto named = Read(ctx, a.GetNamespace(), true);
  // A failed read proves nothing about the quotas, so it falls through to GiveBack, which lists
  // them live.
  if (!named.err && std::none_of(named.value.begin(), named.value.end(), [&](const api::ResourceQuota& q) {
        return c.evaluator->Matches(q, *a.GetObject());
      })) {
    return;
  }
  GiveBack(ctx, a, c, nullptr);
}

Error QuotaAdmission::Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) {
  quota::EvaluatorPtr evaluator = EvaluatorOf(a);
  if (!evaluator) return {};
  // Quotas already charged in an earlier attempt; a retry charges only the
  // ones whose write conflicted. A refusal part-way gives their share back.
  std::set<std::string> charged;
  Charge c;
  Error err = ChargeQuotas(ctx, a, evaluator, c, charged);
  // A name gets into charged only after TurnKeys has filled c, so GiveBack can rely on its
  // evaluator being set.
  if (err && !charged.empty()) GiveBack(ctx, a, c, &charged);
  return err;
}

namespace {
Error KeptConflicting(const std::string& ns) {
  return apierrors::ToError(apierrors::NewInternalError(
      Error(base::Aborted(fmt::format("resource quota updates in namespace {} kept conflicting", ns)))));
}
}  // namespace

Error QuotaAdmission::ChargeQuotas(const sadmission::request::Context& ctx, const sadmission::Attributes& a,
                                   const quota::EvaluatorPtr& evaluator, Charge& c, std::set<std::string>& charged) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    std::set<QuotaTurns::Key> keys;
    // Empty keys with no error mean success: no quota covers the object, all of them are charged,
    // or the update costs no more.
    if (Error err = TurnKeys(ctx, a, evaluator, c, charged, keys); err || keys.empty()) return err;
    // Waits no longer than the request: a turn held long (a slow store)
    // must not keep every create of the namespace past its own deadline.
    auto turn = turns_.Take(std::move(keys), ctx.Done());
    if (!turn) return ctx.Err();
    bool conflicted = false;
    // The turn ends with each pass of the loop, so a retry has to queue again. Turns order only
    // the charges of this process; another writer can still cause a conflict.
    if (Error err = ChargeHeld(ctx, a, evaluator, c, charged, attempt, conflicted); err || !conflicted) return err;
  }
  return KeptConflicting(a.GetNamespace());
}

Error QuotaAdmission::TurnKeys(const sadmission::request::Context& ctx, const sadmission::Attributes& a,
                               const quota::EvaluatorPtr& evaluator, Charge& c, const std::set<std::string>& charged,
                               std::set<QuotaTurns::Key>& keys) {
  const quota::Object& obj = *a.GetObject();
  // Checked on every attempt, so a request that has ended stops retrying even if its turn would be
  // free.
  if (Error err = ctx.Err()) return err;
  // Which quotas to take turns on: the cache's word is enough for names.
  auto quotas = Read(ctx, a.GetNamespace(), true);
  if (quotas.err) return apierrors::ToError(apierrors::NewInternalError(quotas.err));
  for (const auto& q : quotas.value) {
    if (!charged.contains(q.ObjectMeta.Name) && evaluator->Matches(q, obj)) keys.insert({a.GetNamespace(), q.ObjectMeta.Name});
  }
  if (keys.empty()) return {};
  // What the object costs, counted once some quota covers it: most
  // namespaces have none.
  if (!c.evaluator) {
    // Counted once and kept for later attempts, so every quota is charged, and given back, the
    // same delta.
    c = CountOf(a, evaluator);
    if (c.err) return c.err;
    if (!c.evaluator) keys.clear();  // an update that costs no more
  }
  return {};
}

Error QuotaAdmission::ChargeHeld(const sadmission::request::Context& ctx, const sadmission::Attributes& a,
                                 const quota::EvaluatorPtr& evaluator, const Charge& c, std::set<std::string>& charged,
                                 int attempt, bool& conflicted) {
  const quota::Object& obj = *a.GetObject();
  const quota::ResourceList& delta = c.delta;
  // Another charge may have written while this one waited: read again
  // (the cache and this plugin's own copies on a first attempt).
  auto quotas = Read(ctx, a.GetNamespace(), attempt == 0);
  if (quotas.err) return apierrors::ToError(apierrors::NewInternalError(quotas.err));

  // Writes wait until all the quotas have passed. If the second one refuses, the first has not
  // been touched in this attempt.
  std::vector<api::ResourceQuota> updates;
  for (auto& q : quotas.value) {
    // The fresh list is filtered again, so a quota that appeared after TurnKeys is charged as
    // well. No turn is held for it, and only the version check on its write guards it.
    if (charged.contains(q.ObjectMeta.Name) || !evaluator->Matches(q, obj)) continue;
    const std::vector<std::string> matched = evaluator->MatchingResources(Names(q.Spec.Hard));
    if (auto s = evaluator->Constraints(matched, obj); !s.ok()) {
      return Forbid(a, fmt::format("failed quota: {}: {}", q.ObjectMeta.Name, s.message()));
    }
    const std::set<std::string> mask(matched.begin(), matched.end());
    quota::ResourceList used = quota::Mask(q.Status.Used, mask);
    if (used.size() != mask.size()) {
      // No usage recorded yet: count the namespace when the evaluator can.
      auto stats = evaluator->UsageStats({a.GetNamespace(), q.Spec.Scopes, quota::Mask(q.Spec.Hard, mask)});
      if (!stats.ok()) return Forbid(a, "status unknown for quota: " + q.ObjectMeta.Name);
      // Fills gaps only. With pods recorded as 4 and cpu missing, the count supplies cpu and pods
      // stays 4.
      for (const auto& [name, v] : *stats) used.try_emplace(name, v);
    }
    const quota::ResourceList requested = quota::Mask(delta, mask);
    const quota::ResourceList next = quota::Add(used, requested);
    std::vector<std::string> exceeded;
    for (const auto& [name, v] : requested) {
      auto hard = q.Spec.Hard.find(name);
      // Reaching the limit is allowed: with a hard limit of 10 and 8 used, 2 more pass and 3 more
      // do not. A resource that does not grow is not checked, so an update can lower one that is
      // already over its limit.
      if (v.Sign() > 0 && hard != q.Spec.Hard.end() && next.at(name).Cmp(hard->second) > 0) exceeded.push_back(name);
    }
    if (!exceeded.empty()) {
      const std::set<std::string> over(exceeded.begin(), exceeded.end());
      return Forbid(a, fmt::format("exceeded quota: {}, requested: {}, used: {}, limited: {}", q.ObjectMeta.Name,
                                   quota::Format(quota::Mask(requested, over)),
                                   quota::Format(quota::Mask(used, over)),
                                   quota::Format(quota::Mask(q.Spec.Hard, over))));
    }
    // Stores the whole sum, including usage that was only counted above, so the next charge finds
    // it recorded.
    for (const auto& [name, v] : next) q.Status.Used[name] = v;
    updates.push_back(std::move(q));
  }

  for (const auto& q : updates) {
    auto written = store_->UpdateStatus(ctx, q);
    if (!written.err) {
      charged.insert(q.ObjectMeta.Name);
      Wrote(written.value);
    } else if (apierrors::IsConflict(written.err)) {
      // The loop goes on to the other quotas. If A is written and B conflicts, charged holds A and
      // the next attempt deals with B alone. Should B then refuse, A gets its share back.
      conflicted = true;
    } else {
      return apierrors::ToError(apierrors::NewInternalError(written.err));
    }
  }
  return {};
}

// What an AdmitLater call carries from step to step, kept alive by the callbacks that capture it.
// It has no lock: one step at a time uses it, and whoever passes it on must leave it alone
// afterwards.
struct QuotaAdmission::Pending {
  sadmission::request::Context ctx;
  std::shared_ptr<const sadmission::Attributes> a;
  quota::EvaluatorPtr evaluator;
  std::shared_ptr<base::Executor> then;
  std::function<void(Error)> done;
  Charge c;
  std::set<std::string> charged;
  int attempt = 0;
};

void QuotaAdmission::AdmitLater(const sadmission::request::Context& ctx, std::shared_ptr<const sadmission::Attributes> a,
                                std::shared_ptr<base::Executor> then, std::function<void(Error)> done) {
  quota::EvaluatorPtr evaluator = EvaluatorOf(*a);
  // Nothing to charge, so done runs right here, before AdmitLater returns.
  if (!evaluator) return done({});
  auto p = std::make_shared<Pending>();
  p->ctx = ctx;
  p->a = std::move(a);
  p->evaluator = std::move(evaluator);
  p->then = std::move(then);
  p->done = std::move(done);
  Attempt(std::move(p));
}

void QuotaAdmission::Attempt(std::shared_ptr<Pending> p) {
  // Stops at the same limit as ChargeQuotas. Finish then gives back whatever the earlier attempts
  // wrote.
  if (p->attempt >= kMaxAttempts) return Finish(p, KeptConflicting(p->a->GetNamespace()));
  std::set<QuotaTurns::Key> keys;
  if (Error err = TurnKeys(p->ctx, *p->a, p->evaluator, p->c, p->charged, keys); err || keys.empty()) {
    return Finish(p, err);
  }
  // The turn's wait ends with the request, as Take's does; the charge
  // goes on on `then` (the thread that gave the turn back only posts).
  auto turn = turns_.TakeOrLater(std::move(keys), p->ctx.Done(), [this, p](std::shared_ptr<QuotaTurns::Held> t) {
    p->then->Post([this, p, t = std::move(t)]() mutable {
      // No turn means the request ended first, so its own error becomes the answer.
      if (!t) return Finish(p, p->ctx.Err());
      ChargeInTurn(p, std::move(t));
    });
  });
  // A free turn is used on the calling thread, so done may run before AdmitLater returns. With no
  // turn, p may already be in use on another thread and must not be touched here.
  if (turn) ChargeInTurn(p, std::move(turn));
}

void QuotaAdmission::ChargeInTurn(const std::shared_ptr<Pending>& p, std::shared_ptr<QuotaTurns::Held> turn) {
  bool conflicted = false;
  Error err = ChargeHeld(p->ctx, *p->a, p->evaluator, p->c, p->charged, p->attempt, conflicted);
  // Given up before going on. Otherwise the next Attempt would find its own keys taken and queue
  // behind itself, and Finish would make its store calls and run done while other charges wait.
  turn.reset();
  if (err || !conflicted) return Finish(p, std::move(err));
  // Any attempt number but 0 makes ChargeHeld read the quotas live.
  ++p->attempt;
  Attempt(p);
}

void QuotaAdmission::Finish(const std::shared_ptr<Pending>& p, Error err) {
  // A refusal part-way gives back what earlier attempts charged.
  if (err && !p->charged.empty()) GiveBack(p->ctx, *p->a, p->c, &p->charged);
  // Any charge has been given back by now, so a caller that tries again at once is not refused
  // because of its own leftover. Moving done out also frees what it captured after the call, even
  // if p lives on in a callback.
  auto done = std::move(p->done);
  done(std::move(err));
}

}  // namespace unicorv::plugin::pkg::admission::resourcequota
