// Name lookups that end by a deadline. getaddrinfo may wait on a name
// server as long as the resolver's own retries take, with no way to end
// it; a lookup here runs on a small pool of the process's own and the
// caller waits for it only until its deadline or its stop, so a dial or a
// probe keeps its time-out whatever the name servers do. A lookup given up
// on ends on its pool thread and frees what it found. Numeric addresses
// are read at once, on the caller's thread.
//
// The pool's threads are shared out by owner (LookupOwnerScope): a name
// server that never answers holds a thread for as long as the resolver
// retries, so one owner's names on it could otherwise take every thread
// and leave the rest of the process's lookups waiting behind theirs.
#pragma once

#include <netdb.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/shares.h"

namespace unicorv::base {

struct AddrInfoFree {
  void operator()(addrinfo* a) const noexcept {
    if (a) ::freeaddrinfo(a);
  }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

struct LookupResult {
  // getaddrinfo's code; kTimedOut past the deadline, EAI_CANCELED on the
  // stop, EAI_AGAIN when the lookups' queue is full or the owner's lookups
  // under way hold its share of the threads.
  int rc = 0;
  AddrInfoList list;

  static constexpr int kTimedOut = EAI_SYSTEM - 1000;
  bool ok() const { return rc == 0; }
  bool timed_out() const { return rc == kTimedOut; }
  // As gai_strerror, "i/o timeout" past the deadline.
  const char* error() const;
};

// getaddrinfo(host, port, hints) ended by `deadline` or `stop`. An empty
// host or port is passed as null.
LookupResult Lookup(const std::string& host, const std::string& port, const addrinfo& hints,
                    std::chrono::steady_clock::time_point deadline, std::stop_token stop = {});

// As Lookup, but no thread waits for it: `done` runs once with the result,
// on a lookup thread (on the caller's, before the call returns, for a
// numeric address, an empty host, or EAI_AGAIN when the queue is full). It
// has no deadline of its own: the caller gives up on it when it will, and
// a result come late is then only dropped. `done` must not block.
void LookupThen(const std::string& host, const std::string& port, const addrinfo& hints,
                std::function<void(LookupResult)> done);

// The owner of the lookups this thread starts while the scope lives (a
// pod's namespace, for its probes and hooks). Each owner's lookups under
// way, those given up on included, hold at most its share of the lookups'
// threads, a quarter of them is kept for the owners with the reserve, and
// the last of what the others share is for an owner with few under way
// (ShareBounds::Fair); a lookup past its owner's room is refused at once
// (EAI_AGAIN). Without a scope a lookup is the process's own: it has the
// reserve, and past the whole it waits for a thread.
class LookupOwnerScope {
 public:
  explicit LookupOwnerScope(ShareOwner owner);
  ~LookupOwnerScope();
  LookupOwnerScope(const LookupOwnerScope&) = delete;
  LookupOwnerScope& operator=(const LookupOwnerScope&) = delete;

 private:
  const ShareOwner owner_;
  const ShareOwner* const outer_;
};

// The bounds the lookups' threads are shared out by.
ShareBounds LookupShareBounds();

// Tests: the lookup run on the pool in place of getaddrinfo (null: the
// real one again). Not while lookups run.
using LookupFunc = int (*)(const char* host, const char* port, const addrinfo* hints, addrinfo** res);
void SetLookupFuncForTest(LookupFunc f);

}  // namespace unicorv::base
