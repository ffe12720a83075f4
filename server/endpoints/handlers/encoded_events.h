// Watch events encoded once for every watcher that writes the same event
// object in the same form, kept in a cache the process shares: one change to
// thousands of watches is encoded once.
//
// A watcher names its form once, with what its events' self links depend
// on, so a look-up neither makes the link nor formats a key. A watcher that
// is its form's only one (such as an informer of this process) encodes its
// events itself, past the cache: no other watch could use the bytes. The last
// envelopes a thread handed out are kept beside the cache for that thread
// (by weak reference: the cache's entries own the bytes), so the watches
// one loop writes find an event's bytes without the cache's lock: it is
// taken once per event and thread, not once per watch.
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

#include <cstddef>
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

// What a watcher's envelopes are told apart by: its form and what its self
// links are made of (namer, resource, and the request's namespace and name
// that a link falls back to). Made once per watcher, which it counts among
// its form's watchers while it lives (copies count once).
struct EventForm {
  struct Watcher;
  std::string key;
  size_t hash = 0;
  std::shared_ptr<const Watcher> watcher;
  // No other watcher of this form lives now.
  bool Alone() const;
};
EventForm FormOf(const SinkEncoding& enc);

// The envelope of `ev` for `enc` (whose form is `form`), from the cache or
// encoded now; null when encoding failed (reported).
std::shared_ptr<const std::string> SharedEnvelope(const machinery::watch::Event& ev, const SinkEncoding& enc,
                                                  const EventForm& form);

// The look-ups so far that missed their thread's last envelopes and took
// the cache's lock.
size_t SharedLookups();

}  // namespace internal

}  // namespace unicorv::server::endpoints::handlers
