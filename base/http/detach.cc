/*
 * Finds the detachable side of a response writer and hands out its stream or later answer, null
 * when the writer has none. The shared-part writes join their parts into one string and pass it to
 * WriteIfFits as a single write.
 */
#include "base/http/detach.h"

#include "base/http/answer_later.h"
#include "base/http/http.h"

namespace unicorv::base::http {

namespace {
Detachable* DetachableOf(ResponseWriter& w) {
  if (Detachable* d = w.AsDetachable()) return d;
  return dynamic_cast<Detachable*>(&w);
}
}  // namespace

std::shared_ptr<DetachedStream> DetachStream(ResponseWriter& w) {
  auto* d = DetachableOf(w);
  return d ? d->Detach() : nullptr;
}

void DetachedStream::PostTask(std::shared_ptr<Task> t) {
  // The closure owns a reference, so the task lives until it has run.
  Post([t = std::move(t)] { t->Run(); });
}

DetachedStream::Fit DetachedStream::WriteSharedIfFits(std::span<const std::shared_ptr<const std::string>> parts) {
  // Joined in the thread's buffer, which keeps the room of a few events
  // between calls; a call inside another on this thread joins in its own.
  constexpr size_t kKept = 16 << 10;
  thread_local std::string kept;
  thread_local bool in_use = false;
  std::string own;
  const bool mine = !in_use;
  std::string& joined = mine ? kept : own;
  in_use = true;
  joined.clear();
  for (const auto& p : parts) joined.append(*p);
  const Fit fit = WriteIfFits(joined);
  if (mine) {
    in_use = false;
    // Clearing a string keeps its capacity, so one large event would otherwise hold its memory for
    // the thread's life; past 16 KiB the buffer is swapped away.
    if (kept.capacity() > kKept) std::string().swap(kept);
  }
  return fit;
}

DetachedStream::Fit DetachedStream::WriteSharedIfRoom(std::span<const std::shared_ptr<const std::string>> parts) {
  // The empty write only asks whether there is room, which spares joining the parts when there is
  // none.
  return Write({}) ? WriteSharedIfFits(parts) : Fit::kWaits;
}

std::shared_ptr<LaterAnswer> AnswerLater(ResponseWriter& w) {
  auto* d = DetachableOf(w);
  return d ? d->AnswerLater() : nullptr;
}

std::shared_ptr<LaterAnswer> DetachForwarder::AnswerLater() {
  // The first answer obtained is kept, so repeated calls return the same one; a null result is
  // asked for again.
  if (!later_) later_ = http::AnswerLater(inner_);
  return later_;
}

}  // namespace unicorv::base::http
