// The iptables runner: every component that programs the host's packet
// filter goes through Interface, whose runner drives the iptables programs
// as child processes. It hides what differs between iptables versions (the
// "-C" check, the wait flag, whether iptables-restore waits for the xtables
// lock itself) and takes the host's xtables locks for an iptables-restore
// that cannot wait.
//
// The programs' paths and the lock file are settings (Paths), so a test can
// point them elsewhere; the runner itself acts in the network namespace of
// the thread that calls it.
//
// Given a bus, the runner follows the host firewall daemon on it: after the
// daemon reloads its rules (its "Reloaded" signal) or comes (back) on the
// bus, the registered reload functions run, in registration order, on the
// runner's listener thread. Without a bus, or when it cannot be reached
// (logged once), they never run and the users' periodic syncs repair.
//
// Thread safety: every operation may be called from any thread; one runner
// runs one program at a time, so a check and the change after it are one
// step for this runner.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "pkg/util/exec/exec.h"

namespace unicorv::pkg::util::dbus {
class Interface;
}

namespace unicorv::pkg::util::iptables {

using Table = std::string;
using Chain = std::string;

inline constexpr const char* kTableNAT = "nat";
inline constexpr const char* kTableFilter = "filter";
inline constexpr const char* kChainPostrouting = "POSTROUTING";
inline constexpr const char* kChainPrerouting = "PREROUTING";
inline constexpr const char* kChainOutput = "OUTPUT";
inline constexpr const char* kChainInput = "INPUT";
inline constexpr const char* kChainForward = "FORWARD";

enum class RulePosition { kPrepend, kAppend };  // "-I", "-A"
std::string_view PositionFlag(RulePosition p);

enum class Protocol { kIPv4 = 1, kIPv6 = 2 };

enum class FlushFlag { kNoFlush, kFlush };
enum class RestoreCountersFlag { kNoRestoreCounters, kRestoreCounters };

inline constexpr const char* kMinCheckVersion = "1.4.11";
inline constexpr const char* kMinWaitVersion = "1.4.20";
inline constexpr const char* kMinWait2Version = "1.4.22";

inline constexpr const char* kDefaultLockFile = "/run/xtables.lock";

// Where the programs and the lock file are (an empty lock file path is the
// host's, kDefaultLockFile). The IPv6 runner uses the "6" programs for every
// command, save and restore included.
struct Paths {
  std::string iptables = "iptables";
  std::string ip6tables = "ip6tables";
  std::string iptables_save = "iptables-save";
  std::string ip6tables_save = "ip6tables-save";
  std::string iptables_restore = "iptables-restore";
  std::string ip6tables_restore = "ip6tables-restore";
  std::string lock_file = kDefaultLockFile;
  // Abstract unix socket name of the older lock (without the leading NUL).
  std::string lock_socket = "xtables";
};

class Interface {
 public:
  virtual ~Interface() = default;
  // `fn` must stay callable until Destroy (or the runner's end).
  virtual void AddReloadFunc(std::function<void()> fn) = 0;
  virtual base::Status DeleteChain(const Table& table, const Chain& chain) = 0;
  // No error when the rule is absent.
  virtual base::Status DeleteRule(const Table& table, const Chain& chain, const std::vector<std::string>& args) = 0;
  // Ends the firewall listener: no reload function runs after it returns
  // (unless called from a reload function itself).
  virtual void Destroy() = 0;
  // Whether the chain existed before.
  virtual base::Result<bool> EnsureChain(const Table& table, const Chain& chain) = 0;
  // Whether the rule existed before; an absent rule is added at `pos`.
  virtual base::Result<bool> EnsureRule(RulePosition pos, const Table& table, const Chain& chain,
                                        const std::vector<std::string>& args) = 0;
  virtual base::Status FlushChain(const Table& table, const Chain& chain) = 0;
  // Probes the program anew on every call.
  virtual base::Result<std::string> GetVersion() = 0;
  virtual bool IsIpv6() const = 0;
  virtual base::Status Restore(const Table& table, std::string_view data, FlushFlag flush,
                               RestoreCountersFlag counters) = 0;
  virtual base::Status RestoreAll(std::string_view data, FlushFlag flush, RestoreCountersFlag counters) = 0;
  // Appends the save output (standard output and error) to `out`.
  virtual base::Status SaveInto(const Table& table, std::string* out) = 0;
};

// Probes the versions once and returns the runner. `exec` must outlive it.
// With `bus`, follows the firewall daemon on its system bus.
std::unique_ptr<Interface> New(exec::Interface& exec, std::shared_ptr<dbus::Interface> bus, Protocol protocol,
                               Paths paths = {});
// A runner without a firewall listener.
std::unique_ptr<Interface> New(exec::Interface& exec, Protocol protocol, Paths paths = {});

// The firewall daemon's bus name, object and interface.
inline constexpr const char* kFirewallDBusName = "org.fedoraproject.FirewallD1";
inline constexpr const char* kFirewallDBusPath = "/org/fedoraproject/FirewallD1";

// Finds the version in `iptables --version` output ("v1.8.9" gives "1.8.9").
base::Result<std::string> ExtractVersion(std::string_view output);

// A chain that does not exist, as the programs' exit statuses tell it.
inline constexpr base::ErrorKind kErrNotFound{base::Code::kNotFound, "no such chain"};
// Whether `err` is of kErrNotFound.
bool IsNotFoundError(const base::Status& err);
// The kErrNotFound error with `what` before it.
base::Status NotFoundError(std::string_view what);

// ":X - [0:0]".
std::string MakeChainLine(const Chain& chain);

// The declaration line of every chain of `table` in save output.
std::map<Chain, std::string> GetChainLines(const Table& table, std::string_view save);

// One line from `start`, leading and trailing blanks dropped, and the index
// just after its line feed (or the end).
std::pair<std::string, size_t> ReadLine(size_t start, std::string_view bytes);

}  // namespace unicorv::pkg::util::iptables
