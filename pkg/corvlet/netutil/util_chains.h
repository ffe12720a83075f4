// The agent's periodic pass over its marking chains and rules
// (SyncNetworkUtil) on a thread of its own, with a packet-filter runner
// built from the agent's settings: the programs, the xtables lock and,
// when set, the network namespace the passes run in, so that a test keeps
// the agent off its host's packet filter.
//
// Thread safety: the loop owns its runner; nothing is shared with callers.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/status.h"

namespace unicorv::pkg::corvlet::netutil {

struct IPTablesHost {
  std::string Iptables = "iptables";
  std::string IptablesSave = "iptables-save";
  std::string IptablesRestore = "iptables-restore";
  std::string XtablesLock = "/run/xtables.lock";
  // A network namespace file (/proc/PID/ns/net, a bind mount of one); empty:
  // the agent's own namespace.
  std::string Netns;
};

struct UtilChainsOptions {
  IPTablesHost host;
  int masquerade_bit = 14;
  int drop_bit = 15;
  std::chrono::milliseconds period = std::chrono::minutes(1);
  // Called with each pass's outcome, a namespace not entered included
  // (tests wait on it); null: none.
  std::function<void(const base::Status&)> passed;
};

// A pass at once, then one every period, until `stop` (or the returned
// thread's own stop). A failed pass is logged at error level; so is a
// namespace that cannot be entered, and then no pass runs anywhere else.
std::jthread StartUtilChainsLoop(UtilChainsOptions o, std::stop_token stop);

}  // namespace unicorv::pkg::corvlet::netutil
