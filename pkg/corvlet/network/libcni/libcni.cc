/*
 * Turns bounded JSON into network configurations and runs the plug-in programs they name. Single
 * configurations and list entries pass the same check, so a type that is a path is refused before
 * any program is looked up. ADD hands each plug-in's result to the next and, with a cache
 * directory, keeps the last one in a file; DEL walks the list in reverse and removes that file
 * once every plug-in has succeeded. All runs go through Exec, which shares a locked record with
 * its timer and the stop thread, so a late stop cannot touch a finished command.
 */
#include "pkg/corvlet/network/libcni/libcni.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/bounded_file.h"
#include "base/file.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/worker_pool.h"

extern char** environ;

namespace unicorv::pkg::corvlet::network::cni {
namespace {

// Stops the plug-ins past their time-out; Stop returns at once.
base::WorkerPool& StopPool() {
  // Built at the first time-out and shared by every CNIConfig in the process. Its one thread takes
  // the stops in turn, so a Stop that waited would hold up the others.
  static base::ProcessPool pool({.name = "cni-stop", .max_threads = 1});
  return pool.Get();
}

using machinery::reflect::ValueList;
using machinery::reflect::ValueMap;

// Applies to plug-in answers and cached results as well as to configuration files.
constexpr machinery::reflect::JsonLimits kLimits{.max_depth = 64, .max_bytes = kMaxConfigBytes};

// A regular file only, opened without waiting: a pipe or a device in the
// configuration directory never blocks the network set-up.
base::Result<std::string> ReadBounded(const std::string& path) {
  auto data = base::ReadRegularFile(path, kMaxConfigBytes);
  if (data.ok()) return data;
  // The size error is reworded to name the limit; other failures keep their code, so a caller can
  // still tell a missing file by kNotFound.
  if (base::Is(data.status(), base::kErrFileTooLarge)) {
    return base::InvalidArgument(fmt::format("error reading {}: larger than {} bytes", path, kMaxConfigBytes));
  }
  if (data.status().code() == base::Code::kNotFound) return base::NotFound("error reading " + data.status().message());
  return base::Status(data.status().code(), "error reading " + data.status().message());
}

// A missing member and one of another type both read as empty, so a caller that must have the
// value checks the member itself.
std::string StringMember(const Value& v, std::string_view key) {
  const Value* m = v.Find(key);
  return m && m->is_string() ? m->as_string() : "";
}

// The whole object is kept in Raw, so keys this code does not know still reach the plug-in through
// PluginStdin. A missing name passes here, because a plug-in inside a list takes the list's name.
base::Result<NetworkConfig> ConfFromValue(Value v) {
  if (!v.is_map()) return base::InvalidArgument("a network configuration must be a JSON object");
  const Value* type = v.Find("type");
  if (!type || !type->is_string() || type->as_string().empty()) {
    return base::InvalidArgument("error parsing configuration: missing 'type'");
  }
  const std::string& t = type->as_string();
  // The type names a program in the search path: never a path.
  if (t.find('/') != std::string::npos || t == "." || t == "..") {
    return base::InvalidArgument(fmt::format("error parsing configuration: invalid 'type' {}", t));
  }
  NetworkConfig c;
  c.Name = StringMember(v, "name");
  c.CNIVersion = StringMember(v, "cniVersion");
  c.Type = t;
  // Must come last: type and t point into v, so every read through them has to be done before the
  // object is moved away.
  c.Raw = std::move(v);
  return c;
}

}  // namespace

// Output counts as an error answer only if it is an object with a non-empty "msg": {"msg":"no
// IP","details":"range full"} gives "no IP; range full". Other output, even valid JSON, is passed
// on as text.
std::string PluginErrorText(const std::string& out, const std::string& err_out, const std::string& fallback) {
  Value v;
  if (machinery::reflect::ParseJsonValue(out, &v, kLimits).ok() && v.is_map()) {
    std::string msg = StringMember(v, "msg");
    std::string details = StringMember(v, "details");
    if (!msg.empty()) return details.empty() ? msg : msg + "; " + details;
  }
  std::string text = out.empty() ? err_out : out;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? fallback : text;
}

// Blank output is tested first because it is a valid answer here, a null Value, but not valid
// JSON.
base::Result<Value> ParseResult(std::string_view out) {
  if (out.find_first_not_of(" \n\r\t") == std::string_view::npos) return Value();
  Value result;
  if (auto st = machinery::reflect::ParseJsonValue(out, &result, kLimits); !st.ok()) return st;
  return result;
}

namespace {

// stat follows links, so a link to a program counts. Directories usually carry the execute bit
// too, hence the test for a regular file.
bool IsExecutable(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

base::Result<NetworkConfig> ConfFromBytes(std::string_view bytes) {
  Value v;
  if (auto st = machinery::reflect::ParseJsonValue(bytes, &v, kLimits); !st.ok()) {
    return base::InvalidArgument("error parsing configuration: " + st.message());
  }
  return ConfFromValue(std::move(v));
}

base::Result<NetworkConfig> ConfFromFile(const std::string& path) {
  UNICORV_ASSIGN_OR_RETURN(std::string data, ReadBounded(path));
  return ConfFromBytes(data);
}

// One bad plug-in refuses the whole list, so a chain never runs with a gap. The error counts from
// 0: the second entry is reported as config 1. An empty "plugins" array is accepted.
base::Result<NetworkConfigList> ConfListFromBytes(std::string_view bytes) {
  Value v;
  if (auto st = machinery::reflect::ParseJsonValue(bytes, &v, kLimits); !st.ok()) {
    return base::InvalidArgument("error parsing configuration list: " + st.message());
  }
  if (!v.is_map()) return base::InvalidArgument("a network configuration list must be a JSON object");
  NetworkConfigList l;
  const Value* name = v.Find("name");
  if (!name || !name->is_string() || name->as_string().empty()) {
    return base::InvalidArgument("error parsing configuration list: no name");
  }
  l.Name = name->as_string();
  l.CNIVersion = StringMember(v, "cniVersion");
  const Value* plugins = v.Find("plugins");
  if (!plugins) return base::InvalidArgument("error parsing configuration list: no 'plugins' key");
  if (!plugins->is_list()) return base::InvalidArgument("error parsing configuration list: invalid 'plugins' type");
  for (size_t i = 0; i < plugins->as_list().size(); ++i) {
    auto c = ConfFromValue(plugins->as_list()[i]);
    if (!c.ok()) return base::InvalidArgument(fmt::format("failed to parse plugin config {}: {}", i, c.status().message()));
    l.Plugins.push_back(std::move(*c));
  }
  return l;
}

base::Result<NetworkConfigList> ConfListFromFile(const std::string& path) {
  UNICORV_ASSIGN_OR_RETURN(std::string data, ReadBounded(path));
  return ConfListFromBytes(data);
}

// Lets a single configuration use the list-only ADD and DEL. Success means exactly one entry, so
// Plugins[0] may be read. The name is required because it goes into the plug-in's input and the
// cache file name.
base::Result<NetworkConfigList> ConfListFromConf(const NetworkConfig& conf) {
  if (conf.Name.empty()) return base::InvalidArgument("error converting configuration: no name");
  NetworkConfigList l;
  l.Name = conf.Name;
  l.CNIVersion = conf.CNIVersion;
  l.Plugins.push_back(conf);
  return l;
}

// Extensions are compared with their dot: "10-net.conf" matches ".conf" but not "conf", and a file
// named just ".conf" has no extension. A caller that wants the first file by name must sort the
// result.
base::Result<std::vector<std::string>> ConfFiles(const std::string& dir, const std::vector<std::string>& extensions) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
  if (ec) return base::UnknownError(fmt::format("open {}: {}", dir, ec.message()));
  std::vector<std::string> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code dec;
    // Links are followed, so a link to a directory is skipped too. An entry that cannot be
    // examined counts as no directory and stays a candidate.
    if (it->is_directory(dec)) continue;
    std::string ext = it->path().extension().string();
    if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end()) out.push_back(it->path().string());
  }
  // A failed step ends the iterator with the error set: a listing cut short
  // would pick its default network from the files read so far.
  if (ec) return base::UnknownError(fmt::format("readdirent {}: {}", dir, ec.message()));
  return out;
}

// Works on a copy of Raw, which must be an object; ConfFromValue ensures that for parsed
// configurations. The name and version are overwritten, so the list's values win over the
// plug-in's own.
Value PluginStdin(const NetworkConfigList& list, const NetworkConfig& conf, const Value* prev, const RuntimeConf& rt) {
  ValueMap m = conf.Raw.as_map();
  m["name"] = list.Name;
  m["cniVersion"] = list.CNIVersion;
  if (prev) m["prevResult"] = *prev;
  m.erase("runtimeConfig");
  ValueMap runtime;
  // A capability needs a literal true in the file and a value from the runtime. With
  // {"portMappings": true, "bandwidth": false} and values for both, runtimeConfig holds
  // portMappings alone; with no match the key is left out.
  if (const Value* caps = conf.Raw.Find("capabilities"); caps && caps->is_map()) {
    for (const auto& [cap, on] : caps->as_map()) {
      if (on.type() != Value::Type::kBool || !on.as_bool()) continue;
      if (auto it = rt.CapabilityArgs.find(cap); it != rt.CapabilityArgs.end()) runtime[cap] = it->second;
    }
  }
  if (!runtime.empty()) m["runtimeConfig"] = std::move(runtime);
  return Value(std::move(m));
}

// Inherited CNI_ variables are dropped so that none appears beside the value set here. Args of
// IgnoreUnknown, 1 and K, v become "IgnoreUnknown=1;K=v"; the directories are joined with colons.
std::vector<std::string> PluginEnv(const std::vector<std::string>& base_env, const std::string& command,
                                   const RuntimeConf& rt, const std::vector<std::string>& path) {
  std::vector<std::string> env;
  for (const auto& kv : base_env) {
    if (!kv.starts_with("CNI_")) env.push_back(kv);
  }
  std::string args;
  for (const auto& [k, v] : rt.Args) {
    if (!args.empty()) args += ';';
    args += k + "=" + v;
  }
  std::string joined;
  for (const auto& d : path) {
    if (!joined.empty()) joined += ':';
    joined += d;
  }
  env.push_back("CNI_COMMAND=" + command);
  env.push_back("CNI_CONTAINERID=" + rt.ContainerID);
  env.push_back("CNI_NETNS=" + rt.NetNS);
  env.push_back("CNI_ARGS=" + args);
  env.push_back("CNI_IFNAME=" + rt.IfName);
  env.push_back("CNI_PATH=" + joined);
  return env;
}

// A null exec is replaced by the default runner. The clock is borrowed and must outlive this
// object.
CNIConfig::CNIConfig(std::vector<std::string> path, std::shared_ptr<util::exec::Interface> exec, std::string cache_dir,
                     base::clock::Duration timeout, base::clock::Clock* clock)
    : path_(std::move(path)),
      exec_(exec ? std::move(exec) : std::shared_ptr<util::exec::Interface>(util::exec::New())),
      cache_dir_(std::move(cache_dir)),
      timeout_(timeout),
      clock_(clock) {}

// ADD and DEL both derive the file from here, so they meet only if network, container ID and
// interface are the same in both calls: a, b and eth0 give "a-b-eth0". An empty return means no
// caching and is not an error.
std::string CNIConfig::CachePath(const NetworkConfigList& list, const RuntimeConf& rt) const {
  if (cache_dir_.empty()) return "";
  const std::string name = fmt::format("{}-{}-{}", list.Name, rt.ContainerID, rt.IfName);
  // The names come from configuration files and the runtime: one plain
  // file name, or no cache.
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos || name.front() == '.') {
    base::LogWarning("not caching the CNI result of {}: the name is not a plain file name", name);
    return "";
  }
  return cache_dir_ + "/results/" + name;
}

// Compares number by number, not as text: "0.10.0" is at least "0.4.0" because 10 is more than 4.
// A missing part sorts lower, so "0.4" is below "0.4.0".
bool VersionAtLeast(std::string_view version, std::string_view want) {
  auto parts = [](std::string_view v) -> std::optional<std::vector<long>> {
    std::vector<long> out;
    size_t i = 0;
    // The bound includes v.size() so that an empty text or a trailing dot yields an empty part and
    // is refused: in "1." the second part starts at 2, the size.
    while (i <= v.size()) {
      size_t dot = v.find('.', i);
      std::string_view p = v.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
      // At most nine digits keep std::stol within range, even for a 32-bit long.
      if (p.empty() || p.size() > 9 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
      }
      out.push_back(std::stol(std::string(p)));
      if (dot == std::string_view::npos) break;
      i = dot + 1;
    }
    return out;
  };
  auto a = parts(version), b = parts(want);
  if (!a || !b) return false;
  return *a >= *b;
}

// Runs one plug-in and blocks until it ends. The outcome is judged in a fixed order: stopped,
// failed, DEL, and only then is the output parsed.
base::Result<Value> CNIConfig::Exec(const std::string& command, const NetworkConfigList& list,
                                    const NetworkConfig& conf, const Value* prev, const RuntimeConf& rt) {
  std::string program;
  for (const auto& d : path_) {
    std::string p = d + "/" + conf.Type;
    if (IsExecutable(p)) {
      program = p;
      break;
    }
  }
  if (program.empty()) {
    std::string joined;
    for (const auto& d : path_) joined += (joined.empty() ? "" : " ") + d;
    return base::NotFound(fmt::format("failed to find plugin {} in path [{}]", '"' + conf.Type + '"', joined));
  }
  UNICORV_ASSIGN_OR_RETURN(std::string in, machinery::reflect::ValueToJson(PluginStdin(list, conf, prev, rt), false));
  std::vector<std::string> base_env;
  for (char** e = environ; e && *e; ++e) base_env.emplace_back(*e);
  auto cmd = exec_->Command(program, {});
  cmd->SetEnv(PluginEnv(base_env, command, rt, path_));
  cmd->SetStdin(std::move(in));
  std::string err_out;
  cmd->SetStderr([&err_out](std::string_view s) {
    // The size is tested before the append, so the text can pass 64 KiB by part of one chunk;
    // later chunks are dropped.
    if (err_out.size() < 64 * 1024) err_out.append(s);
  });
  // The timer stops the program only while Output still runs it.
  struct Watch {
    base::Mutex mu;
    util::exec::Cmd* cmd GUARDED_BY(mu) = nullptr;
    bool stopped GUARDED_BY(mu) = false;
  };
  // Shared, because the timer's callback or the queued stop may still run after this call has
  // returned.
  auto watch = std::make_shared<Watch>();
  {
    base::MutexLock l(watch->mu);
    watch->cmd = cmd.get();
  }
  base::clock::Clock& clock = clock_ ? *clock_ : base::clock::RealClock::Get();
  std::unique_ptr<base::clock::Timer> timer;
  if (timeout_ > base::clock::Duration::zero()) timer = clock.AfterFunc(timeout_, [watch] {
    // Timers fire under their queue's lock, and Stop arms one: it runs
    // elsewhere.
    if (!StopPool().TrySubmitHolding([watch] {
          base::MutexLock l(watch->mu);
          // Null means Output has returned and the command may be gone.
          if (watch->cmd == nullptr) return;
          watch->stopped = true;
          // Called with mu held, so Exec cannot go on to destroy the command while Stop uses it.
          watch->cmd->Stop();
        })) {
      base::LogError("a CNI plugin past its time-out could not be stopped: no room to queue the stop");
    }
  });
  auto out = cmd->Output();
  if (timer) timer->Stop();
  bool stopped = false;
  {
    // One lock covers both steps, so a stop either came first and shows in stopped, or comes later
    // and finds null. Stopping the timer is not enough, since a stop may already be queued.
    base::MutexLock l(watch->mu);
    watch->cmd = nullptr;
    stopped = watch->stopped;
  }
  // Tested before out.err, because a killed program also ends in an error, and AddNetworkList
  // relies on this code to start its DEL.
  if (stopped) {
    return base::DeadlineExceeded(fmt::format("plugin {} gave no answer to {} within {}s and was stopped",
                                              '"' + conf.Type + '"', command,
                                              std::chrono::duration_cast<std::chrono::seconds>(timeout_).count()));
  }
  if (!out.err.ok()) return base::UnknownError(PluginErrorText(out.bytes, err_out, out.err.status.message()));
  if (command == "DEL") return Value();
  auto result = ParseResult(out.bytes);
  if (!result.ok()) {
    return base::UnknownError(fmt::format("plugin {} gave an unreadable result: {}", conf.Type, result.status().message()));
  }
  return result;
}

// The first plug-in gets no previous result, each later one that of its predecessor. Only a
// time-out starts a DEL here; any other failure returns at once.
base::Result<Value> CNIConfig::AddNetworkList(const NetworkConfigList& list, const RuntimeConf& rt) {
  Value prev;
  bool have_prev = false;
  for (const auto& conf : list.Plugins) {
    base::Result<Value> r = Exec("ADD", list, conf, have_prev ? &prev : nullptr, rt);
    if (r.status().code() == base::Code::kDeadlineExceeded) {
      // Stopped half way: what the list's plug-ins made so far goes.
      // From 0.4.0 on DEL takes the result made so far, as it takes the kept one.
      const bool pass = have_prev && VersionAtLeast(list.CNIVersion, "0.4.0");
      // Covers plug-ins that have not run yet as well. Its own failure is only logged, so the
      // caller still sees the time-out.
      if (base::Status del = DelPlugins(list, pass ? &prev : nullptr, rt); !del.ok()) {
        base::LogWarning("DEL after the stopped ADD of CNI network {} failed: {}", list.Name, del.message());
      }
    }
    if (!r.ok()) return r.status();
    prev = std::move(*r);
    have_prev = true;
  }
  if (const std::string path = CachePath(list, rt); !path.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(cache_dir_ + "/results", ec);
    auto text = machinery::reflect::ValueToJson(prev, false);
    // A failed directory step or conversion makes st an error, so text is read only when it holds
    // a value.
    base::Status st = ec ? base::UnknownError(ec.message()) : text.status();
    if (st.ok()) st = base::WriteFileAtomic(path, *text, 0600);
    // The network is up; a later DEL then runs without the result.
    if (!st.ok()) base::LogWarning("failed to cache the CNI result at {}: {}", path, st.message());
  }
  return prev;
}

// The cached result is read before the plug-ins run and removed only after all have succeeded, so
// a failed DEL can be repeated with the same result.
base::Status CNIConfig::DelNetworkList(const NetworkConfigList& list, const RuntimeConf& rt) {
  const std::string path = CachePath(list, rt);
  Value cached;
  bool have_cached = false;
  if (!path.empty() && VersionAtLeast(list.CNIVersion, "0.4.0")) {
    if (auto text = ReadBounded(path); text.ok()) {
      auto st = machinery::reflect::ParseJsonValue(*text, &cached, kLimits);
      have_cached = st.ok();
      if (!st.ok()) base::LogWarning("ignoring the unreadable cached CNI result {}: {}", path, st.message());
    }
  }
  UNICORV_RETURN_IF_ERROR(DelPlugins(list, have_cached ? &cached : nullptr, rt));
  // Not tied to the version, since ADD writes the file for older lists too.
  if (!path.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  return base::OkStatus();
}

// Unlike in ADD, every plug-in gets the same prev. The first failure ends the walk: for A, B, C
// with B failing, C has run and A is not called.
base::Status CNIConfig::DelPlugins(const NetworkConfigList& list, const Value* prev, const RuntimeConf& rt) {
  for (auto it = list.Plugins.rbegin(); it != list.Plugins.rend(); ++it) {
    UNICORV_RETURN_IF_ERROR(Exec("DEL", list, *it, prev, rt).status());
  }
  return base::OkStatus();
}

std::string ResultIPv4(const Value& result) {
  if (const Value* ip4 = result.Find("ip4"); ip4 && ip4->is_map()) return StringMember(*ip4, "ip");
  if (const Value* ips = result.Find("ips"); ips && ips->is_list()) {
    for (const auto& ip : ips->as_list()) {
      std::string addr = StringMember(ip, "address");
      std::string version = StringMember(ip, "version");
      if (version == "4" || (version.empty() && addr.find(':') == std::string::npos && !addr.empty())) return addr;
    }
  }
  return "";
}

}  // namespace unicorv::pkg::corvlet::network::cni
