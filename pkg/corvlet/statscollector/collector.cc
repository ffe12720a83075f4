/*
 * Turns cgroupfs and /proc text into a history of samples per cgroup and answers queries from it.
 * A pass walks the memory hierarchy for names, picks the cgroups that are due, reads their files,
 * then merges the results into a fresh map that replaces entries_. Two locks shape this:
 * sample_mu_ covers a whole pass, while mu_ covers short accesses to entries_, so file reads do
 * not hold up queries. When both are held, sample_mu_ is taken first. Queries on an empty
 * collector run a pass themselves, then copy their answer out under mu_. Machine and version facts
 * are read from the host on request and are not cached.
 */
#include "pkg/corvlet/statscollector/collector.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <numeric>
#include <set>
#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"

namespace unicorv::pkg::corvlet::statscollector {
namespace {

namespace fs = std::filesystem;

metav1::Time ToTime(base::clock::Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return metav1::Time::Unix(ns / 1000000000, ns % 1000000000);
}

// Inverse of ToTime, so ages, due times and rates can be worked out in plain integers.
int64_t NanosOf(const metav1::Time& t) { return t.UnixSeconds() * 1000000000 + t.Nanos(); }

std::optional<uint64_t> ParseU64(std::string_view s) {
  s = base::strings::TrimSpace(s);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole trimmed text has to be digits: "42\n" gives 42, while "42x", "-1", an empty text or
  // a number beyond 64 bits gives nothing rather than a partial value.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string Join(const std::string& root, const std::string& name) {
  // Cgroup names start with a slash, so plain appending works for "/pods/a"; the root's "/" is
  // dropped so that no doubled slash appears once a file name follows.
  return name == "/" ? root : root + name;
}

std::optional<uint64_t> ReadU64(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return std::nullopt;
  return ParseU64(*text);
}

// "key value" lines of memory.stat.
std::map<std::string, uint64_t, std::less<>> ReadKeyed(const std::string& path) {
  // The transparent std::less<> lets Get search with a string_view without building a std::string.
  std::map<std::string, uint64_t, std::less<>> out;
  auto text = base::ReadFile(path);
  if (!text.ok()) return out;
  for (auto line : base::strings::Split(*text, '\n')) {
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    if (auto v = ParseU64(line.substr(sp + 1))) out.emplace(std::string(line.substr(0, sp)), *v);
  }
  return out;
}

uint64_t Get(const std::map<std::string, uint64_t, std::less<>>& m, std::string_view k) {
  auto it = m.find(k);
  // An absent key counts as 0, so with memory.stat unreadable the working set equals the full
  // usage.
  return it == m.end() ? 0 : it->second;
}

// Every cgroup below `dir` (itself included) as cgroup names.
void Walk(const std::string& root, std::vector<std::string>* out) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  out->push_back("/");
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // Tested before is_directory, which follows links: a link to a directory would otherwise be
    // listed as a cgroup of its own.
    if (it->is_symlink(ec)) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_directory(ec)) continue;
    out->push_back("/" + fs::relative(it->path(), root, ec).string());
  }
}

// Text after the last slash: "/pods/a" gives "a", and the root "/" gives an empty string, which
// callers have to rule out before matching.
std::string Last(const std::string& name) { return name.substr(name.rfind('/') + 1); }

}  // namespace

std::vector<InterfaceStats> ParseNetDev(std::string_view text) {
  std::vector<InterfaceStats> out;
  for (auto line : base::strings::Split(text, '\n')) {
    auto colon = line.find(':');
    // The two heading lines of the table have no colon and drop out here. Cutting at the colon
    // also copes with a count written right against it, as in "eth0:123".
    if (colon == std::string_view::npos) continue;
    std::string name(base::strings::TrimSpace(line.substr(0, colon)));
    std::vector<uint64_t> f;
    for (auto part : base::strings::Split(line.substr(colon + 1), ' ')) {
      if (part.empty()) continue;
      auto v = ParseU64(part);
      if (!v) break;
      f.push_back(*v);
    }
    // rx: bytes packets errs drop fifo frame compressed multicast; tx: bytes packets errs ...
    if (f.size() < 11) continue;
    // Receive takes eight columns, f[0] to f[7], so transmit bytes are f[8] and transmit errors
    // f[10]; that is why a row with fewer than 11 numbers is skipped.
    out.push_back({.Name = name, .RxBytes = f[0], .RxErrors = f[2], .TxBytes = f[8], .TxErrors = f[10]});
  }
  return out;
}

ContainerStats ReadCgroup(const Options& o, const std::string& name, bool with_network) {
  ContainerStats s;
  // A file that cannot be read leaves its part of the stats unset instead of zero, so Pass can
  // tell a missing controller from an idle one.
  if (auto cpu = ReadU64(Join(o.CgroupRoot + "/cpuacct", name) + "/cpuacct.usage")) {
    s.Cpu = CpuStats{.Usage = {.Total = *cpu}};
  }
  std::string mem = Join(o.CgroupRoot + "/memory", name);
  if (auto usage = ReadU64(mem + "/memory.usage_in_bytes")) {
    auto st = ReadKeyed(mem + "/memory.stat");
    uint64_t inactive = Get(st, "total_inactive_file");
    MemoryStats m;
    m.Usage = *usage;
    // Page cache on the inactive list can be reclaimed and is not counted: usage 100 with 30
    // inactive gives 70. The two files are read at different moments, so inactive may exceed
    // usage; the test stops the unsigned subtraction from wrapping.
    m.WorkingSet = *usage > inactive ? *usage - inactive : 0;
    m.RSS = Get(st, "total_rss");
    // The keys without the total_ prefix cover this cgroup alone, whereas the total_ ones used
    // above include its descendants.
    m.ContainerData = {.Pgfault = Get(st, "pgfault"), .Pgmajfault = Get(st, "pgmajfault")};
    s.Memory = m;
  }
  if (with_network) {
    std::string dev;
    if (name == "/") {
      // For the root, "self" is the agent's own process, so these are the interfaces of the
      // agent's network namespace.
      dev = o.ProcRoot + "/self/net/dev";
    } else if (auto procs = base::ReadFile(mem + "/cgroup.procs"); procs.ok()) {
      // One process is enough, as the file shows its whole network namespace. A cgroup with no
      // process directly in it has an empty list, and its Network stays unset.
      auto first = base::strings::TrimSpace(base::strings::Split(*procs, '\n')[0]);
      if (!first.empty()) dev = o.ProcRoot + "/" + std::string(first) + "/net/dev";
    }
    if (!dev.empty()) {
      if (auto text = base::ReadFile(dev); text.ok()) s.Network = NetworkStats{.Interfaces = ParseNetDev(*text)};
    }
  }
  return s;
}

uint64_t ReadMemoryLimit(const Options& o, const std::string& name) {
  return ReadU64(Join(o.CgroupRoot + "/memory", name) + "/memory.limit_in_bytes").value_or(0);
}

base::Result<FsInfo> FsInfoOf(const std::string& path, const std::string& proc_root) {
  struct statvfs v {};
  if (::statvfs(path.c_str(), &v) != 0) {
    return base::Internal(fmt::format("statvfs {}: {}", path, std::strerror(errno)));
  }
  FsInfo f;
  f.Capacity = v.f_blocks * v.f_frsize;
  f.Available = v.f_bavail * v.f_frsize;
  // Counts blocks reserved for root as free, while Available leaves them out, so Usage plus
  // Available can be less than Capacity.
  f.Usage = (v.f_blocks - v.f_bfree) * v.f_frsize;
  f.Inodes = v.f_files;
  f.InodesFree = v.f_ffree;
  // The mount whose point is the longest prefix of the path.
  std::error_code ec;
  // Links are resolved first, because the mount table lists real paths and the prefix match below
  // is purely textual.
  std::string abs = fs::weakly_canonical(path, ec).string();
  if (auto mounts = base::ReadFile(proc_root + "/self/mounts"); mounts.ok()) {
    size_t best = 0;
    for (auto line : base::strings::Split(*mounts, '\n')) {
      auto parts = base::strings::Split(line, ' ');
      if (parts.size() < 2) continue;
      std::string point(parts[1]);
      // The slash test keeps "/data" from claiming "/database/x". Of "/" and "/var/lib", the path
      // "/var/lib/x" ends up with the latter, 8 characters against 1.
      bool under = abs == point || point == "/" ||
                   (abs.starts_with(point) && abs.size() > point.size() && abs[point.size()] == '/');
      // With >= the later of two mounts on the same point wins, which is the one that covers the
      // other.
      if (under && point.size() >= best) {
        best = point.size();
        f.Device = std::string(parts[0]);
        f.Mountpoint = point;
      }
    }
  }
  return f;
}

// clock_ is chosen from o_, not from the moved-from parameter, which relies on o_ being declared
// before clock_. A clock given in the options must outlive the collector.
Collector::Collector(Options o, Labeler labeler)
    : o_(std::move(o)), labeler_(std::move(labeler)), clock_(o_.Clock ? *o_.Clock : base::clock::RealClock::Get()) {}

// The timer's callback uses this object, so it has to be gone before the members are.
Collector::~Collector() {
  stop_.request_stop();
  housekeeping_.reset();  // waits for a sample under way
}

void Collector::Start(std::stop_token stop) {
  // On the clock's timers: a thread only while a sample runs.
  housekeeping_ = std::make_unique<machinery::util::wait::Periodic>(
      [this] { Housekeep(); }, machinery::util::wait::Periodic::Options{.period = Tick()}, clock_, stop);
}

std::chrono::milliseconds Collector::Tick() const {
  // The floor of 1 ms keeps a zero setting from producing a zero period.
  auto base = std::max(o_.Housekeeping, std::chrono::milliseconds(1));
  if (!o_.DynamicHousekeeping || o_.MaxHousekeeping <= base) return base;
  // With 10 s and 15 s the tick is 5 s, so a cgroup on either interval falls due on a tick.
  // Doubled intervals in between are multiples of it too.
  return std::chrono::milliseconds(std::gcd(base.count(), o_.MaxHousekeeping.count()));
}

void Collector::Sample() { Pass(true); }

void Collector::Housekeep() { Pass(false); }

void Collector::Pass(bool all) {
  // Held to the end, so entries_ cannot be changed by another pass between choosing what waits and
  // merging the results.
  base::MutexLock one(sample_mu_);
  std::vector<std::string> names;
  Walk(o_.CgroupRoot + "/memory", &names);
  std::map<std::string, ContainerMeta> meta;
  // Called without mu_, so a slow runtime delays the pass but not queries on entries already
  // there. Without a labeler, cgroups get no identity.
  if (labeler_) meta = labeler_();
  // One time serves the whole pass, so samples of different cgroups taken together carry equal
  // timestamps.
  metav1::Time now = ToTime(clock_.Now());
  // A tick a little early still reads what falls due at it.
  int64_t due_by = NanosOf(now) + std::chrono::duration_cast<std::chrono::nanoseconds>(Tick()).count() / 2;
  std::set<std::string> waiting;  // seen before, their time not come
  if (!all) {
    base::MutexLock l(mu_);
    // With a 5 s tick, an entry due at 15 s is read by a tick at 13 s (limit 15.5 s) but waits at
    // 10 s (limit 12.5 s). Names not in entries_ never wait.
    for (const auto& [name, e] : entries_) {
      if (e.due > due_by) waiting.insert(name);
    }
  }
  struct Taken {
    ContainerSpec spec;
    ContainerStats stats;
    std::string id;
  };
  std::map<std::string, Taken> taken;
  for (const auto& name : names) {
    if (waiting.contains(name)) continue;
    ContainerSpec spec;
    // Metadata is keyed by container ID, the last part of the name; the root has no such part and
    // is kept out of the lookup.
    auto m = name == "/" ? meta.end() : meta.find(Last(name));
    std::string id;
    if (m != meta.end()) {
      id = m->second.Id;
      spec.Aliases = m->second.Aliases;
      spec.Labels = m->second.Labels;
      spec.Image = m->second.Image;
      spec.CreationTime = m->second.CreationTime;
      spec.HasNetwork = m->second.HasNetwork;
    }
    if (name == "/") spec.HasNetwork = true;
    ContainerStats s = ReadCgroup(o_, name, spec.HasNetwork);
    s.Timestamp = now;
    if (m != meta.end() && m->second.WritableLayerBytes) {
      s.Filesystem = FsUsage{.BaseUsageBytes = m->second.WritableLayerBytes};
      spec.HasFilesystem = true;
    }
    spec.HasCpu = s.Cpu.has_value();
    spec.HasMemory = s.Memory.has_value();
    if (spec.HasMemory) spec.Memory.Limit = ReadMemoryLimit(o_, name);
    taken.emplace(name, Taken{std::move(spec), std::move(s), std::move(id)});
  }
  base::MutexLock l(mu_);
  std::map<std::string, Entry> next;
  // The new map is built from the names just walked, so a cgroup that has gone loses its entry and
  // history at the final assignment.
  for (const auto& name : names) {
    if (!waiting.contains(name)) continue;
    if (auto old = entries_.find(name); old != entries_.end()) next.emplace(name, std::move(old->second));
  }
  for (auto& [name, st] : taken) {
    Entry& e = next[name];
    auto old = entries_.find(name);
    if (old != entries_.end()) {
      e.samples = std::move(old->second.samples);
      e.interval = old->second.interval;
      // The spec is rebuilt on each read, so the creation time must be carried over: the labeler's
      // value comes first, then the one stored earlier, then the time first seen.
      if (st.spec.CreationTime.IsZero()) st.spec.CreationTime = old->second.spec.CreationTime;
    } else if (st.spec.CreationTime.IsZero()) {
      st.spec.CreationTime = now;  // first seen
    }
    e.spec = std::move(st.spec);
    e.id = std::move(st.id);
    ContainerStats& s = st.stats;
    // Compares the figures but not the timestamp, which always differs, nor the derived CPU rate,
    // which is not filled in yet.
    bool same = !e.samples.empty() && s.Cpu == e.samples.back().Cpu && s.Memory == e.samples.back().Memory &&
                s.Network == e.samples.back().Network && s.Filesystem == e.samples.back().Filesystem;
    // With the defaults, an unchanged cgroup goes from 10 s to min(20, 15) = 15 s, and any change
    // puts it back to 10 s.
    e.interval = o_.DynamicHousekeeping && same
                     ? std::min(std::max(e.interval, o_.Housekeeping) * 2, std::max(o_.MaxHousekeeping, o_.Housekeeping))
                     : o_.Housekeeping;
    e.due = NanosOf(now) + std::chrono::duration_cast<std::chrono::nanoseconds>(e.interval).count();
    if (!e.samples.empty() && s.Cpu && e.samples.back().Cpu) {
      int64_t dt = NanosOf(s.Timestamp) - NanosOf(e.samples.back().Timestamp);
      uint64_t prev = e.samples.back().Cpu->Usage.Total, cur = s.Cpu->Usage.Total;
      // A cgroup made again reads less than before: no rate, never a wrap.
      if (dt > 0 && cur >= prev) {
        // CPU nanoseconds used per second: 500,000,000 more over 10 s gives 50,000,000, a
        // twentieth of a core. Multiplying in floating point avoids overflowing 64 bits, which
        // integers would do beyond about 18 s of CPU time.
        s.CpuInstUsage = static_cast<uint64_t>(static_cast<long double>(cur - prev) * 1e9L / dt);
      }
    }
    e.samples.push_back(std::move(s));
    // Samples older than this are dropped from the front, but two always stay, so a rate can still
    // be derived when reads are further apart than MaxAge.
    int64_t horizon = NanosOf(now) - std::chrono::duration_cast<std::chrono::nanoseconds>(o_.MaxAge).count();
    while (e.samples.size() > 2 && NanosOf(e.samples.front().Timestamp) < horizon) e.samples.pop_front();
  }
  entries_ = std::move(next);
}

void Collector::EnsureSampled() {
  {
    base::MutexLock l(mu_);
    // The inner scope releases mu_ before Sample, because the pass locks it again after
    // sample_mu_.
    if (!entries_.empty()) return;
  }
  Sample();
}

std::vector<std::string> Collector::NamesUnderLocked(const std::string& name, bool recursive) const {
  std::vector<std::string> out;
  // The trailing slash keeps "/podsx" out of what lies below "/pods". Names sharing a prefix are
  // adjacent in the sorted map, so the scan can stop at the first mismatch.
  std::string prefix = name == "/" ? "/" : name + "/";
  for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first.starts_with(prefix); ++it) {
    if (it->first == name) continue;
    // A further slash after the prefix means a deeper level: below "/pods", "/pods/a" is direct
    // and "/pods/a/b" is not.
    if (!recursive && it->first.find('/', prefix.size()) != std::string::npos) continue;
    out.push_back(it->first);
  }
  return out;
}

ContainerInfo Collector::InfoLocked(const std::string& name, const Entry& e, const ContainerInfoRequest& req) const {
  ContainerInfo info;
  info.Ref = {.Id = e.id, .Name = name, .Aliases = e.spec.Aliases, .Namespace = e.id.empty() ? "" : "docker",
              .Labels = e.spec.Labels};
  for (const auto& sub : NamesUnderLocked(name, false)) info.Subcontainers.push_back({.Name = sub});
  info.Spec = e.spec;
  std::vector<ContainerStats> in;
  for (const auto& s : e.samples) {
    // Both ends of the window are inclusive; a sample stamped exactly Start or End is kept.
    if (req.Start && s.Timestamp.Before(*req.Start)) continue;
    if (req.End && req.End->Before(s.Timestamp)) continue;
    in.push_back(s);
  }
  // A negative count means no limit and 0 gives no samples. The cut comes after the window, so the
  // newest n inside it are returned, oldest first.
  size_t n = req.NumStats < 0 ? in.size() : std::min(in.size(), static_cast<size_t>(req.NumStats));
  info.Stats.assign(in.end() - static_cast<std::ptrdiff_t>(n), in.end());
  return info;
}

base::Result<ContainerInfo> Collector::ContainerInfoOf(const std::string& name, const ContainerInfoRequest& req) {
  EnsureSampled();
  base::MutexLock l(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return base::NotFound(fmt::format("unknown container {}", base::strings::Quote(name)));
  return InfoLocked(name, it->second, req);
}

base::Result<ContainerInfo> Collector::ContainerInfoByID(const std::string& id, const ContainerInfoRequest& req) {
  EnsureSampled();
  base::MutexLock l(mu_);
  for (const auto& [name, e] : entries_) {
    // An empty ID would otherwise match the root, whose last element is empty too.
    if (!id.empty() && Last(name) == id) return InfoLocked(name, e, req);
  }
  return base::NotFound(fmt::format("unknown container {}", base::strings::Quote(id)));
}

base::Result<std::map<std::string, ContainerInfoV2>> Collector::ContainerInfoV2Of(const std::string& name,
                                                                                 const RequestOptions& opts) {
  EnsureSampled();
  base::MutexLock l(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return base::NotFound(fmt::format("unknown container {}", base::strings::Quote(name)));
  std::vector<std::string> names{name};
  if (opts.Recursive) {
    auto below = NamesUnderLocked(name, true);
    names.insert(names.end(), below.begin(), below.end());
  }
  std::map<std::string, ContainerInfoV2> out;
  for (const auto& n : names) {
    // at() cannot miss: the names were taken from entries_ under the same hold of mu_.
    const Entry& e = entries_.at(n);
    ContainerInfoV2& v = out[n];
    v.Spec = e.spec;
    size_t k = opts.Count < 0 ? e.samples.size() : std::min(e.samples.size(), static_cast<size_t>(opts.Count));
    v.Stats.assign(e.samples.end() - static_cast<std::ptrdiff_t>(k), e.samples.end());
  }
  return out;
}

base::Result<std::vector<ContainerInfo>> Collector::SubcontainersInfo(const std::string& name,
                                                                      const ContainerInfoRequest& req) {
  EnsureSampled();
  base::MutexLock l(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return base::NotFound(fmt::format("unknown container {}", base::strings::Quote(name)));
  // The container itself comes first, then its descendants in name order.
  std::vector<ContainerInfo> out{InfoLocked(name, it->second, req)};
  for (const auto& n : NamesUnderLocked(name, true)) out.push_back(InfoLocked(n, entries_.at(n), req));
  return out;
}

base::Result<MachineInfo> Collector::Machine() const {
  MachineInfo m;
  const std::string& proc = o_.MachineProcRoot.empty() ? o_.ProcRoot : o_.MachineProcRoot;
  UNICORV_ASSIGN_OR_RETURN(std::string meminfo, base::ReadFile(proc + "/meminfo"));
  for (auto line : base::strings::Split(meminfo, '\n')) {
    if (!line.starts_with("MemTotal:")) continue;
    auto v = base::strings::TrimSpace(line.substr(9));
    if (v.ends_with(" kB")) v.remove_suffix(3);
    // "2048 kB" becomes 2048 * 1024 = 2097152 bytes. Text that does not parse counts as 0 and ends
    // in the error below.
    m.MemoryCapacity = ParseU64(v).value_or(0) * 1024;
  }
  if (m.MemoryCapacity == 0) return base::Internal(fmt::format("no MemTotal in {}/meminfo", proc));
  if (auto cpus = base::ReadFile(proc + "/cpuinfo"); cpus.ok()) {
    for (auto line : base::strings::Split(*cpus, '\n')) {
      if (line.starts_with("processor") && line.find(':') != std::string_view::npos) ++m.NumCores;
    }
  }
  // Not every architecture lists processors there.
  if (m.NumCores == 0) m.NumCores = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  auto trimmed = [](const std::string& path) {
    auto t = base::ReadFile(path);
    return t.ok() ? std::string(base::strings::TrimSpace(*t)) : std::string();
  };
  m.MachineID = trimmed(o_.MachineIDFile);
  m.SystemUUID = trimmed(o_.SystemUUIDFile);
  m.BootID = trimmed(proc + "/sys/kernel/random/boot_id");
  return m;
}

namespace {

// PRETTY_NAME of an os-release file, its shell quotes taken off.
std::string OSPrettyName(const std::string& path) {
  constexpr std::string_view kKey = "PRETTY_NAME=";
  auto text = base::ReadFile(path);
  if (!text.ok()) return "Linux";
  std::string name;
  for (auto line : base::strings::Split(*text, '\n')) {
    line = base::strings::TrimSpace(line);
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    // Quotes come off only as a matching pair, and the length test keeps a lone quote character
    // from being taken for both ends.
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front()) {
      line = line.substr(1, line.size() - 2);
    }
    name = std::string(line);
  }
  // A missing key and an empty value both fall back to "Linux"; if the key is repeated, the last
  // line counts.
  return name.empty() ? "Linux" : name;
}

}  // namespace

VersionInfo Collector::Version() const {
  VersionInfo v;
  struct utsname u {};
  if (::uname(&u) == 0) v.KernelVersion = u.release;
  v.ContainerOsVersion = OSPrettyName(o_.OSReleaseFile);
  v.CollectorVersion = "unicorv";
  return v;
}

}  // namespace unicorv::pkg::corvlet::statscollector
