/*
 * Keeps an indexed store of v1::Service objects that a reflector fills and List reads. New leads
 * to NewFromLW, which hands the reflector the same store_ that List later walks, so readers never
 * call the API themselves.
 */
#include "pkg/corvlet/service_cache.h"

#include "client/tools/cache/listwatch.h"
#include "machinery/fields/fields.h"
#include "machinery/reflect/type.h"

namespace unicorv::pkg::corvlet {

namespace cache = ::unicorv::client::tools::cache;

ServiceCache::ServiceCache()
    : store_(cache::NewIndexer(cache::MetaNamespaceKeyFunc, {{"namespace", cache::MetaNamespaceIndexFunc}})) {}

// Members are destroyed in reverse order of declaration, so reflector_ goes before this object's
// reference to store_.
ServiceCache::~ServiceCache() = default;

base::Result<std::unique_ptr<ServiceCache>> ServiceCache::New(const client::corvane::Clientset* client,
                                                              std::stop_token stop) {
  // Returns before a reflector exists: reflector_ stays null, while the constructor has already
  // made store_, so List needs no null check.
  if (!client) return std::unique_ptr<ServiceCache>(new ServiceCache());
  return NewFromLW(cache::NewListWatchFromClient(client->CoreV1()->RESTClient(), "services", "",
                                                 machinery::fields::Selector::Everything()),
                   stop);
}

base::Result<std::unique_ptr<ServiceCache>> ServiceCache::NewFromLW(std::shared_ptr<cache::ListerWatcher> lw,
                                                                    std::stop_token stop) {
  std::unique_ptr<ServiceCache> c(new ServiceCache());
  c->reflector_ = cache::Reflector::New(std::move(lw), machinery::reflect::TypeOf<v1::Service>(), c->store_,
                                        base::clock::Duration::zero());
  UNICORV_RETURN_IF_ERROR(c->reflector_->RunUntil(stop));
  return c;
}

std::vector<v1::Service> ServiceCache::List() const {
  std::vector<v1::Service> out;
  for (const auto& item : store_->List()) {
    // Items without an object, or holding another type, are skipped; the rest are copied, so
    // callers own the result.
    if (const auto* obj = item.object()) {
      if (const auto* s = obj->As<v1::Service>()) out.push_back(*s);
    }
  }
  return out;
}

}  // namespace unicorv::pkg::corvlet
