// Construction, configuration, command lines, container IDs and versions.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "base/log.h"
#include "base/strings/text.h"
#include "base/strings/quote.h"
#include "pkg/corvlet/container/helpers.h"
#include "pkg/corvlet/rkt/rkt.h"
#include "pkg/credentialprovider/provider.h"
#include "pkg/util/selinux/selinux.h"
#include "pkg/util/version/version.h"

namespace unicorv::pkg::corvlet::rkt {
namespace {

using base::strings::Quote;

// A semantic version as the contract's Version.
class SemVer final : public container::Version {
 public:
  // Builds the runtime and holds what its stages share: command lines, container IDs, app names
  // and versions. New fills gaps in the options, finds the needed programs, merges the API
  // service's configuration, creates the stages in order of dependency and finally reads the
  // versions. GetVersions stores these under versions_mu_, where Version and APIVersion read them,
  // and Status reads them afresh through CheckVersion before comparing them with the minimums.
  // RunCommand puts the configuration's global options ahead of the caller's words and returns the
  // output as lines.
  explicit SemVer(pkg::util::version::Version v) : v_(std::move(v)) {}
  base::Result<int> Compare(const std::string& other) const override { return v_.Compare(other); }
  std::string String() const override { return v_.String(); }
  const pkg::util::version::Version& v() const { return v_; }

 private:
  pkg::util::version::Version v_;
};

base::Result<container::VersionPtr> NewRktVersion(const std::string& text) {
  UNICORV_ASSIGN_OR_RETURN(auto v, pkg::util::version::ParseSemantic(text));
  return container::VersionPtr(std::make_shared<SemVer>(std::move(v)));
}

// The service manager's version against a minimum's text: -1 when lower,
// 1 when higher, 0 when equal; the text must be a decimal number.
base::Result<int> CompareSystemdVersion(int64_t version, const std::string& text) {
  char* end = nullptr;
  // strtoll reports overflow only through errno and does not reset it on success, so a value left
  // by an earlier call would reject a good number.
  errno = 0;
  long long other = std::strtoll(text.c_str(), &end, 10);
  // The empty text needs its own test, because strtoll then leaves end at the terminating zero as
  // if all had been read. "219x" is caught by end standing at the x.
  if (text.empty() || *end != '\0' || errno != 0) {
    return base::InvalidArgument(fmt::format("parsing {}: invalid syntax", Quote(text)));
  }
  return version < other ? -1 : version > other ? 1 : 0;
}

// Each word quoted with escapes, blank-separated, in brackets:
// ["prepare" "--quiet"].
std::string QuotedList(const std::vector<std::string>& words) {
  std::vector<std::string> quoted;
  quoted.reserve(words.size());
  for (const auto& w : words) quoted.push_back(Quote(w));
  return fmt::format("[{}]", fmt::join(quoted, " "));
}

// The record with its field names, as the command trace shows it.
std::string ConfigText(const Config& c) {
  return fmt::format(
      "rkt.Config{{Path:{}, Dir:{}, Stage1Image:{}, Debug:{}, InsecureOptions:{}, LocalConfigDir:{}, "
      "UserConfigDir:{}, SystemConfigDir:{}}}",
      Quote(c.Path), Quote(c.Dir), Quote(c.Stage1Image), c.Debug, Quote(c.InsecureOptions), Quote(c.LocalConfigDir),
      Quote(c.UserConfigDir), Quote(c.SystemConfigDir));
}

// Stands in when the options name no network plug-in. Its name is what counts: ShouldCreateNetns
// and GetPodStatus compare against it, so no namespace is created and addresses come from the API
// service.
class NoopPlugins final : public NetworkPlugins {
 public:
  std::string PluginName() override { return kNoopPluginName; }
  base::Status SetUpPod(const std::string&, const std::string&, const container::ContainerID&,
                        const std::map<std::string, std::string>&) override {
    return base::OkStatus();
  }
  base::Status TearDownPod(const std::string&, const std::string&, const container::ContainerID&) override {
    return base::OkStatus();
  }
  base::Result<std::optional<std::string>> GetPodNetworkStatus(const std::string&, const std::string&,
                                                               const container::ContainerID&) override {
    // Success without a value means that no address is known, which callers keep apart from a
    // failed query.
    return std::optional<std::string>();
  }
  base::Status SetUpContainerPath(const std::string&, const std::string&) override { return base::OkStatus(); }
};

// Linux capability names in the kernel's numeric order, from CAP_CHOWN (0) to CAP_AUDIT_READ (37).
// AllCapabilities returns exactly this table, so a newer capability is not covered until it is
// added here.
constexpr const char* kCapabilities[] = {
    "CAP_CHOWN",           "CAP_DAC_OVERRIDE", "CAP_DAC_READ_SEARCH", "CAP_FOWNER",         "CAP_FSETID",
    "CAP_KILL",            "CAP_SETGID",       "CAP_SETUID",          "CAP_SETPCAP",        "CAP_LINUX_IMMUTABLE",
    "CAP_NET_BIND_SERVICE", "CAP_NET_BROADCAST", "CAP_NET_ADMIN",     "CAP_NET_RAW",        "CAP_IPC_LOCK",
    "CAP_IPC_OWNER",       "CAP_SYS_MODULE",   "CAP_SYS_RAWIO",       "CAP_SYS_CHROOT",     "CAP_SYS_PTRACE",
    "CAP_SYS_PACCT",       "CAP_SYS_ADMIN",    "CAP_SYS_BOOT",        "CAP_SYS_NICE",       "CAP_SYS_RESOURCE",
    "CAP_SYS_TIME",        "CAP_SYS_TTY_CONFIG", "CAP_MKNOD",         "CAP_LEASE",          "CAP_AUDIT_WRITE",
    "CAP_AUDIT_CONTROL",   "CAP_SETFCAP",      "CAP_MAC_OVERRIDE",    "CAP_MAC_ADMIN",      "CAP_SYSLOG",
    "CAP_WAKE_ALARM",      "CAP_BLOCK_SUSPEND", "CAP_AUDIT_READ",
};

}  // namespace

std::unique_ptr<NetworkPlugins> NoopNetworkPlugins() { return std::make_unique<NoopPlugins>(); }

std::vector<std::string> AllCapabilities() { return {std::begin(kCapabilities), std::end(kCapabilities)}; }

// An unset field yields no flag, which leaves rkt to its own default, and a null configuration
// yields no flags at all. Path is not an option; BuildCommand places it first.
std::vector<std::string> BuildGlobalOptions(const Config* c) {
  std::vector<std::string> out;
  if (!c) return out;
  if (c->Debug) out.push_back("--debug=true");
  if (!c->InsecureOptions.empty()) out.push_back("--insecure-options=" + c->InsecureOptions);
  if (!c->LocalConfigDir.empty()) out.push_back("--local-config=" + c->LocalConfigDir);
  if (!c->UserConfigDir.empty()) out.push_back("--user-config=" + c->UserConfigDir);
  if (!c->SystemConfigDir.empty()) out.push_back("--system-config=" + c->SystemConfigDir);
  if (!c->Dir.empty()) out.push_back("--dir=" + c->Dir);
  return out;
}

// The ID joins both parts with a colon, so uuid "u1" and app "web" give "u1:web". ParseContainerID
// can undo this only while neither part holds a colon.
container::ContainerID BuildContainerID(const ContainerID& id) {
  return container::ContainerID{kRktType, id.uuid + ":" + id.appName};
}

base::Result<ContainerID> ParseContainerID(const container::ContainerID& id) {
  size_t first = id.ID.find(':');
  // Exactly one colon is required: "u1:web" parses, while "u1" and "u1:web:x" are refused. Empty
  // parts are not refused, so ":" gives two empty strings.
  if (first == std::string::npos || id.ID.find(':', first + 1) != std::string::npos) {
    return base::InvalidArgument(fmt::format(
        "rkt: cannot parse container ID for: {{{} {}}}, required format is [UUID:APPNAME]", Quote(id.Type),
        Quote(id.ID)));
  }
  return ContainerID{id.ID.substr(0, first), id.ID.substr(first + 1)};
}

base::Result<std::string> ConvertToACName(const std::string& name) {
  std::string s;
  for (char ch : name) {
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char for
    // bytes above 127.
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Each byte yields one character, so a multi-byte UTF-8 letter turns into several dashes, and
    // runs of dashes inside the name are kept.
    s.push_back((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '-');
  }
  size_t b = s.find_first_not_of('-');
  // Cuts dashes at both ends. "_My.App_" becomes "-my-app-", where b is 1 and the last other
  // character is at 6, so 6 characters remain: "my-app". A name of dashes only has no b and ends
  // as the error below.
  std::string out = b == std::string::npos ? "" : s.substr(b, s.find_last_not_of('-') - b + 1);
  if (out.empty()) return base::InvalidArgument(fmt::format("ACName cannot be empty: {}", Quote(name)));
  return out;
}

Runtime::~Runtime() {
  // The stop request must precede the wait, so that tasks watching it can finish early. Both
  // happen in the destructor's body, while the stages that tasks may use still exist.
  core_->stop.request_stop();
  // life_ is null when New failed before creating it.
  if (life_) life_->WaitTasks();
}

base::Result<std::unique_ptr<Runtime>> Runtime::New(Options o, std::shared_ptr<Systemd> systemd,
                                                    std::shared_ptr<APIService> apisvc) {
  if (!systemd) return base::InvalidArgument("rkt: cannot create systemd interface: no connection");
  if (!apisvc) return base::InvalidArgument("rkt: cannot connect to rkt api service: no connection");
  // The stages keep references to this Core and some receive the Runtime's address. Both objects
  // are on the heap and stay in place when the unique_ptr is returned.
  std::unique_ptr<Runtime> r(new Runtime(std::make_unique<Core>(std::move(o), std::move(systemd), std::move(apisvc))));
  Core& c = *r->core_;
  // The options hold plain pointers, so a default made here is owned by the Core. The execer must
  // come first because the LookPath calls below use it.
  if (!c.o.execer) {
    c.own_execer = pkg::util::exec::New();
    c.o.execer = c.own_execer.get();
  }
  if (!c.o.network) {
    c.own_network = NoopNetworkPlugins();
    c.o.network = c.own_network.get();
  }
  // A configured path is taken as given; only an empty one is searched for.
  if (c.config.Path.empty()) {
    auto p = c.o.execer->LookPath("rkt");
    if (!p.ok()) return base::NotFound(fmt::format("cannot find rkt binary: {}", p.status().message()));
    c.config.Path = *p;
  }
  auto touch = c.o.execer->LookPath("touch");
  if (!touch.ok()) return base::NotFound(fmt::format("cannot find touch binary: {}", touch.status().message()));
  auto nsenter = c.o.execer->LookPath("nsenter");
  if (!nsenter.ok()) return base::NotFound(fmt::format("cannot find nsenter binary: {}", nsenter.status().message()));
  c.touch_path = *touch;
  c.nsenter_path = *nsenter;
  // A zero timeout in the options means the default, not a call without time.
  c.request_timeout = c.o.request_timeout.count() == 0
                          ? std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultRequestTimeout)
                          : c.o.request_timeout;
  // The node's default keyring: the credential providers enabled on it.
  if (!c.o.keyring) c.o.keyring = credentialprovider::NewDockerKeyring();
  if (!c.o.selinux_label) {
    // The node's own label reader: the pod's SELinux context is made from
    // the label of the rkt data directory.
    std::shared_ptr<pkg::util::selinux::SELinuxRunner> se = pkg::util::selinux::NewSELinuxRunner();
    // The lambda holds the runner by shared_ptr, which keeps it alive for as long as the function
    // is stored.
    c.o.selinux_label = [se](const std::string& path) { return se->Getfilecon(path); };
  }
  // The configuration is completed before any stage is built, so a stage sees the final values
  // even in its constructor.
  if (auto st = r->GetConfig(); !st.ok()) {
    return base::Unavailable(fmt::format("rkt: cannot get config from rkt api service: {}", st.message()));
  }
  // Each stage takes references to earlier ones, so this order follows their dependencies. The
  // members are declared in a matching order, and C++ destroys them in reverse, so a stage goes
  // before those it refers to.
  r->units_ = std::make_unique<UnitFiles>(c);
  r->network_ = std::make_unique<PodNetwork>(c, *r->units_);
  r->pods_ = std::make_unique<PodLister>(c, *r->units_, *r->network_);
  r->images_ = std::make_unique<ImageStore>(c);
  r->streams_ = std::make_unique<ContainerStreams>(c, *r->pods_);
  r->command_runner_ = r->streams_->NewCommandRunner();
  // These shared_ptrs use the aliasing constructor with an empty owner: they point to the object
  // but never delete it. The Runtime keeps ownership of the command runner, and the handler
  // runner's pointer back to the Runtime forms no ownership cycle.
  std::shared_ptr<container::ContainerCommandRunner> runner(std::shared_ptr<void>(), r->command_runner_.get());
  std::shared_ptr<lifecycle::PodStatusProvider> status(std::shared_ptr<void>(), r.get());
  r->runner_ = std::make_unique<lifecycle::HandlerRunner>(runner, status);
  // A backoff given in the options is shared with the caller; otherwise the Core owns one with an
  // initial delay of 10 seconds and a cap of 300.
  if (!c.o.image_backoff) {
    c.own_backoff =
        std::make_unique<client::util::flowcontrol::Backoff>(std::chrono::seconds(10), std::chrono::seconds(300));
    c.o.image_backoff = c.own_backoff.get();
  }
  // The image manager pulls through the Runtime itself, whose image methods forward to images_, so
  // that stage has to exist already.
  UNICORV_ASSIGN_OR_RETURN(r->image_puller_,
                           images::NewImageManager(c.o.recorder, r.get(), c.o.image_backoff,
                                                   c.o.serialize_image_pulls, c.o.pull_qps, c.o.pull_burst));
  r->manifests_ = std::make_unique<ManifestBuilder>(c, *r->pods_, *r->images_, *r->image_puller_);
  r->life_ = std::make_unique<PodLifecycle>(c, *r->network_, *r->runner_);
  r->launcher_ = std::make_unique<PodLauncher>(c, *r->units_, *r->network_, *r->manifests_, *r->life_);
  r->gc_ = std::make_unique<GarbageCollector>(c, *r->units_, *r->network_);
  r->logs_ = std::make_unique<LogReader>(c);
  // Unreadable versions make construction fail, whereas versions that are merely too old are left
  // for Status to report.
  if (auto st = r->GetVersions(); !st.ok()) {
    return base::Unavailable(fmt::format("rkt: error getting version info: {}", st.message()));
  }
  return r;
}

base::Status Runtime::GetConfig() {
  Config& cfg = core_->config;
  UNICORV_ASSIGN_OR_RETURN(auto resp, core_->apisvc->GetInfo(core_->RequestDeadline()));
  const auto& f = resp.info().global_flags();
  // A non-empty directory from the API service replaces the configured one, so commands run here
  // work on the same data as the service. An empty one leaves the setting alone.
  if (!f.dir().empty()) cfg.Dir = f.dir();
  if (!f.local_config_dir().empty()) cfg.LocalConfigDir = f.local_config_dir();
  if (!f.user_config_dir().empty()) cfg.UserConfigDir = f.user_config_dir();
  if (!f.system_config_dir().empty()) cfg.SystemConfigDir = f.system_config_dir();
  if (!f.insecure_flags().empty()) cfg.InsecureOptions = cfg.InsecureOptions + "," + f.insecure_flags();
  return base::OkStatus();
}

std::vector<std::string> Core::BuildCommand(const Config& config, const std::vector<std::string>& args) const {
  std::vector<std::string> argv{config.Path};
  // Global options stand between the program and the subcommand. With Path "/usr/bin/rkt", Debug
  // set and args {"prepare"}, the result is "/usr/bin/rkt", "--debug=true", "prepare".
  for (auto& g : BuildGlobalOptions(&config)) argv.push_back(std::move(g));
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

base::Result<std::vector<std::string>> Core::RunCommand(const Config* config,
                                                        const std::vector<std::string>& args) const {
  // A null config selects the runtime's own; a caller can pass a changed copy for one command.
  const Config& c = config ? *config : this->config;
  UNICORV_V(4)("rkt: Run command: {} with config: {}", QuotedList(args), ConfigText(c));
  auto argv = BuildCommand(c, args);
  auto cmd = o.execer->Command(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  // The streams are collected apart so that only stdout becomes the result, while a failure
  // reports both.
  std::string out, err;
  cmd->SetStdout([&out](std::string_view d) { out.append(d); });
  cmd->SetStderr([&err](std::string_view d) { err.append(d); });
  auto run = cmd->Run();
  if (!run.ok()) {
    return base::UnknownError(fmt::format("failed to run [{}]: {}\nstdout: {}\nstderr: {}", fmt::join(args, " "),
                                          run.status.message(), out, err));
  }
  // Trimming first keeps the final newline from adding an empty line: "a\nb\n" gives "a" and "b".
  // Blank lines in the middle are kept, and no output at all gives one empty string, so the result
  // is never an empty vector.
  std::string t(base::strings::TrimSpace(out));
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = t.find('\n', start);
    lines.push_back(t.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

base::Status Runtime::GetVersions() {
  // The lock is held across the calls to the service manager and the API service, so Version and
  // APIVersion wait until the refresh ends.
  base::WriterLock l(versions_mu_);
  auto sv = core_->systemd->Version();
  if (!sv.ok()) {
    systemd_version_ = -1;
    return sv.status();
  }
  systemd_version_ = *sv;
  UNICORV_ASSIGN_OR_RETURN(auto resp, core_->apisvc->GetInfo(core_->RequestDeadline()));
  // Both versions are cleared before parsing, so a text that cannot be parsed leaves that version
  // unknown instead of showing the old one. A failed GetInfo returns earlier and keeps the
  // previous pair.
  bin_version_ = nullptr;
  api_version_ = nullptr;
  UNICORV_ASSIGN_OR_RETURN(bin_version_, NewRktVersion(resp.info().rkt_version()));
  UNICORV_ASSIGN_OR_RETURN(api_version_, NewRktVersion(resp.info().api_version()));
  return base::OkStatus();
}

base::Status Runtime::CheckVersion(const std::string& bin, const std::string& api, const std::string& systemd) {
  // GetVersions takes the writer lock and releases it on return. It has to run before the reader
  // lock below, since one thread holding both would block itself.
  UNICORV_RETURN_IF_ERROR(GetVersions());
  base::ReaderLock l(versions_mu_);
  UNICORV_ASSIGN_OR_RETURN(int cs, CompareSystemdVersion(systemd_version_, systemd));
  // The checks go service manager, binary, API, and the first one below its minimum is reported. A
  // version equal to the minimum passes.
  if (cs < 0) {
    return base::FailedPrecondition(
        fmt::format("rkt: systemd version({}) is too old, requires at least {}", systemd_version_, systemd));
  }
  UNICORV_ASSIGN_OR_RETURN(int cb, bin_version_->Compare(bin));
  if (cb < 0) {
    return base::FailedPrecondition(
        fmt::format("rkt: binary version is too old({}), requires at least {}", bin_version_->String(), bin));
  }
  UNICORV_ASSIGN_OR_RETURN(int ca, api_version_->Compare(api));
  if (ca < 0) {
    return base::FailedPrecondition(
        fmt::format("rkt: API version is too old({}), requires at least {}", api_version_->String(), api));
  }
  return base::OkStatus();
}

base::Result<container::VersionPtr> Runtime::Version() {
  base::ReaderLock l(versions_mu_);
  // The pointer is null until a read has succeeded, and again after a version text failed to
  // parse.
  if (!bin_version_) return base::Unavailable("rkt: the binary version is not known");
  return bin_version_;
}

base::Result<container::VersionPtr> Runtime::APIVersion() {
  base::ReaderLock l(versions_mu_);
  if (!api_version_) return base::Unavailable("rkt: the API version is not known");
  return api_version_;
}

base::Result<container::RuntimeStatus> Runtime::Status() {
  // A failed check is returned as an error, not as a condition set to false.
  UNICORV_RETURN_IF_ERROR(CheckVersion(kMinimumRktBinVersion, kMinimumRktAPIVersion, kMinimumSystemdVersion));
  // The contract's callers read conditions; a passing check is a ready
  // runtime and network.
  container::RuntimeStatus s;
  s.Conditions.push_back({container::kRuntimeReady, true, "", ""});
  s.Conditions.push_back({container::kNetworkReady, true, "", ""});
  return s;
}

// The new range is accepted and ignored, so callers see success though nothing changes.
base::Status Runtime::UpdatePodCIDR(const std::string&) { return base::OkStatus(); }

base::Status Runtime::DeleteContainer(const container::ContainerID&) { return base::Unimplemented("unimplemented"); }

base::Result<container::ContainerID> Runtime::GetPodContainerID(const container::Pod& pod) {
  // The result is the pod's ID with an empty type, not the UUID:APPNAME form that ParseContainerID
  // expects.
  return container::ContainerID{"", pod.ID};
}

// The ID is used as a namespace name, the way SetupPodNetwork uses one for the hairpin path; it is
// not parsed as a container ID.
base::Result<std::string> Runtime::GetNetNS(const container::ContainerID& id) { return core_->NetnsPath(id.ID); }

}  // namespace unicorv::pkg::corvlet::rkt
