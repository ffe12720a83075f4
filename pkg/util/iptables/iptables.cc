/*
 * Drives the iptables programs as child processes: chains and rules one call at a time, whole
 * tables through the save and restore programs. A Runner probes the programs' versions once, when
 * it is made, and picks its flags from them: whether rules can be checked directly, and how to
 * wait for the lock that iptables users share. If given a bus, it also starts a thread that calls
 * the registered reload functions when firewalld reloads or starts. The free functions at the end
 * read versions and saved tables and need no Runner.
 */
#include "pkg/util/iptables/iptables.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings/quote.h"
#include "pkg/util/dbus/dbus.h"
#include "pkg/util/version/version.h"

namespace unicorv::pkg::util::iptables {
namespace {

using base::strings::Quote;
namespace version = ::unicorv::pkg::util::version;

// False too when the error carries no exit state or the process did not exit by itself, so a
// program that could not be started is not taken for one that answered with this code.
bool ExitedWith(const exec::RunError& e, int code) {
  return e.exit && e.exit->Exited() && e.exit->ExitStatus() == code;
}

// "[a b c]", the way the logs show a command's words.
std::string Join(const std::vector<std::string>& words) { return fmt::format("[{}]", fmt::join(words, " ")); }

// Drops surrounding double quotes and shortens hexadecimal numbers, then
// splits at white space: the saved form of a rule's words.
std::string TrimHex(const std::string& s) {
  // "0x00004000" becomes "0x4000": the zeros after "0x" go, and the digit that follows them is
  // kept.
  static const std::regex kHex("0x0+([0-9])");
  return std::regex_replace(s, kHex, "0x$1");
}

std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  // Skips a run of white space, then takes a word up to the next one; j equals i only when the
  // line ends in white space, and then no empty word is added.
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Used on the wanted words and on the saved line alike, so that both are compared in one form. The
// arguments "a b" (with its quotes) and 0x00004000 give the three words a, b and 0x4000.
std::vector<std::string> Normalise(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    size_t b = a.find_first_not_of('"');
    size_t e = a.find_last_not_of('"');
    // An argument that is empty or only quotes has no first character to keep; it becomes an empty
    // string and adds no word.
    const std::string t = TrimHex(b == std::string::npos ? std::string() : a.substr(b, e - b + 1));
    for (auto& w : Fields(t)) out.push_back(std::move(w));
  }
  return out;
}

// Both host locks, released on destruction.
class Locker {
 public:
  Locker() = default;
  Locker(const Locker&) = delete;
  Locker& operator=(const Locker&) = delete;
  // Closing the descriptors is the release: it drops the file lock and frees the socket's name. -1
  // stands for a lock not held, so a half-filled Locker is handled too.
  ~Locker() {
    if (file_ >= 0) ::close(file_);
    if (sock_ >= 0) ::close(sock_);
  }
  int file_ = -1;
  int sock_ = -1;
};

// Tries `attempt` at once and every 200 ms for at most 2 s.
bool PollFor2s(const std::function<bool()>& attempt) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (true) {
    if (attempt()) return true;
    // Gives up when the next try would fall after the deadline, instead of sleeping past it: at
    // 1.7 s it sleeps once more, at 1.9 s it returns false.
    if (std::chrono::steady_clock::now() + std::chrono::milliseconds(200) > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Takes the file lock first, then the socket. Each descriptor is stored in the Locker once
// obtained, so on an early error the caller's Locker gives back what was taken.
base::Status GrabLocks(const Paths& paths, Locker* l) {
  // Close-on-exec matters here: a lock from flock belongs to the open file, and a child that
  // inherited the descriptor could keep it locked after this process closed its own.
  l->file_ = ::open(paths.lock_file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (l->file_ < 0) {
    return base::UnknownError(
        fmt::format("failed to open iptables lock {}: {}", paths.lock_file, std::strerror(errno)));
  }
  // LOCK_NB makes a held lock fail at once; a blocking flock would ignore the time limit.
  if (!PollFor2s([&] { return ::flock(l->file_, LOCK_EX | LOCK_NB) == 0; })) {
    return base::UnknownError("failed to acquire new iptables lock: timed out waiting for the condition");
  }
  // Binding is the lock: while one socket holds the abstract name, another bind to it fails. A
  // failed try closes its socket and the next one starts with a new one.
  bool got = PollFor2s([&] {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& name = paths.lock_socket;
    // One byte of sun_path goes to the leading NUL, and a longer name is cut to what is left.
    size_t n = std::min(name.size(), sizeof(addr.sun_path) - 1);
    std::memcpy(addr.sun_path + 1, name.data(), n);  // abstract: leading NUL
    // In an abstract address every byte within the length counts as name, so the length stops
    // right after it: a name of 8 bytes gives the offset of sun_path + 9.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(s, 1) == 0) {
      l->sock_ = s;
      return true;
    }
    ::close(s);
    return false;
  });
  if (!got) return base::UnknownError("failed to acquire old iptables lock: timed out waiting for the condition");
  return base::OkStatus();
}

// What the firewall listener shares with its runner; it outlives a runner
// that ends on the listener's own thread (from a reload function).
struct Listener {
  base::Mutex mu;
  std::vector<std::function<void()>> funcs GUARDED_BY(mu);
  std::shared_ptr<dbus::Connection> conn;
  std::shared_ptr<dbus::SignalQueue> signals;

  void Reload() {
    UNICORV_V(1)("reloading iptables rules");
    std::vector<std::function<void()>> copy;
    {
      base::MutexLock g(mu);
      // The functions run from a copy, without the lock, so one of them may call AddReloadFunc;
      // what it adds is first called at the next reload.
      copy = funcs;
    }
    for (const auto& f : copy) f();
  }

  void Run() {
    constexpr char kReloaded[] = "org.fedoraproject.FirewallD1.Reloaded";
    constexpr char kOwnerChanged[] = "org.freedesktop.DBus.NameOwnerChanged";
    // The signal's i-th argument, or an empty string if it is missing or not a string, so a signal
    // of another shape matches nothing below.
    auto text = [](const dbus::Signal& s, size_t i) {
      const std::string* t = i < s.body.size() ? std::get_if<std::string>(&s.body[i]) : nullptr;
      return t ? *t : std::string();
    };
    while (auto s = signals->Pop()) {
      // An empty entry is the mark that Destroy pushes to end the thread.
      if (!*s) return;
      const dbus::Signal& sig = **s;
      // NameOwnerChanged carries the name, its old owner and its new owner. An empty new owner
      // means that the daemon went away, and nothing is reloaded then.
      if (sig.name == kReloaded) {
        Reload();
      } else if (sig.name == kOwnerChanged && text(sig, 0) == kFirewallDBusName && !text(sig, 2).empty()) {
        // The daemon (re)started: it answers once its rules are in place.
        (void)conn->RemoteObject(kFirewallDBusName, kFirewallDBusPath)
            ->CallMethod("org.fedoraproject.FirewallD1.getDefaultZone", 0, {})
            ->Store(nullptr);
        Reload();
      }
    }
  }
};

// A setting left empty names the host's lock file.
Paths WithDefaultLockFile(Paths paths) {
  if (paths.lock_file.empty()) paths.lock_file = kDefaultLockFile;
  return paths;
}

// Runs the commands one at a time: mu_ is held over a whole operation, so that no other call on
// the same Runner comes between checking a rule and adding or deleting it.
class Runner final : public Interface {
 public:
  Runner(exec::Interface& ex, std::shared_ptr<dbus::Interface> bus, Protocol protocol, Paths paths)
      : exec_(ex), protocol_(protocol), paths_(WithDefaultLockFile(std::move(paths))) {
    // If the probe fails, this value stays and is parsed like a real answer; as it equals the
    // minimum for "-C", rules are then checked directly.
    std::string vstring = kMinCheckVersion;
    if (auto v = ProbeVersion(paths_.iptables); v.ok()) {
      vstring = *v;
    } else {
      base::LogWarning("Error checking iptables version, assuming version at least {}: {}", kMinCheckVersion,
                       v.status().message());
    }
    auto parsed = version::ParseGeneric(vstring);
    if (!parsed.ok()) {
      // One line for each flag that falls back: "-C" kept, no wait flag.
      for (int i = 0; i < 2; ++i) {
        base::LogError("vstring ({}) is not a valid version string: {}", vstring, parsed.status().message());
      }
      has_check_ = true;
    } else {
      has_check_ = parsed->AtLeast(version::MustParseGeneric(kMinCheckVersion));
      // Newest first: a version that knows the wait with a limit is also above the lower minimum,
      // so the other order would never pick "-w2".
      if (parsed->AtLeast(version::MustParseGeneric(kMinWait2Version))) {
        wait_flag_ = {"-w2"};
      } else if (parsed->AtLeast(version::MustParseGeneric(kMinWaitVersion))) {
        wait_flag_ = {"-w"};
      }
    }
    auto rv = ProbeVersion(paths_.iptables_restore);
    if (!rv.ok()) {
      UNICORV_V(3)("couldn't get iptables-restore version; assuming it doesn't support --wait");
    } else if (!version::ParseGeneric(*rv).ok()) {
      UNICORV_V(3)("couldn't parse iptables-restore version; assuming it doesn't support --wait");
    } else {
      // Any version that parses is enough here, with no minimum. With this flag set,
      // RestoreInternal leaves the locking to the program.
      restore_wait_flag_ = {"--wait=2"};
    }
    // Last, as it starts the listener's thread.
    if (bus) ConnectToFirewallD(*bus);
  }

  ~Runner() override { Destroy(); }

  void AddReloadFunc(std::function<void()> fn) override {
    base::MutexLock g(listener_->mu);
    listener_->funcs.push_back(std::move(fn));
  }

  // Stops the listener; later calls do nothing, and neither does a Runner that never got a bus
  // connection, whose signals pointer is still null. The destructor calls it as well, so an
  // explicit call beforehand is fine.
  void Destroy() override {
    base::MutexLock g(destroy_mu_);
    if (!listener_->signals || destroyed_) return;
    destroyed_ = true;
    // The queue is taken off the connection before the end mark goes in.
    listener_->conn->RemoveSignalQueue(listener_->signals);
    listener_->signals->Push(std::nullopt);
    // A thread cannot join itself. The detached thread goes on with its own reference to the
    // Listener, which therefore outlives this object.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // a reload function ended its own runner
    } else if (thread_.joinable()) {
      thread_.join();
    }
  }
  bool IsIpv6() const override { return protocol_ == Protocol::kIPv6; }

  base::Result<std::string> GetVersion() override { return ProbeVersion(paths_.iptables); }

  // Creates first and asks afterwards: exit status 1 of "-N" is read as a chain that exists
  // already. The result is true if the chain was there and false if this call made it.
  base::Result<bool> EnsureChain(const Table& table, const Chain& chain) override {
    base::MutexLock g(mu_);
    auto out = Run("-N", {chain, "-t", table});
    if (out.err.ok()) return false;
    if (ExitedWith(out.err, 1)) return true;
    return base::UnknownError(fmt::format("error creating chain {}: {}: {}", Quote(chain), out.err.status.message(), out.bytes));
  }

  // Exit status 1 of a flush: the chain does not exist (both back ends).
  base::Status FlushChain(const Table& table, const Chain& chain) override {
    base::MutexLock g(mu_);
    auto out = Run("-F", {chain, "-t", table});
    if (out.err.ok()) return base::OkStatus();
    const std::string what =
        fmt::format("error flushing chain {}: {}: {}", Quote(chain), out.err.status.message(), out.bytes);
    if (ExitedWith(out.err, 1)) return NotFoundError(what);
    return base::UnknownError(what);
  }

  // Exit status 1 of a delete is also a chain in use or not empty (the
  // legacy back end); listing the chain tells them apart.
  base::Status DeleteChain(const Table& table, const Chain& chain) override {
    base::MutexLock g(mu_);
    auto out = Run("-X", {chain, "-t", table});
    if (out.err.ok()) return base::OkStatus();
    const std::string what =
        fmt::format("error deleting chain {}: {}: {}", Quote(chain), out.err.status.message(), out.bytes);
    // The second run happens only after status 1. If "-S" can list the chain, it exists and the
    // delete failed for another reason, so the error is not a not-found one.
    if (ExitedWith(out.err, 1) && !Run("-S", {chain, "-t", table}).err.ok()) return NotFoundError(what);
    return base::UnknownError(what);
  }

  base::Result<bool> EnsureRule(RulePosition pos, const Table& table, const Chain& chain,
                                const std::vector<std::string>& args) override {
    base::MutexLock g(mu_);
    // An error of the check itself ends the call here; only a clear "no" leads to adding the rule.
    UNICORV_ASSIGN_OR_RETURN(bool exists, CheckRule(table, chain, args));
    if (exists) return true;
    std::vector<std::string> full = {chain, "-t", table};
    full.insert(full.end(), args.begin(), args.end());
    auto out = Run(PositionFlag(pos), full);
    if (!out.err.ok()) {
      return base::UnknownError(fmt::format("error appending rule: {}: {}", out.err.status.message(), out.bytes));
    }
    // False says that the rule was added just now; true above says that it was there.
    return false;
  }

  base::Status DeleteRule(const Table& table, const Chain& chain, const std::vector<std::string>& args) override {
    base::MutexLock g(mu_);
    UNICORV_ASSIGN_OR_RETURN(bool exists, CheckRule(table, chain, args));
    // A rule that is not there counts as deleted, so the call can be repeated.
    if (!exists) return base::OkStatus();
    std::vector<std::string> full = {chain, "-t", table};
    full.insert(full.end(), args.begin(), args.end());
    auto out = Run("-D", full);
    if (!out.err.ok()) {
      return base::UnknownError(fmt::format("error deleting rule: {}: {}", out.err.status.message(), out.bytes));
    }
    return base::OkStatus();
  }

  base::Status SaveInto(const Table& table, std::string* buf) override {
    base::MutexLock g(mu_);
    std::vector<std::string> args = {"-t", table};
    UNICORV_V(4)("running iptables-save {}", Join(args));
    auto cmd = exec_.Command(SaveProgram(), args);
    auto out = cmd->CombinedOutput();
    // Appends, keeping what the buffer held, and does so before the status is known: after a
    // failure the buffer also has the program's output.
    buf->append(out.bytes);
    return out.err.status;
  }

  base::Status Restore(const Table& table, std::string_view data, FlushFlag flush,
                       RestoreCountersFlag counters) override {
    return RestoreInternal({"-T", table}, data, flush, counters);
  }
  base::Status RestoreAll(std::string_view data, FlushFlag flush, RestoreCountersFlag counters) override {
    return RestoreInternal({}, data, flush, counters);
  }

 private:
  const std::string& Program() const { return IsIpv6() ? paths_.ip6tables : paths_.iptables; }
  const std::string& SaveProgram() const { return IsIpv6() ? paths_.ip6tables_save : paths_.iptables_save; }
  const std::string& RestoreProgram() const { return IsIpv6() ? paths_.ip6tables_restore : paths_.iptables_restore; }

  void ConnectToFirewallD(dbus::Interface& bus) {
    auto conn = bus.SystemBus();
    // Without a bus the Runner still works; it just has no listener, and reload functions are kept
    // but not called.
    if (!conn.ok()) {
      UNICORV_V(1)("Could not connect to D-Bus system bus: {}", conn.status().message());
      return;
    }
    auto daemon = (*conn)->BusObject();
    const std::string reloaded =
        fmt::format("type='signal',sender='{}',path='{}',interface='{}',member='Reloaded'", kFirewallDBusName,
                    kFirewallDBusPath, kFirewallDBusName);
    // arg0 limits the match to changes of this one name, so the owners of other bus names cause no
    // traffic.
    const std::string owner = fmt::format(
        "type='signal',interface='org.freedesktop.DBus',member='NameOwnerChanged',path='/org/freedesktop/DBus',"
        "sender='org.freedesktop.DBus',arg0='{}'",
        kFirewallDBusName);
    // The bus sends a broadcast signal only to connections with a matching rule, so both rules are
    // added before the queue is read.
    for (const auto& rule : {reloaded, owner}) {
      (void)daemon->CallMethod("org.freedesktop.DBus.AddMatch", 0, {rule})->Store(nullptr);
    }
    // Both pointers are set before the thread starts, as Listener::Run reads them without a lock.
    listener_->conn = *conn;
    listener_->signals = std::make_shared<dbus::SignalQueue>(10);
    (*conn)->AddSignalQueue(listener_->signals);
    // The thread holds a shared pointer and not the Runner, which may be destroyed while a reload
    // function is still running.
    thread_ = std::thread([l = listener_] { l->Run(); });
  }

  // Does not go through Run, because the wait flag that Run adds is chosen from this very answer.
  base::Result<std::string> ProbeVersion(const std::string& program) {
    auto cmd = exec_.Command(program, {"--version"});
    cmd->SetStdin("");
    auto out = cmd->CombinedOutput();
    if (!out.err.ok()) return out.err.status;
    return ExtractVersion(out.bytes);
  }

  // Puts the wait flag first, then the operation, then the rest. EnsureChain for chain X in table
  // nat thus runs "-w2 -N X -t nat", or without "-w2" when no flag was chosen.
  exec::CmdOutput Run(std::string_view op, const std::vector<std::string>& args) {
    std::vector<std::string> full = wait_flag_;
    full.emplace_back(op);
    full.insert(full.end(), args.begin(), args.end());
    UNICORV_V(5)("running iptables {} {}", op, Join(args));
    return exec_.Command(Program(), std::move(full))->CombinedOutput();
  }

  // Tells whether the rule exists: "-C" answers with status 0 for yes and 1 for no, and other
  // codes except 2 are errors. The callers hold mu_ already, so it must not be locked here again.
  base::Result<bool> CheckRule(const Table& table, const Chain& chain, const std::vector<std::string>& args) {
    if (has_check_) {
      std::vector<std::string> full = {chain, "-t", table};
      full.insert(full.end(), args.begin(), args.end());
      auto out = Run("-C", full);
      if (out.err.ok()) return true;
      if (ExitedWith(out.err, 1)) return false;
      // A parameter problem: the rule cannot be stated in this table as it
      // stands (a jump to a chain that does not exist, a match that cannot
      // load), so no such rule is there. Adding it then fails with the
      // reason; deleting it has nothing to do.
      if (ExitedWith(out.err, 2)) {
        UNICORV_V(4)("rule {} cannot exist in {} chain {}: {}", Join(args), table, chain, out.bytes);
        return false;
      }
      return base::UnknownError(fmt::format("error checking rule: {}: {}", out.err.status.message(), out.bytes));
    }
    return CheckRuleWithoutCheck(table, chain, args);
  }

  // Older iptables without "-C": look for the rule in the saved table.
  base::Result<bool> CheckRuleWithoutCheck(const Table& table, const Chain& chain,
                                           const std::vector<std::string>& args) {
    UNICORV_V(1)("running iptables-save -t {}", table);
    auto out = exec_.Command(SaveProgram(), {"-t", table})->CombinedOutput();
    if (!out.err.ok()) return base::UnknownError(fmt::format("error checking rule: {}", out.err.status.message()));
    // The program saves a rule in its own form, with quotes or shortened marks, so the texts are
    // not compared directly. A line matches when it has as many words as wanted, plus "-A" and the
    // chain, and holds every wanted word; their order does not matter.
    std::vector<std::string> words = Normalise(args);
    std::set<std::string> want(words.begin(), words.end());
    size_t start = 0;
    std::string_view all = out.bytes;
    while (start <= all.size()) {
      size_t nl = all.find('\n', start);
      std::string_view line = all.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      // One past the end stops the loop after a last line without a line break. Text that ends in
      // a line break gives one more, empty line, which the word count drops.
      start = nl == std::string_view::npos ? all.size() + 1 : nl + 1;
      std::vector<std::string> fields = Fields(line);
      // The chain is the line's second word, whole: a rule of "A-X" is
      // none of chain "A", though its line begins "-A A".
      if (fields.size() != words.size() + 2 || fields[0] != "-A" || fields[1] != chain) continue;
      // Only now, after the count and the chain were compared on the words as saved.
      fields = Normalise(fields);
      std::set<std::string> have(fields.begin(), fields.end());
      bool all_in = true;
      for (const auto& w : want) all_in = all_in && have.count(w);
      if (all_in) return true;
      UNICORV_V(5)("DBG: fields is not a superset of args: fields={}  args={}", Join(fields), Join(args));
    }
    return false;
  }

  // Feeds the data to the restore program on its standard input. For table nat with both options
  // and a program that can wait, the words are "--wait=2 -T nat --noflush --counters".
  base::Status RestoreInternal(std::vector<std::string> args, std::string_view data, FlushFlag flush,
                               RestoreCountersFlag counters) {
    base::MutexLock g(mu_);
    if (flush == FlushFlag::kNoFlush) args.emplace_back("--noflush");
    if (counters == RestoreCountersFlag::kRestoreCounters) args.emplace_back("--counters");
    Locker locker;
    // A restore program that cannot wait for the lock by itself gets it taken here, and locker
    // holds it until the program has ended. Without the locks nothing is run.
    if (restore_wait_flag_.empty()) UNICORV_RETURN_IF_ERROR(GrabLocks(paths_, &locker));
    std::vector<std::string> full = restore_wait_flag_;
    full.insert(full.end(), args.begin(), args.end());
    UNICORV_V(4)("running iptables-restore {}", Join(full));
    auto cmd = exec_.Command(RestoreProgram(), full);
    cmd->SetStdin(std::string(data));
    auto out = cmd->CombinedOutput();
    if (!out.err.ok()) return base::UnknownError(fmt::format("{} ({})", out.err.status.message(), out.bytes));
    return base::OkStatus();
  }

  // Only referred to, so it must outlive the Runner.
  exec::Interface& exec_;
  const Protocol protocol_;
  const Paths paths_;
  bool has_check_ = true;
  std::vector<std::string> wait_flag_;
  std::vector<std::string> restore_wait_flag_;
  base::Mutex mu_;
  base::Mutex destroy_mu_;
  bool destroyed_ GUARDED_BY(destroy_mu_) = false;
  // Made with the Runner even without a bus, so AddReloadFunc and Destroy need not test for null.
  std::shared_ptr<Listener> listener_ = std::make_shared<Listener>();
  std::thread thread_;
};

}  // namespace

std::string_view PositionFlag(RulePosition p) { return p == RulePosition::kPrepend ? "-I" : "-A"; }

std::unique_ptr<Interface> New(exec::Interface& ex, std::shared_ptr<dbus::Interface> bus, Protocol protocol,
                               Paths paths) {
  return std::make_unique<Runner>(ex, std::move(bus), protocol, std::move(paths));
}

std::unique_ptr<Interface> New(exec::Interface& ex, Protocol protocol, Paths paths) {
  return New(ex, nullptr, protocol, std::move(paths));
}

base::Result<std::string> ExtractVersion(std::string_view output) {
  // A "v", then numbers with at least one dot between them: "iptables v1.4.21" gives "1.4.21",
  // while "v2" alone does not match. The "v" stays outside the group that is returned.
  static const std::regex kVersion(R"(v([0-9]+(\.[0-9]+)+))");
  std::match_results<std::string_view::const_iterator> m;
  if (std::regex_search(output.begin(), output.end(), m, kVersion)) return m[1].str();
  return base::UnknownError(fmt::format("no iptables version found in string: {}", output));
}

bool IsNotFoundError(const base::Status& err) { return base::Is(err, kErrNotFound); }

// Keeps kErrNotFound inside the status and adds the text as context, so that IsNotFoundError can
// still recognise it.
base::Status NotFoundError(std::string_view what) { return base::Status(kErrNotFound).WithContext(what); }

// The header line of a chain in restore input, with "-" for no policy and both counters at zero:
// chain X gives ":X - [0:0]".
std::string MakeChainLine(const Chain& chain) { return fmt::format(":{} - [0:0]", chain); }

// Returns the line from start on without the spaces around it, and the position of the next line.
// For " a " followed by a line break and "b", start 0 gives "a" and 4, and start 4 gives "b" and
// 5, the end of the text.
std::pair<std::string, size_t> ReadLine(size_t start, std::string_view bytes) {
  size_t i = start;
  while (i < bytes.size() && bytes[i] == ' ') ++i;
  size_t nl = bytes.find('\n', i);
  size_t end = nl == std::string_view::npos ? bytes.size() : nl;
  size_t next = nl == std::string_view::npos ? bytes.size() : nl + 1;
  size_t e = end;
  while (e > i && bytes[e - 1] == ' ') --e;
  return {std::string(bytes.substr(i, e - i)), next};
}

// Maps each chain declared in the table's section of a saved dump to its whole line; ":PREROUTING
// ACCEPT [0:0]" is stored under "PREROUTING". If the table is not in the dump, the first loop uses
// up the text and the map stays empty.
std::map<Chain, std::string> GetChainLines(const Table& table, std::string_view save) {
  std::map<Chain, std::string> out;
  const std::string head = "*" + table;
  size_t i = 0;
  while (i < save.size()) {
    auto [line, next] = ReadLine(i, save);
    i = next;
    if (line.rfind(head, 0) == 0) break;
  }
  while (i < save.size()) {
    auto [line, next] = ReadLine(i, save);
    i = next;
    if (line.empty() || line[0] == '#') continue;
    // The section ends at COMMIT or, failing that, at the next table's head, so chains of the same
    // name in other tables are not mixed in.
    if (line.rfind("COMMIT", 0) == 0 || line[0] == '*') break;
    if (line[0] == ':' && line.size() > 1) {
      size_t sp = line.find(' ');
      // A chain line without a space has no end of the name to cut at and is passed over.
      if (sp == std::string::npos) continue;
      out[line.substr(1, sp - 1)] = line;
    }
  }
  return out;
}

}  // namespace unicorv::pkg::util::iptables
