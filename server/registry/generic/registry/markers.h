// The store's private signals from inside an update function to the code
// around it. They never reach a client.
#pragma once

#include "base/status.h"
#include "machinery/util/errors/errors.h"

namespace unicorv::server::registry::generic::registry {

// A graceful deletion is already pending.
inline constexpr base::ErrorKind kAbortDelete{base::Code::kAborted, "abort delete"};
// The object is to be removed at once.
inline constexpr base::ErrorKind kDeleteNow{base::Code::kAborted, "delete now"};
// An update removed the last finalizer of an object due for deletion.
inline constexpr base::ErrorKind kEmptiedFinalizers{base::Code::kAborted, "emptied finalizers"};

inline machinery::util::errors::Error AbortDelete() { return base::Sentinel<kAbortDelete>(); }
inline machinery::util::errors::Error DeleteNow() { return base::Sentinel<kDeleteNow>(); }
inline machinery::util::errors::Error EmptiedFinalizers() { return base::Sentinel<kEmptiedFinalizers>(); }

inline bool IsMarker(const machinery::util::errors::Error& err, const base::ErrorKind& kind) {
  return err.status() != nullptr && base::Is(*err.status(), kind);
}
inline bool IsAbortDelete(const machinery::util::errors::Error& err) { return IsMarker(err, kAbortDelete); }
inline bool IsDeleteNow(const machinery::util::errors::Error& err) { return IsMarker(err, kDeleteNow); }
inline bool IsEmptiedFinalizers(const machinery::util::errors::Error& err) {
  return IsMarker(err, kEmptiedFinalizers);
}

}  // namespace unicorv::server::registry::generic::registry
