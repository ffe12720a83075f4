/*
 * Fills a pod's volume directory with a git clone and takes it down again. Plugin turns a volume
 * spec into a GitRepoVolume that borrows the plugin's host and settings. SetUpAt returns at once
 * when the volume is marked ready; otherwise it validates the source, sets up the wrapped
 * empty-dir and clones, and with a revision it also checks out and resets. The three git calls go
 * through RunGit, which adds the protocol limits and the time-out. The ready mark comes last, so
 * after a failed step the next set-up tries again.
 */
#include "pkg/volume/git_repo/git_repo.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/list_dir.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/util/strings/escape.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::git_repo {

namespace {

namespace fs = std::filesystem;
namespace exec = ::unicorv::pkg::util::exec;

// kPluginName contains a slash, so it is escaped before it serves as a directory name. The static
// makes this happen once, on first use.
const std::string& EscapedName() {
  static const std::string name = pkg::util::strings::EscapeQualifiedNameForDisk(kPluginName);
  return name;
}

// Set-up and tear-down both wrap this same spec, so the directory is removed by the kind of volume
// that made it.
Spec DiskEmptyDir() {
  v1::Volume v;
  v.VolumeSource.EmptyDir.emplace();
  return NewSpecFromVolume(v);
}

// Runs git in `dir`, stopped when it outlives `timeout`.
exec::CmdOutput RunGit(exec::Interface& runner, const Settings& settings, const std::string& dir,
                       std::vector<std::string> args) {
  // No hooks or credential helpers, and git itself allows only the
  // protocols of the settings (no "ext::" helpers, no local paths).
  std::vector<std::string> full{"-c", "core.hooksPath=/dev/null", "-c", "credential.helper=", "-c",
                                "protocol.allow=never"};
  // The setting for one protocol outranks the general protocol.allow=never, so this opens the
  // listed ones again: "https" adds "-c protocol.https.allow=always".
  for (const auto& p : settings.allowed_protocols) {
    full.push_back("-c");
    full.push_back(fmt::format("protocol.{}.allow=always", p));
  }
  const auto timeout = settings.command_timeout;
  // Git takes its global -c options only before the subcommand, so the caller's arguments, which
  // begin with that subcommand, go last.
  full.insert(full.end(), args.begin(), args.end());
  auto cmd = runner.Command("git", full);
  cmd->SetDir(dir);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // CombinedOutput blocks this thread, so a second one keeps the time.
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> l(mu);
    // wait_for returns the predicate's value, so false means the time ran out with the command
    // still going. The predicate is also tested before waiting, so a command that ends before the
    // watchdog gets here is not missed.
    if (!cv.wait_for(l, timeout, [&] { return done; })) cmd->Stop();
  });
  auto out = cmd->CombinedOutput();
  {
    std::lock_guard<std::mutex> l(mu);
    // Set under the mutex, or the watchdog could test the flag, miss the notification and sleep
    // until the time-out.
    done = true;
  }
  cv.notify_all();
  // The watchdog refers to cmd, mu, cv and done on this stack, so it has to end before the
  // function returns.
  watchdog.join();
  return out;
}

// Serves as mounter and unmounter alike. An unmounter has no pod and an empty source, as tear-down
// needs only the volume name and the pod's UID.
class GitRepoVolume final : public Mounter, public Unmounter {
 public:
  GitRepoVolume(VolumeHost* host, const Settings* settings, std::string vol_name, std::string pod_uid,
                std::shared_ptr<const v1::Pod> pod, v1::GitRepoVolumeSource source, VolumeOptions opts)
      : host_(host),
        settings_(settings),
        vol_name_(std::move(vol_name)),
        pod_uid_(std::move(pod_uid)),
        pod_(std::move(pod)),
        source_(std::move(source)),
        opts_(std::move(opts)) {}

  std::string GetPath() const override { return host_->GetPodVolumeDir(pod_uid_, EscapedName(), vol_name_); }
  base::Result<Metrics> GetMetrics() override { return MetricsNil().GetMetrics(); }
  base::Status CanMount() override { return base::OkStatus(); }
  Attributes GetAttributes() const override { return {false, true, true}; }
  base::Status SetUp(std::optional<int64_t> fs_group) override { return SetUpAt(GetPath(), fs_group); }

  base::Status SetUpAt(const std::string& dir, std::optional<int64_t> fs_group) override {
    // The mark is kept under the pod's plug-in directory, not in the volume, so it neither shows
    // up among the cloned files nor counts in the listing below.
    const std::string ready_dir = host_->GetPodPluginDir(pod_uid_, EscapedName()) + "/" + vol_name_;
    if (util::IsReady(ready_dir)) return base::OkStatus();
    // Holds for an object made by NewUnmounter, which passes no pod.
    if (!pod_) return base::FailedPrecondition("a git-repository volume is set up from its pod volume");
    // Refused before anything runs: outside input never picks the
    // protocol, a path outside the volume or an option of git.
    if (auto st = ValidateRepository(source_.Repository, settings_->allowed_protocols); !st.ok()) return st;
    const std::string& target = source_.Directory;
    // An empty target is fine and leaves the naming to git, and "." means the volume itself;
    // "/abs" and "../escape" are refused.
    if (!target.empty() && (target.front() == '/' || !util::ValidatePathNoBacksteps(target).ok())) {
      return base::InvalidArgument(
          fmt::format("git-repo directory {} must be a relative path without '..'", base::strings::Quote(target)));
    }
    // In the checkout below the revision stands before "--", where git would take something like
    // "--upload-pack=touch" as an option.
    if (!source_.Revision.empty() && source_.Revision.front() == '-') {
      return base::InvalidArgument(fmt::format("git-repo revision {} may not begin with '-'", base::strings::Quote(source_.Revision)));
    }

    // Comes after the checks above, so a refused source leaves no directory behind.
    auto wrapped = host_->NewWrapperMounter(vol_name_, DiskEmptyDir(), pod_, opts_);
    if (!wrapped.ok()) return wrapped.status();
    if (auto st = (*wrapped)->SetUpAt(dir, fs_group); !st.ok()) return st;

    std::vector<std::string> args{"clone", "--", source_.Repository};
    // Left out when empty, because git would take an empty argument as the directory's name.
    // Without it git names the directory after the repository: "repo.git" is cloned into "repo".
    if (!target.empty()) args.push_back(target);
    // RunGit gets its own copy of args, so the error message can still print them.
    auto out = RunGit(*runner(), *settings_, dir, args);
    if (!out.err.ok()) {
      return base::Internal(fmt::format("failed to exec 'git {}': {}: {}", fmt::join(args, " "), out.bytes,
                                        out.err.status.message()));
    }
    auto listed = base::ListDir(dir);
    if (!listed.ok()) return listed.status();
    const std::vector<std::string>& entries = *listed;
    // Without a revision the clone stays at the head it was given, and the volume is ready without
    // a checkout or an ownership change.
    if (source_.Revision.empty()) {
      util::SetReady(ready_dir);
      return base::OkStatus();
    }
    std::string tree;
    // The checkout needs the directory the clone went to. With "." it is the volume itself,
    // however many entries it has. Otherwise the only entry must be the clone: ["repo"] gives dir
    // + "/repo", while ["leftover", "repo"] is ambiguous and refused.
    if (target == ".") {
      tree = dir;
    } else if (entries.size() == 1) {
      tree = dir + "/" + entries[0];
    } else {
      return base::FailedPrecondition(fmt::format("unexpected directory contents: [{}]", fmt::join(entries, " ")));
    }
    // The working tree is a real directory of the volume, never a link out.
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a symbolic link and report the directory
    // it points to.
    if (lstat(tree.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return base::FailedPrecondition(fmt::format("git-repo working tree {} is not a directory", tree));
    }
    // "--" after the revision: it is read as a revision, never as a path.
    out = RunGit(*runner(), *settings_, tree, {"checkout", source_.Revision, "--"});
    if (!out.err.ok()) {
      return base::Internal(fmt::format("failed to exec 'git checkout {}': {}: {}", source_.Revision, out.bytes,
                                        out.err.status.message()));
    }
    // Brings the index and the tracked files in line with the commit just checked out.
    out = RunGit(*runner(), *settings_, tree, {"reset", "--hard"});
    if (!out.err.ok()) {
      return base::Internal(
          fmt::format("failed to exec 'git reset --hard': {}: {}", out.bytes, out.err.status.message()));
    }
    (void)util::SetVolumeOwnership(*this, fs_group);
    util::SetReady(ready_dir);
    return base::OkStatus();
  }

  base::Status TearDown() override { return TearDownAt(GetPath()); }
  base::Status TearDownAt(const std::string& dir) override {
    return util::UnmountViaEmptyDir(dir, host_, vol_name_, DiskEmptyDir(), pod_uid_);
  }

 private:
  // Picks the runner on first use and keeps it, so the git commands of one volume share it. A
  // runner from the settings wins over the host's own.
  std::shared_ptr<exec::Interface> runner() {
    if (!runner_) runner_ = settings_->runner ? settings_->runner : std::shared_ptr<exec::Interface>(exec::New());
    return runner_;
  }

  VolumeHost* host_;
  // Points into the plugin, which therefore has to outlive the volumes it makes.
  const Settings* settings_;
  std::string vol_name_, pod_uid_;
  std::shared_ptr<const v1::Pod> pod_;
  v1::GitRepoVolumeSource source_;
  VolumeOptions opts_;
  std::shared_ptr<exec::Interface> runner_;
};

// Keeps the settings and the host that its volumes point to. Init has to run before a mounter or
// unmounter is made, since host_ is null until then.
class Plugin final : public VolumePlugin {
 public:
  explicit Plugin(Settings settings) : settings_(std::move(settings)) {}
  bool CanSupport(const Spec& spec) const override { return spec.Volume && spec.Volume->VolumeSource.GitRepo; }
  // Only the name can be recovered here. The empty git source is still set, so that CanSupport
  // accepts the resulting spec.
  base::Result<Spec> ConstructVolumeSpec(const std::string& name, const std::string&) const override {
    v1::Volume v;
    v.Name = name;
    v.VolumeSource.GitRepo.emplace();
    return NewSpecFromVolume(v);
  }
  std::string GetPluginName() const override { return kPluginName; }
  base::Result<std::string> GetVolumeName(const Spec& spec) const override {
    if (!CanSupport(spec)) return base::InvalidArgument("Spec does not reference a Git repo volume type");
    const auto& g = *spec.Volume->VolumeSource.GitRepo;
    return fmt::format("{}:{}:{}", g.Repository, g.Revision, g.Directory);
  }
  base::Status Init(VolumeHost* host) override {
    host_ = host;
    return base::OkStatus();
  }
  base::Result<std::unique_ptr<Mounter>> NewMounter(const Spec& spec, std::shared_ptr<const v1::Pod> pod,
                                                    const VolumeOptions& opts) override {
    if (!CanSupport(spec) || !pod) return base::InvalidArgument("Spec does not reference a Git repo volume type");
    // Both names become parts of host paths, so they are checked before a volume object exists.
    // NewUnmounter does the same.
    if (auto st = util::ValidatePodVolumeNames(pod->ObjectMeta.UID, spec.Name()); !st.ok()) return st;
    return std::unique_ptr<Mounter>(std::make_unique<GitRepoVolume>(
        host_, &settings_, spec.Name(), pod->ObjectMeta.UID, pod, *spec.Volume->VolumeSource.GitRepo, opts));
  }
  base::Result<std::unique_ptr<Unmounter>> NewUnmounter(const std::string& name, const std::string& uid) override {
    if (auto st = util::ValidatePodVolumeNames(uid, name); !st.ok()) return st;
    return std::unique_ptr<Unmounter>(
        std::make_unique<GitRepoVolume>(host_, &settings_, name, uid, nullptr, v1::GitRepoVolumeSource{}, VolumeOptions{}));
  }
  bool RequiresRemount() const override { return false; }
  bool SupportsBulkVolumeVerification() const override { return false; }
  bool SupportsMountOption() const override { return false; }

 private:
  Settings settings_;
  VolumeHost* host_ = nullptr;
};

}  // namespace

// Works out which protocol git would use for the string and looks it up in `allowed`. Nothing is
// contacted, so OK says nothing about whether the repository exists.
base::Status ValidateRepository(const std::string& repository, const std::set<std::string>& allowed) {
  // A leading '-' would look like an option, and "::" is git's syntax for a remote helper, as in
  // "ext::sh -c id".
  if (repository.empty() || repository.front() == '-' || repository.find("::") != std::string::npos) {
    return base::InvalidArgument(fmt::format("git-repo repository {} is not a repository URL", base::strings::Quote(repository)));
  }
  std::string scheme;
  if (auto p = repository.find("://"); p != std::string::npos) {
    scheme = repository.substr(0, p);
  } else if (auto colon = repository.find(':'); colon != std::string::npos && colon > 0 &&
                                                 repository.find('/') > colon &&
                                                 repository.find_first_not_of(
                                                     "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._@-") ==
                                                     colon) {
    scheme = "ssh";  // user@host:path
  } else {
    scheme = "file";  // a local path
  }
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!allowed.count(scheme)) {
    return base::InvalidArgument(fmt::format("git-repo repository {}: protocol {} is not allowed (allowed: {})",
                                             base::strings::Quote(repository), base::strings::Quote(scheme), fmt::join(allowed, ", ")));
  }
  return base::OkStatus();
}

std::shared_ptr<VolumePlugin> ProbeVolumePlugin(Settings settings) {
  return std::make_shared<Plugin>(std::move(settings));
}

}  // namespace unicorv::pkg::volume::git_repo
