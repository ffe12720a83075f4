#include "base/http/handler_lines.h"

#include <algorithm>
#include <iterator>

#include "base/http/conn_share.h"
#include "base/shares.h"

namespace unicorv::base::http {

namespace {
// The caller of the task this thread runs from the lines; null otherwise.
thread_local const HandlerLines::Caller* current_caller = nullptr;
}  // namespace

namespace {
// The lines' bounds as the shared pools count theirs: reserved callers held
// to the whole alone, and with a bound a caller the small room of the rest.
base::ShareBounds LineBounds(const HandlerLines::Bounds& b) {
  base::ShareBounds s = b.per_key > 0 && b.max_queue > 0
                            ? base::ShareBounds::Fair(b.max_queue, b.per_key, b.reserve)
                            : base::ShareBounds{.total = b.max_queue,
                                                .per_owner = b.per_key,
                                                .reserve = std::min(b.reserve, b.max_queue)};
  s.reserved_whole_only = true;
  return s;
}
}  // namespace

HandlerLines::HandlerLines(base::WorkerPool& pool, Bounds b,
                           std::function<bool(const ConnInfo&, const bh::fields&)> reserved,
                           std::shared_ptr<const KnownTokens> known)
    : pool_(pool), b_(LineBounds(b)), reserved_(std::move(reserved)), known_(std::move(known)) {}

bool HandlerLines::RoomLocked(bool reserved, size_t waiting) const {
  const size_t per_key = b_.OwnerBound(reserved);
  if (per_key > 0 && waiting >= per_key) return false;
  // The reserved callers' tasks count against the others' part only past
  // the reserve: the cluster's own at work within it take no room of theirs.
  const size_t counted = reserved ? queued_ : queued_ - std::min(reserved_queued_, b_.reserve);
  return b_.total == 0 || counted < b_.WholeFor(reserved, waiting + 1);
}

bool HandlerLines::TrySubmit(std::string_view key, bool reserved, std::function<void()> fn) {
  return Put(key, reserved, false, std::move(fn));
}

bool HandlerLines::Put(std::string_view key, bool reserved, bool handed_back, std::function<void()> fn) {
  uint64_t id = 0;
  {
    base::MutexLock l(mu_);
    auto line = lines_.find(key);
    if (!handed_back && !RoomLocked(reserved, line == lines_.end() ? 0 : line->second.tasks.size())) return false;
    if (line == lines_.end()) line = lines_.emplace(std::string(key), Line{}).first;
    if (line->second.tasks.empty()) turns_.push_back(line);
    id = next_id_++;
    line->second.tasks.push_back({id, reserved, handed_back, std::move(fn)});
    ++(handed_back ? handed_back_ : queued_);
    if (!handed_back && reserved) ++reserved_queued_;
  }
  // The pool's task takes whichever line's turn it is when it runs: there
  // are as many of them as tasks waiting here.
  if (pool_.TrySubmit([this] { RunNext(); })) return true;
  std::function<void()> dropped;  // goes once the lock is let go
  base::MutexLock l(mu_);
  if (auto line = lines_.find(key); line != lines_.end()) {
    auto& tasks = line->second.tasks;
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
      if (it->id != id) continue;
      dropped = std::move(it->fn);
      tasks.erase(std::next(it).base());
      --(handed_back ? handed_back_ : queued_);
      if (!handed_back && reserved) --reserved_queued_;
      if (tasks.empty()) {
        turns_.erase(std::find(turns_.begin(), turns_.end(), line));
        lines_.erase(line);
      }
      return false;
    }
  }
  // Another pool task ran this one: one waiting now has none.
  ++owed_;
  return true;
}

bool HandlerLines::TrySubmitFor(const ConnInfo& conn, const bh::fields& head, std::function<void()> fn) {
  const bool reserved = reserved_ && reserved_(conn, head);
  return TrySubmit(HandlerKey(conn, head, reserved ? nullptr : known_.get()), reserved, std::move(fn));
}

HandlerLines::Caller HandlerLines::Current() { return current_caller ? *current_caller : Caller{}; }

bool HandlerLines::Again(const Caller& c, std::function<void()> fn) {
  return c.lines != nullptr && c.lines->Put(c.key, c.reserved, true, std::move(fn));
}

std::function<void()> HandlerLines::NextLocked(Caller& caller) {
  if (turns_.empty()) return nullptr;
  Lines::iterator line = turns_.front();
  turns_.pop_front();
  caller = {this, line->first, line->second.tasks.front().reserved};
  std::function<void()> task = std::move(line->second.tasks.front().fn);
  const Task& first = line->second.tasks.front();
  --(first.handed_back ? handed_back_ : queued_);
  if (!first.handed_back && first.reserved) --reserved_queued_;
  line->second.tasks.pop_front();
  if (line->second.tasks.empty()) {
    lines_.erase(line);
  } else {
    turns_.push_back(line);
  }
  return task;
}

void HandlerLines::RunNext() {
  std::function<void()> task;
  Caller caller;
  {
    base::MutexLock l(mu_);
    task = NextLocked(caller);
  }
  while (task) {
    current_caller = &caller;
    task();
    current_caller = nullptr;
    task = nullptr;  // what it holds goes before the next one
    base::MutexLock l(mu_);
    if (queued_ + handed_back_ == 0) owed_ = 0;
    if (owed_ == 0) break;
    --owed_;
    task = NextLocked(caller);
  }
}

size_t HandlerLines::queued() const {
  base::MutexLock l(mu_);
  return queued_;
}

size_t HandlerLines::queued_by(std::string_view key) const {
  base::MutexLock l(mu_);
  auto it = lines_.find(key);
  return it == lines_.end() ? 0 : it->second.tasks.size();
}

}  // namespace unicorv::base::http
