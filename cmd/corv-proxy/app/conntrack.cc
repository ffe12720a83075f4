/*
 * Works out the connection-tracking table size and timeouts from the configuration and writes them
 * as kernel settings. ApplyConntrackSettings drives it: it computes the size, has Conntracker
 * write it, and then writes the two timeouts. Sizes and timeouts go through the sysctl interface,
 * while the hash size is a file read and written directly. The steps are not undone on failure, so
 * values written before an error stay in force.
 */
#include "cmd/corv-proxy/app/conntrack.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/ranges.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"

namespace unicorv::cmd::corv_proxy::app {
namespace {

// Accepts a signed decimal with white space around it, so " +65536\n" reads as 65536. The error
// quotes the trimmed text.
base::Result<int> ReadIntStringFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::ErrnoStatus(errno, "open " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string t(base::strings::TrimSpace(ss.str()));
  auto v = base::strings::ParseDecimalInt(t);
  // The parsed value can be wider than an int, so the range is checked before the cast below can
  // cut it.
  if (!v || *v < INT_MIN || *v > INT_MAX) return base::InvalidArgument(fmt::format("parsing {}: invalid syntax", base::strings::Quote(t)));
  return static_cast<int>(*v);
}

base::Status WriteIntStringFile(const std::string& path, int v) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return base::ErrnoStatus(errno, "open " + path);
  const std::string t = std::to_string(v);
  ssize_t n = ::write(fd, t.data(), t.size());
  // Saved before close, which may set errno itself and hide the reason for a failed write.
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(t.size())) return base::ErrnoStatus(err, "write " + path);
  return base::OkStatus();
}

// Whole seconds of a timeout, which the kernel keeps in an int: a longer
// one would wrap to another timeout.
base::Result<int> TimeoutSeconds(std::string_view name, int64_t nanos) {
  // Integer division drops the fraction: 1900000000 ns becomes 1 second.
  const int64_t s = nanos / 1000000000;
  if (s > INT_MAX) {
    return base::InvalidArgument(
        fmt::format("invalid config: Conntrack {} of {}s is more than the longest timeout {}s", name, s, INT_MAX));
  }
  return static_cast<int>(s);
}

}  // namespace

// Max wins when set, and setting both it and MaxPerCore is an error. Min counts only together with
// MaxPerCore; on its own it gives 0, which the caller takes as "leave the table alone".
base::Result<int> GetConntrackMax(const componentconfig::CorvProxyConntrackConfiguration& c, int cpus) {
  if (c.Max > 0) {
    if (c.MaxPerCore > 0) {
      return base::InvalidArgument("invalid config: Conntrack Max and Conntrack MaxPerCore are mutually exclusive");
    }
    UNICORV_V(3)("getConntrackMax: using absolute conntrack-max (deprecated)");
    return c.Max;
  }
  if (c.MaxPerCore > 0) {
    // Widened before multiplying, so the product is exact: 1073741824 on 4 processors gives
    // 4294967296, which the check below can then refuse.
    const int64_t scaled = static_cast<int64_t>(c.MaxPerCore) * cpus;
    // The kernel's table size is an int: a product past it would wrap to
    // another size, or to none.
    if (scaled > INT_MAX) {
      return base::InvalidArgument(fmt::format(
          "invalid config: Conntrack MaxPerCore {} on {} processors gives {}, more than the largest table size {}",
          c.MaxPerCore, cpus, scaled, INT_MAX));
    }
    // Min is a floor. With 32768 per core and a Min of 131072, 2 processors give 65536 and so
    // 131072, while 8 give 262144.
    if (scaled > c.Min) {
      UNICORV_V(3)("getConntrackMax: using scaled conntrack-max-per-core");
      return static_cast<int>(scaled);
    }
    UNICORV_V(3)("getConntrackMax: using conntrack-min");
    return c.Min;
  }
  return 0;
}

base::Status Conntracker::SetIntSysCtl(const std::string& name, int value) {
  const std::string entry = "net/netfilter/" + name;
  base::LogInfo("Set sysctl '{}' to {}", entry, value);
  return sysctl_->SetSysctl(entry, value);
}

// The table size is written before the hash size is looked at, so it is already in force when a
// later step fails, a read-only /sys included.
base::Status Conntracker::SetMax(int max) {
  UNICORV_RETURN_IF_ERROR(SetIntSysCtl("nf_conntrack_max", max));
  base::LogInfo("Setting nf_conntrack_max to {}", max);
  UNICORV_ASSIGN_OR_RETURN(int hashsize, ReadIntStringFile(paths_.hashsize));
  // One hash bucket for four entries is enough: for 262144 entries, 65536 buckets stay and 16384
  // are raised to 65536. The hash size is never lowered, and the mount table is not read unless a
  // write is due.
  if (hashsize >= max / 4) return base::OkStatus();
  UNICORV_ASSIGN_OR_RETURN(bool writable, IsSysFSWritable());
  if (!writable) return base::Sentinel<kErrReadOnlySysFS>();
  base::LogInfo("Setting conntrack hashsize to {}", max / 4);
  return WriteIntStringFile(paths_.hashsize, max / 4);
}

base::Status Conntracker::SetTCPEstablishedTimeout(int s) { return SetIntSysCtl("nf_conntrack_tcp_timeout_established", s); }
base::Status Conntracker::SetTCPCloseWaitTimeout(int s) { return SetIntSysCtl("nf_conntrack_tcp_timeout_close_wait", s); }

// The first sysfs line of the mount table decides, and later ones are not looked at.
base::Result<bool> Conntracker::IsSysFSWritable() {
  std::ifstream in(paths_.mounts);
  if (!in) {
    auto st = base::ErrnoStatus(errno, "open " + paths_.mounts);
    base::LogError("failed to list mount points: {}", st.message());
    return st;
  }
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    // A line without the last two fields keeps these zeros for the log message.
    std::string device, path, type, opts, freq = "0", pass = "0";
    f >> device >> path >> type >> opts >> freq >> pass;
    if (type != "sysfs") continue;
    const std::vector<std::string_view> options = base::strings::Split(opts, ',');
    // Just the first option is compared, so "rw,nosuid" counts as writable.
    if (!opts.empty() && options.front() == "rw") return true;
    const std::string list = fmt::format("[{}]", fmt::join(opts.empty() ? std::vector<std::string_view>{} : options, " "));
    base::LogError("sysfs is not writable: {{Device:{} Path:{} Type:{} Opts:{} Freq:{} Pass:{}}} (mount options are {})",
                   device, path, type, list, freq, pass, list);
    return base::Sentinel<kErrReadOnlySysFS>();
  }
  // An ordinary error, not the read-only sentinel, so ApplyConntrackSettings stops on it instead
  // of warning.
  return base::NotFound("No sysfs mounted");
}

// A size or timeout of zero or less is skipped and leaves the kernel's value as it is.
base::Status ApplyConntrackSettings(const componentconfig::CorvProxyConntrackConfiguration& c, Conntracker& ct,
                                    int cpus, const std::function<void(const std::string&, const std::string&)>& warn) {
  UNICORV_ASSIGN_OR_RETURN(int max, GetConntrackMax(c, cpus));
  if (max > 0) {
    auto st = ct.SetMax(max);
    // The one failure that does not stop the start: the timeouts below are still applied. It is
    // recognised by identity, so another error with the same code is returned.
    if (base::Is(st, kErrReadOnlySysFS)) {
      // May be empty, as when nullptr is passed; calling an empty std::function would throw.
      if (warn) {
        warn("readOnlySysFS",
             "DOCKER RESTART NEEDED (docker issue #24000): /sys is read-only: cannot modify conntrack limits, problems "
             "may arise later.");
      }
    } else if (!st.ok()) {
      return st;
    }
  }
  if (c.TCPEstablishedTimeout.Duration.nanos > 0) {
    // Converted before anything is written, so a timeout that is too long leaves its own setting
    // untouched.
    UNICORV_ASSIGN_OR_RETURN(int s, TimeoutSeconds("TCPEstablishedTimeout", c.TCPEstablishedTimeout.Duration.nanos));
    UNICORV_RETURN_IF_ERROR(ct.SetTCPEstablishedTimeout(s));
  }
  if (c.TCPCloseWaitTimeout.Duration.nanos > 0) {
    UNICORV_ASSIGN_OR_RETURN(int s, TimeoutSeconds("TCPCloseWaitTimeout", c.TCPCloseWaitTimeout.Duration.nanos));
    UNICORV_RETURN_IF_ERROR(ct.SetTCPCloseWaitTimeout(s));
  }
  return base::OkStatus();
}

}  // namespace unicorv::cmd::corv_proxy::app
