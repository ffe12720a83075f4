#include "base/http/detach.h"

#include "base/http/http.h"

namespace unicorv::base::http {

std::shared_ptr<DetachedStream> DetachStream(ResponseWriter& w) {
  auto* d = dynamic_cast<Detachable*>(&w);
  return d ? d->Detach() : nullptr;
}

}  // namespace unicorv::base::http
