// APIObjectVersioner: resource versions as the decimal text of store
// revisions in the resourceVersion member of object and list metadata ("" is
// revision 0). One stateless instance serves the whole process.
#pragma once

#include <cstdint>

#include "server/storage/interfaces.h"

namespace unicorv::server::storage::hoard {

class APIObjectVersioner final : public storage::Versioner {
 public:
  // "" reads as 0; other texts must be unsigned decimal numbers.
  base::Result<uint64_t> ObjectResourceVersion(runtime::Object& obj) const override;
  base::Status UpdateList(runtime::Object& list, uint64_t rv) const override;
  base::Status UpdateObject(runtime::Object& obj, uint64_t rv) const override;
  // -1, 0 or 1 as a's version is below, equal to or above b's, as numbers.
  // Both must carry versions the storage layer wrote: an unreadable one ends
  // the process.
  int CompareResourceVersion(runtime::Object& a, runtime::Object& b) const;
};

// The shared instance.
const APIObjectVersioner& Versioner();

}  // namespace unicorv::server::storage::hoard
