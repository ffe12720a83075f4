// Watch events encoded once for every watcher that writes the same event
// object in the same form, kept in a cache the process shares: one change to
// thousands of watches is encoded once.
//
// What the cache holds is memory held for answers: it is counted once, at
// the bytes it holds, in the serving API server's answer budget, as an
// owner of its own among the ordinary users (not in the reserve, which up
// to 64 MB of it could fill).
// An entry the budget has no room for is not kept, so the cache stays
// within the budget as well as within its own bound (64 MB, 1,024 entries);
// entries nobody used for 10 s go, so what it counts goes back once the
// watches that wanted the bytes are served or gone.
#pragma once

#include <memory>
#include <string>

#include "base/http/answer_budget.h"
#include "machinery/watch/watch.h"
#include "server/endpoints/handlers/watch_sink.h"

namespace unicorv::server::endpoints::handlers {

// The budget the cache is counted in from now on (null: none). The cache
// starts empty then. A process serves one API server: the last one started
// counts it.
void CountEncodedEventsIn(std::shared_ptr<base::http::AnswerBudget> budget);

namespace internal {

// The envelope of `ev` for `enc`, from the cache or encoded now; null when
// encoding failed (reported).
std::shared_ptr<const std::string> SharedEnvelope(const machinery::watch::Event& ev, const SinkEncoding& enc);

}  // namespace internal

}  // namespace unicorv::server::endpoints::handlers
