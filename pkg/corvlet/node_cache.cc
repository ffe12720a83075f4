/*
 * Mirrors a single Node into a local store and hands out copies of it. New builds a list-watch
 * filtered to the node's name and passes it to NewFromLW, which starts a reflector that fills the
 * store Get reads.
 */
#include "pkg/corvlet/node_cache.h"

#include "client/tools/cache/listwatch.h"
#include "machinery/fields/fields.h"
#include "machinery/reflect/type.h"

namespace unicorv::pkg::corvlet {

namespace cache = ::unicorv::client::tools::cache;

NodeCache::NodeCache(std::string name) : name_(std::move(name)), store_(cache::NewIndexer(cache::MetaNamespaceKeyFunc, {})) {}

NodeCache::~NodeCache() = default;

base::Result<std::unique_ptr<NodeCache>> NodeCache::New(const client::corvane::Clientset* client,
                                                        const std::string& name, std::stop_token stop) {
  // No reflector is created on this path, so the store stays empty and Get returns null.
  if (!client) return std::unique_ptr<NodeCache>(new NodeCache(name));
  return NewFromLW(cache::NewListWatchFromClient(client->CoreV1()->RESTClient(), "nodes", "",
                                                 machinery::fields::Selector::HasTerm("metadata.name", name)),
                   name, stop);
}

base::Result<std::unique_ptr<NodeCache>> NodeCache::NewFromLW(std::shared_ptr<cache::ListerWatcher> lw,
                                                              std::string name, std::stop_token stop) {
  std::unique_ptr<NodeCache> c(new NodeCache(std::move(name)));
  c->reflector_ = cache::Reflector::New(std::move(lw), machinery::reflect::TypeOf<v1::Node>(), c->store_,
                                        base::clock::Duration::zero());
  // On an error the half-built cache is destroyed here and the caller gets only the status.
  UNICORV_RETURN_IF_ERROR(c->reflector_->RunUntil(stop));
  return c;
}

std::shared_ptr<const v1::Node> NodeCache::Get() const {
  // Nodes have no namespace, so the store's key is the bare name.
  auto found = store_->GetByKey(name_);
  if (!found.ok() || !found->second) return nullptr;
  const auto* obj = found->first.object();
  const auto* n = obj ? obj->As<v1::Node>() : nullptr;
  // The copy keeps a caller's node unchanged when a later watch event replaces the stored one.
  return n ? std::make_shared<const v1::Node>(*n) : nullptr;
}

}  // namespace unicorv::pkg::corvlet
