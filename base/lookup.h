// Name lookups that end by a deadline. getaddrinfo may wait on a name
// server as long as the resolver's own retries take, with no way to end
// it; a lookup here runs on a small pool of the process's own and the
// caller waits for it only until its deadline or its stop, so a dial or a
// probe keeps its time-out whatever the name servers do. A lookup given up
// on ends on its pool thread and frees what it found. Numeric addresses
// are read at once, on the caller's thread.
#pragma once

#include <netdb.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace unicorv::base {

struct AddrInfoFree {
  void operator()(addrinfo* a) const noexcept {
    if (a) ::freeaddrinfo(a);
  }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

struct LookupResult {
  // getaddrinfo's code; kTimedOut past the deadline, EAI_CANCELED on the
  // stop, EAI_AGAIN when the lookups' queue is full.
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

// Tests: the lookup run on the pool in place of getaddrinfo (null: the
// real one again). Not while lookups run.
using LookupFunc = int (*)(const char* host, const char* port, const addrinfo* hints, addrinfo** res);
void SetLookupFuncForTest(LookupFunc f);

}  // namespace unicorv::base
