/*
 * Looks namespaces up in an informer's index and returns them as typed pointers, with no call to
 * the server. Each way a lookup can fail becomes an error beside a null namespace.
 */
#include "server/admission/initializer/clients.h"

#include "machinery/api/errors/errors.h"

namespace unicorv::server::admission::initializer {

namespace apierrors = machinery::api::errors;

namespace {

class IndexerLister final : public NamespaceLister {
 public:
  explicit IndexerLister(std::shared_ptr<const client::tools::cache::Indexer> i) : indexer_(std::move(i)) {}
  NamespaceResult Get(const std::string& name) const override {
    auto got = indexer_->GetByKey(name);
    if (!got.ok()) return {nullptr, Error(got.status())};
    const auto& [item, exists] = *got;
    const auto* ref = item.object_ref();
    // An absent key and an item that carries no object both come out as NotFound.
    if (!exists || !ref || !*ref) return {nullptr, apierrors::ToError(apierrors::NewNotFound({"", "namespace"}, name))};
    // ns points into the object that *ref owns. The returned pointer shares that ownership, so the
    // namespace stays valid after the cache drops its entry.
    const auto* ns = (*ref)->As<pkg::api::v1::Namespace>();
    if (!ns) return {nullptr, Error(base::Internal("namespace cache holds a " + (*ref)->TypeName()))};
    // Shares the cached object; readers must not change it.
    return {NamespacePtr(*ref, ns), {}};
  }

 private:
  std::shared_ptr<const client::tools::cache::Indexer> indexer_;
};

}  // namespace

std::shared_ptr<const NamespaceLister> NewIndexerNamespaceLister(
    std::shared_ptr<const client::tools::cache::Indexer> indexer) {
  return std::make_shared<IndexerLister>(std::move(indexer));
}

}  // namespace unicorv::server::admission::initializer
