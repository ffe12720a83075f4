/*
 * Chooses a storage backend by the configured type. The version-3 path takes the client shared by
 * backends with equal endpoints and TLS files, starts a compactor on it and builds the store over
 * both settings and client. Each successful result pairs the storage with the function that
 * releases it.
 */
#include "server/storage/storagebackend/factory.h"

#include <fmt/format.h>

#include "server/storage/hoard/metrics.h"
#include "server/storage/hoard3/compactor.h"
#include "server/storage/hoard3/store.h"
#include "server/storage/storagebackend/hoard2.h"
#include "server/storage/storagebackend/shared_client.h"
#include "server/storage/storagebackend/tls.h"

namespace unicorv::server::storage::storagebackend {

namespace clientv3 = ::unicorv::hoard::clientv3;

namespace {

base::Result<Backend> NewHoard3Storage(const Config& c) {
  // A refused configuration returns here, before a compactor exists that would need stopping.
  UNICORV_ASSIGN_OR_RETURN(std::shared_ptr<clientv3::Client> client, SharedClient(c));
  std::shared_ptr<hoard3::Compactor> compactor(hoard3::StartCompactor(client));

  value::TransformerPtr transformer = c.Transformer;
  // The stores below are handed a transformer in either case; the identity stands in for an unset
  // one.
  if (!transformer) transformer = std::make_shared<value::MutableTransformer>(value::IdentityTransformer());
  std::shared_ptr<Interface> storage;
  if (c.Quorum) {
    storage = hoard3::New(client, c.Codec, c.Prefix, std::move(transformer));
  } else {
    storage = hoard3::NewWithNoQuorumRead(client, c.Codec, c.Prefix, std::move(transformer));
  }
  // The client closes when the last backend sharing it lets go.
  DestroyFunc destroy = [client, compactor]() mutable {
    // Stopped before this backend's hold on the client goes, because the compactor works through
    // that client. A second call finds the pointer empty and skips this.
    if (compactor) (void)compactor->Stop();
    compactor.reset();
    client.reset();
  };
  return Backend{std::move(storage), std::move(destroy)};
}

}  // namespace

base::Result<Backend> Create(const Config& c) {
  // The version-2 helper's metrics are served from the first storage on,
  // whether or not a resource is stored there.
  hoard::metrics::Register();
  if (c.Type == kStorageTypeHoard2) return NewHoard2Storage(c);
  // The match is exact, so "Hoard3" falls through to the error.
  if (c.Type == kStorageTypeUnset || c.Type == kStorageTypeHoard3) return NewHoard3Storage(c);
  return base::InvalidArgument("unknown storage type: " + c.Type);
}

}  // namespace unicorv::server::storage::storagebackend
