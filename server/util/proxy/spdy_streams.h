// The streams of joined SPDY/3.1 sessions (exec, attach, port forwarding),
// counted as their frames pass the proxy: at most so many open at once in
// one session and for one user over all of theirs. Each forwarded
// connection is a pair of streams that holds a place at the node until it
// closes, so one client must not open them without end, and one user must
// not take every place the node has. A session that opens one past either
// share is ended.
//
// Only the frames' fixed headers are read: the compressed header blocks
// pass untouched, so the peers' compression stays in step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/shares.h"
#include "base/status.h"

namespace unicorv::server::util::proxy {

// What one user holds over all their sessions. Thread-safe.
class SpdyStreamBudget : public std::enable_shared_from_this<SpdyStreamBudget> {
 public:
  SpdyStreamBudget(size_t per_session, size_t per_user)
      : per_session_(per_session), held_(base::Shares::New({.per_owner = per_user})) {}

  class Session;
  // The count of one joined session of `user`.
  std::unique_ptr<Session> Open(std::string user);

  size_t held(const std::string& user);

 private:
  const size_t per_session_;
  const std::shared_ptr<base::Shares> held_;  // streams, per user
};

// One session's streams: each direction's bytes go through Scan in order,
// from the direction's one thread; both directions may run at once.
class SpdyStreamBudget::Session {
 public:
  enum class From { kClient, kBackend };
  ~Session();
  // ResourceExhausted once a stream past the session's or the user's share
  // was opened: the session is to be ended.
  base::Status Scan(From from, std::string_view bytes);
  size_t open();

 private:
  friend class SpdyStreamBudget;
  Session(std::shared_ptr<SpdyStreamBudget> b, std::string user)
      : budget_(std::move(b)), user_(std::move(user)), charge_(budget_->held_, {user_}) {}

  // A frame's fixed part, read across reads.
  struct Scanner {
    uint8_t head[12] = {};
    size_t have = 0;     // bytes of head read
    uint32_t skip = 0;   // payload bytes still to pass
  };
  base::Status Frame(From from, const uint8_t* head, size_t have);
  void Close(uint32_t id, uint8_t halves) REQUIRES(mu_);

  const std::shared_ptr<SpdyStreamBudget> budget_;
  const std::string user_;
  base::Shares::Charge charge_;  // the user's streams this session opened; used under mu_
  Scanner scan_[2];
  base::Mutex mu_;
  std::map<uint32_t, uint8_t> streams_ GUARDED_BY(mu_);  // open stream: halves closed so far
};

}  // namespace unicorv::server::util::proxy
