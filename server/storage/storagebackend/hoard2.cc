#include "server/storage/storagebackend/hoard2.h"

namespace unicorv::server::storage::storagebackend {

base::Result<Backend> NewHoard2Storage(const Config&) {
  return base::Unimplemented("the hoard2 storage type is not built yet");
}

}  // namespace unicorv::server::storage::storagebackend
