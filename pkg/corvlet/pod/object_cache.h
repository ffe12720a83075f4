// The caching manager behind the secret and config map managers: a
// reference-counted cache of the objects the registered pods name, each
// fetched again once older than its lifetime (60 s, or the node's
// "node.alpha.corvane.internal/ttl" annotation in seconds). Registering a
// pod forces the next read of each object it names to fetch; a read of an
// object no registered pod names fails. New references are added before old
// ones are dropped, so an object named by both versions of a pod stays.
//
// Thread safety: the manager's lock, then the store's; each cached object
// has its own lock, held across its fetch, so reads of different objects run
// in parallel.
#pragma once

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/strings/quote.h"
#include "machinery/api/errors/errors.h"
#include "pkg/corvlet/pod/pod_manager.h"

namespace unicorv::pkg::corvlet::pod {

inline constexpr char kObjectTTLAnnotationKey[] = "node.alpha.corvane.internal/ttl";
inline constexpr std::chrono::seconds kDefaultObjectTTL{60};

using GetObjectTTLFunc = std::function<std::optional<std::chrono::seconds>()>;
// The lifetime a node's annotation sets; none without a node or a number.
GetObjectTTLFunc GetObjectTTLFromNodeFunc(std::function<std::shared_ptr<const v1::Node>()> get_node);

// The names a pod visitor reports, each once.
template <typename Visit>
std::set<std::string> NamesVisited(const v1::Pod& pod, Visit visit) {
  std::set<std::string> out;
  visit(pod, [&](const std::string& n) {
    out.insert(n);
    return true;
  });
  return out;
}

// How one kind of object is named by pods and fetched.
template <typename T>
struct ObjectKind {
  using Error = ::unicorv::machinery::util::errors::Error;
  const char* kKind;  // "secret", "configmap"
  std::function<std::set<std::string>(const v1::Pod&)> Names;
  // (namespace, name, resource version: "0" for a refresh, else "");
  // empty: nothing to fetch from, and every read fails.
  std::function<std::pair<T, Error>(const std::string&, const std::string&, const std::string&)> Fetch;
};

template <typename T>
class CachingObjectManager final : public PodRegistrar {
 public:
  using Error = ::unicorv::machinery::util::errors::Error;

  CachingObjectManager(ObjectKind<T> kind, GetObjectTTLFunc ttl, base::clock::PassiveClock* clock = nullptr)
      : traits_(std::move(kind)), ttl_(std::move(ttl)), clock_(clock) {}

  std::pair<std::optional<T>, Error> Get(const std::string& ns, const std::string& name) {
    std::shared_ptr<Data> data;
    {
      base::MutexLock lock(store_mu_);
      auto it = items_.find({ns, name});
      if (it != items_.end()) {
        if (!it->second.data) it->second.data = std::make_shared<Data>();
        data = it->second.data;
      }
    }
    // Not a missing object: a reader that goes on without an optional
    // object it cannot find must not go on without one it never asked for.
    if (!data) {
      return {std::nullopt,
              Error(base::FailedPrecondition(fmt::format("{} {}/{} not registered", traits_.kKind,
                                                         base::strings::Quote(ns), base::strings::Quote(name))))};
    }
    if (!traits_.Fetch) {
      return {std::nullopt, Error(base::Unavailable(fmt::format("no API client to fetch {} {}/{} from",
                                                                traits_.kKind, base::strings::Quote(ns),
                                                                base::strings::Quote(name))))};
    }
    base::MutexLock lock(data->mu);
    if (data->err.IsNull() && data->object && Fresh(*data)) return {data->object, {}};
    bool refresh = data->object && data->err.IsNull();
    auto [fetched, err] = traits_.Fetch(ns, name, refresh ? "0" : "");
    bool not_found = machinery::api::errors::IsNotFound(err);
    if (err && !not_found && !data->object && data->err.IsNull()) return {std::nullopt, err};
    if ((!err && !Older(fetched, data->object)) || not_found) {
      data->object = err ? std::nullopt : std::optional<T>(std::move(fetched));
      data->err = err;
      data->updated = Now();
    }
    return {data->object, data->err};
  }

  void RegisterPod(const v1::Pod& pod) override {
    std::set<std::string> names = traits_.Names(pod);
    base::MutexLock lock(mu_);
    for (const auto& n : names) Add(pod.ObjectMeta.Namespace, n);
    Key key{pod.ObjectMeta.Namespace, pod.ObjectMeta.Name};
    auto prev = registered_.find(key);
    std::optional<v1::Pod> before;
    if (prev != registered_.end()) before = prev->second;
    registered_[key] = pod;
    if (before) {
      for (const auto& n : traits_.Names(*before)) Delete(before->ObjectMeta.Namespace, n);
    }
  }

  void UnregisterPod(const v1::Pod& pod) override {
    base::MutexLock lock(mu_);
    auto it = registered_.find({pod.ObjectMeta.Namespace, pod.ObjectMeta.Name});
    if (it == registered_.end()) return;
    v1::Pod before = it->second;
    registered_.erase(it);
    for (const auto& n : traits_.Names(before)) Delete(before.ObjectMeta.Namespace, n);
  }

 private:
  using Key = std::pair<std::string, std::string>;
  struct Data {
    base::Mutex mu;
    std::optional<T> object;
    Error err;
    base::clock::Time updated{};
  };
  struct Item {
    int refs = 0;
    std::shared_ptr<Data> data;  // null: the next read fetches
  };

  base::clock::Time Now() const {
    return clock_ ? clock_->Now() : base::clock::RealClock::Get().Now();
  }
  bool Fresh(const Data& d) const {
    std::chrono::seconds ttl = kDefaultObjectTTL;
    if (ttl_) {
      if (auto t = ttl_()) ttl = *t;
    }
    // The node's annotation may name any number of seconds: beyond a century
    // either way the clock's nanoseconds would overflow, and no process
    // tells the difference.
    constexpr std::chrono::seconds kMaxTTL = std::chrono::hours(24 * 365 * 100);
    ttl = std::clamp(ttl, -kMaxTTL, kMaxTTL);
    return Now() < d.updated + ttl;
  }
  // A version that is no number reads as 0 ("12abc" too, not 12); one
  // beyond the range reads as the largest.
  static uint64_t Version(const T& o) {
    uint64_t v = 0;
    const std::string& rv = o.ObjectMeta.ResourceVersion;
    auto [end, ec] = std::from_chars(rv.data(), rv.data() + rv.size(), v);
    if (ec == std::errc::result_out_of_range) return UINT64_MAX;
    if (ec != std::errc() || end != rv.data() + rv.size()) return 0;
    return v;
  }
  static bool Older(const T& fetched, const std::optional<T>& cached) {
    return cached && Version(fetched) < Version(*cached);
  }
  void Add(const std::string& ns, const std::string& name) {
    base::MutexLock lock(store_mu_);
    Item& it = items_[{ns, name}];
    ++it.refs;
    it.data = nullptr;
  }
  void Delete(const std::string& ns, const std::string& name) {
    base::MutexLock lock(store_mu_);
    auto it = items_.find({ns, name});
    if (it != items_.end() && --it->second.refs <= 0) items_.erase(it);
  }

  ObjectKind<T> traits_;
  GetObjectTTLFunc ttl_;
  base::clock::PassiveClock* clock_;
  base::Mutex mu_;
  std::map<Key, v1::Pod> registered_ GUARDED_BY(mu_);
  base::Mutex store_mu_;
  std::map<Key, Item> items_ GUARDED_BY(store_mu_);
};

}  // namespace unicorv::pkg::corvlet::pod
