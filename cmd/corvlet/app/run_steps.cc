/*
 * Holds separate helpers for RunInner in server.cc rather than one flow. A configuration published
 * in the cluster passes through GetRemoteCorvletConfig as text, DecodeCorvletConfig as the
 * internal record and SetConfigz as the served form, while the sync loop watches the raw text for
 * changes. The lock file watch and the sync loop each return a thread that calls back at most once
 * and then finishes. Both threads heed only the stop token passed in, so a caller must request
 * that stop before it destroys or joins them, or the join may not return.
 */
#include "cmd/corvlet/app/run_steps.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/stop.h"
#include "base/unique_fd.h"
#include "cmd/corvlet/app/server.h"
#include "machinery/runtime/object.h"
#include "machinery/runtime/serializer/codec_factory.h"
#include "pkg/api/register.h"
#include "pkg/apis/componentconfig/install/install.h"
#include "pkg/apis/componentconfig/v1alpha1/defaults.h"
#include "pkg/apis/componentconfig/v1alpha1/register.h"
#include "pkg/apis/componentconfig/v1alpha1/types.h"

namespace unicorv::cmd::corvlet::app {
namespace {

namespace ext = ::unicorv::pkg::apis::componentconfig::v1alpha1;

// Call it right after the failed system call: anything run in between may overwrite errno.
base::Status Errno(std::string_view what) {
  return base::Internal(fmt::format("{}: {}", what, std::strerror(errno)));
}

}  // namespace

base::Result<std::jthread> WatchForLockfileContention(const std::string& path, std::function<void()> contended,
                                                      std::stop_token stop) {
  // Non-blocking, so a read that finds nothing to deliver returns at once instead of holding the
  // thread past the stop.
  base::UniqueFd in(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (in.get() < 0) {
    base::Status st = Errno("inotify_init1");
    base::LogError("unable to create watcher for lockfile: {}", st.message());
    return st;
  }
  // An open by this process counts too. RunInner takes the lock before it starts the watch, so its
  // own open goes unseen.
  if (::inotify_add_watch(in.get(), path.c_str(), IN_OPEN | IN_DELETE_SELF) < 0) {
    base::Status st = Errno("inotify_add_watch " + path);
    base::LogError("unable to watch lockfile: {}", st.message());
    return st;
  }
  // The stop wakes the waiting thread through its own descriptor.
  auto wake = std::make_shared<base::UniqueFd>(::eventfd(0, EFD_CLOEXEC));
  if (wake->get() < 0) return Errno("eventfd");
  auto fd = std::make_shared<base::UniqueFd>(std::move(in));
  return std::jthread([fd, wake, contended = std::move(contended), stop] {
    // Runs on the thread that requests the stop, or right here if the stop came first. The counter
    // is never read back, so once written the descriptor stays readable and poll cannot miss the
    // stop.
    std::stop_callback cb(stop, [&] {
      uint64_t one = 1;
      (void)!::write(wake->get(), &one, sizeof one);
    });
    pollfd p[2] = {{fd->get(), POLLIN, 0}, {wake->get(), POLLIN, 0}};
    while (!stop.stop_requested()) {
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (stop.stop_requested()) return;
      if (n < 0 || (p[0].revents & (POLLERR | POLLHUP)) != 0) {
        base::LogError("inotify watcher error: {}", std::strerror(errno));
      } else if (p[0].revents & POLLIN) {
        alignas(inotify_event) char buf[4096];
        ssize_t got = ::read(fd->get(), buf, sizeof buf);
        if (got <= 0) continue;
        // Only the first event in the buffer is looked at; one is enough, as the thread ends after
        // it.
        const auto* ev = reinterpret_cast<const inotify_event*>(buf);
        base::LogInfo("inotify event: {:#x}", ev->mask);
      } else {
        continue;
      }
      // RunInner's callback requests the same stop this thread watches; `cb` then runs inside this
      // call.
      contended();
      return;
    }
  });
}

base::Status SetConfigz(pkg::util::configz::Config* holder, const componentconfig::CorvletConfiguration& c) {
  auto in = machinery::runtime::MakeObject(c);
  auto out = machinery::runtime::MakeObject(ext::CorvletConfiguration{});
  UNICORV_RETURN_IF_ERROR(pkg::api::Scheme().Convert(*in, out.get(), nullptr));
  holder->Set(*out->As<ext::CorvletConfiguration>());
  return base::OkStatus();
}

base::Result<std::string> GetRemoteCorvletConfig(const options::CorvletServer& s) {
  UNICORV_ASSIGN_OR_RETURN(auto cs, GetCorvClient(s));
  // The name comes from HostnameOverride or the host, trimmed and lower-cased, not from the cloud:
  // " Node-A " looks up "corvlet-node-a".
  UNICORV_ASSIGN_OR_RETURN(std::string host, GetNodeName(s));
  auto [cm, err] = cs->CoreV1()->ConfigMaps("corv-system").Get(fmt::format("corvlet-{}", host), {});
  if (err) {
    return base::Status(err.ToStatus().code(),
                        fmt::format("cloud provider was nil, and attempt to use hostname to find config resulted in: {}",
                                    err.Text()));
  }
  auto it = cm.Data.find("corvlet.config");
  if (it == cm.Data.end()) {
    return base::NotFound("CorvletConfiguration configmap did not contain a value with key `corvlet.config`");
  }
  return it->second;
}

base::Result<componentconfig::CorvletConfiguration> DecodeCorvletConfig(const std::string& text) {
  // JSON or YAML, as every other decoder of the process reads it; a text
  // without its kind and version is the versioned configuration.
  pkg::apis::componentconfig::install::InstallDefault();
  const machinery::runtime::GroupVersionKind kind = ext::SchemeGroupVersion().WithKind("CorvletConfiguration");
  auto decoder = pkg::api::Codecs().UniversalDeserializer();
  UNICORV_ASSIGN_OR_RETURN(machinery::runtime::DecodeResult decoded, decoder->Decode(text, &kind, nullptr));
  const auto* versioned = decoded.object ? decoded.object->As<ext::CorvletConfiguration>() : nullptr;
  if (!versioned) {
    return base::InvalidArgument(fmt::format("the configuration is a {}, not a CorvletConfiguration of {}",
                                             decoded.kind ? decoded.kind->String() : "record of no kind",
                                             ext::SchemeGroupVersion().String()));
  }
  // `versioned` points to a const object inside `decoded`, so the defaults go into a copy. They
  // are applied before the conversion, the same order as in NewCorvletServer.
  ext::CorvletConfiguration copy = *versioned;
  ext::SetObjectDefaults_CorvletConfiguration(&copy);
  auto in = machinery::runtime::MakeObject(copy);
  auto out = machinery::runtime::MakeObject(componentconfig::CorvletConfiguration{});
  UNICORV_RETURN_IF_ERROR(pkg::api::Scheme().Convert(*in, out.get(), nullptr));
  return *out->As<componentconfig::CorvletConfiguration>();
}

std::jthread StartCorvletConfigSyncLoop(RemoteFetch fetch, std::string current, std::chrono::milliseconds period,
                                        std::function<void()> changed, std::stop_token stop) {
  base::LogInfo("Starting Corvlet configuration sync loop");
  return std::jthread([fetch = std::move(fetch), current = std::move(current), period, changed = std::move(changed),
                       stop] {
    while (base::SleepFor(stop, period)) {
      base::LogInfo("Checking API server for new Corvlet configuration.");
      auto text = fetch();
      if (!text.ok()) {
        base::LogInfo("Did not find a configuration for this Corvlet via API server: {}", text.status().message());
        // A failed fetch is no change: deleting the config map does not restart the agent.
        continue;
      }
      // A change of spacing or a trailing newline is enough to count. InitCorvletConfigSync passes
      // an empty `current` when its first fetch failed, so the first non-empty text found later is
      // taken as new.
      if (*text != current) {
        base::LogInfo("Found new Corvlet configuration via API server, restarting!");
        changed();
        return;
      }
    }
  });
}

void CheckPermissions(unsigned uid) {
  if (uid != 0) base::LogError("Corvlet needs to run as uid `0`. It is being run as {}", uid);
}

void ApplyOwnOOMScore(pkg::util::oom::OOMAdjuster& adjuster, int score) {
  if (base::Status st = adjuster.ApplyOOMScoreAdj(0, score); !st.ok()) base::LogWarning("{}", st.message());
}

base::Status SetMaxOpenFiles(int64_t n) {
  // A limit of 0 would leave the process unable to open anything at all.
  if (n <= 0) return base::OkStatus();
  // A negative `n` must not get this far: rlim_t is unsigned, and -1 would become the value for no
  // limit. A lowered hard limit cannot be raised again without privilege.
  rlimit lim{static_cast<rlim_t>(n), static_cast<rlim_t>(n)};
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return Errno(fmt::format("setrlimit RLIMIT_NOFILE {}", n));
  return base::OkStatus();
}

}  // namespace unicorv::cmd::corvlet::app
