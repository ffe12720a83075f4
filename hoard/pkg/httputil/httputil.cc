/*
 * Discards an HTTP body chunk by chunk until an error or empty chunk, then destroys it.
 */
#include "hoard/pkg/httputil/httputil.h"

namespace unicorv::hoard::pkg::httputil {

void GracefulClose(std::unique_ptr<base::http::BodyStream> body) {
  if (!body) return;
  while (true) {
    auto chunk = body->Next();
    if (!chunk.ok() || chunk->empty()) break;
  }
  body.reset();
}

}  // namespace unicorv::hoard::pkg::httputil
