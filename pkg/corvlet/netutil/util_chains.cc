#include "pkg/corvlet/netutil/util_chains.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/stop.h"
#include "pkg/corvlet/netutil/network_util.h"
#include "pkg/util/exec/exec.h"

namespace unicorv::pkg::corvlet::netutil {
namespace {

namespace ipt = ::unicorv::pkg::util::iptables;

// Moves the calling thread (only it) into the namespace at `path` for the
// rest of its life: the programs it starts run there too.
base::Status EnterNetns(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoStatus(errno, "open " + path);
  int rc = ::setns(fd, CLONE_NEWNET);
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::ErrnoStatus(err, "enter " + path);
  return base::OkStatus();
}

void Loop(const UtilChainsOptions& o, std::stop_token stop) {
  bool entered = o.host.Netns.empty();
  std::unique_ptr<util::exec::Interface> exec;
  std::unique_ptr<ipt::Interface> runner;
  do {
    if (!entered) {
      auto st = EnterNetns(o.host.Netns);
      if (!st.ok()) {
        base::LogError("Failed to enter the network namespace for the packet-filter chains: {}", st.message());
        if (o.passed) o.passed(st);
        continue;
      }
      entered = true;
    }
    if (!runner) {
      exec = util::exec::New();
      ipt::Paths paths;
      paths.iptables = o.host.Iptables;
      paths.iptables_save = o.host.IptablesSave;
      paths.iptables_restore = o.host.IptablesRestore;
      paths.lock_file = o.host.XtablesLock;
      runner = ipt::New(*exec, ipt::Protocol::kIPv4, paths);
    }
    base::Status st = SyncNetworkUtil(*runner, o.masquerade_bit, o.drop_bit);
    if (!st.ok()) base::LogError("{}", st.message());
    if (o.passed) o.passed(st);
  } while (base::SleepFor(stop, o.period));
}

}  // namespace

std::jthread StartUtilChainsLoop(UtilChainsOptions o, std::stop_token stop) {
  return std::jthread([o = std::move(o), stop](std::stop_token own) {
    // Either stop ends the wait between passes.
    std::stop_source both;
    std::stop_callback a(stop, [&both] { both.request_stop(); });
    std::stop_callback b(own, [&both] { both.request_stop(); });
    Loop(o, both.get_token());
  });
}

}  // namespace unicorv::pkg::corvlet::netutil
