// Later: a check of a request's chain that cannot be made at once (a
// remote's review), made holding no thread. A filter gives its thread a
// Later (AskingLater); a member of its chain that would wait sets `wait`
// and answers as if it had no say, the filter drops that pass, starts the
// wait and, once `resumed` ran, asks the whole chain again on a handler
// thread with the same Later, whose `found` the member that set `found_by`
// answers from. Without a Later the member asks on its thread.
//
// Each filter has its own slot, named by `Tag`: one filter's chain runs
// inside another's call, and neither may see the other's Later.
//
// A pass asked ahead of the request (the server's admission of a body still
// coming, AskingAhead) starts no wait: the filter whose member would wait
// ends the pass there and says so in `would_wait`.
#pragma once

#include <functional>
#include <memory>

namespace unicorv::server::endpoints::request {

struct Later {
  // What the wait found, given to `resumed` (once, on any thread).
  using Resumed = std::function<void(std::shared_ptr<const void> found)>;
  // Starts the wait; it returns what must live until the request's answer
  // is over (the wait's own state), which the filter keeps.
  std::function<std::shared_ptr<void>(Resumed resumed)> wait;
  const void* wait_by = nullptr;  // the member that set `wait`
  std::shared_ptr<const void> found;
  const void* found_by = nullptr;
};

namespace internal {
template <class Tag>
inline thread_local Later* current_later = nullptr;
}  // namespace internal

// The Later this thread asks `Tag`'s chain with, or null.
template <class Tag>
Later* CurrentLater() {
  return internal::current_later<Tag>;
}

// Sets the thread's Later for `Tag` while it lives.
template <class Tag>
class AskingLater {
 public:
  explicit AskingLater(Later* l) : prev_(internal::current_later<Tag>) { internal::current_later<Tag> = l; }
  ~AskingLater() { internal::current_later<Tag> = prev_; }
  AskingLater(const AskingLater&) = delete;
  AskingLater& operator=(const AskingLater&) = delete;

 private:
  Later* prev_;
};

// The pass this thread asks ahead of its request, or null.
struct Ahead {
  bool would_wait = false;
};

namespace internal {
inline thread_local Ahead* current_ahead = nullptr;
}  // namespace internal

inline Ahead* AskedAhead() { return internal::current_ahead; }

class AskingAhead {
 public:
  explicit AskingAhead(Ahead* a) : prev_(internal::current_ahead) { internal::current_ahead = a; }
  ~AskingAhead() { internal::current_ahead = prev_; }
  AskingAhead(const AskingAhead&) = delete;
  AskingAhead& operator=(const AskingAhead&) = delete;

 private:
  Ahead* prev_;
};

}  // namespace unicorv::server::endpoints::request
