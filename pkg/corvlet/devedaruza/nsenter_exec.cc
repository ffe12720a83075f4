#include "pkg/corvlet/devedaruza/nsenter_exec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "base/stop.h"
#include "base/unique_fd.h"
#include "pkg/corvlet/container/terminal.h"
#include "pkg/corvlet/devedaruza/docker_service.h"
#include "pkg/util/exec/exec.h"
#include "pkg/util/exec/spawn.h"
#include "pkg/util/term/term.h"

namespace unicorv::pkg::corvlet::devedaruza {
namespace {

base::Result<int> Wait(pid_t pid) {
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0) {
    if (errno != EINTR) return base::ErrnoStatus(errno, "waitpid");
  }
  return ws;
}

base::Result<std::array<base::UniqueFd, 2>> Pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::ErrnoStatus(errno, "pipe");
  return std::array<base::UniqueFd, 2>{base::UniqueFd(p[0]), base::UniqueFd(p[1])};
}

// Copies the source into `fd` until the source ends, then closes `fd`.
// SIGPIPE stays blocked on this thread: a program gone before its input
// ends must not end the agent.
std::jthread CopyIn(libdocker::ByteSource* in, base::UniqueFd fd) {
  return std::jthread([in, fd = std::move(fd)]() mutable {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::array<char, 32 * 1024> buf;
    for (;;) {
      auto n = in->Read(buf.data(), buf.size());
      if (!n.ok() || *n == 0) break;
      std::string_view d(buf.data(), *n);
      while (!d.empty()) {
        ssize_t w = ::write(fd.get(), d.data(), d.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        d.remove_prefix(static_cast<size_t>(w));
      }
    }
  });
}

// Copies `fd` into the sink until the descriptor ends (or fails: a
// terminal answers EIO once its program is gone).
std::jthread CopyOut(int fd, libdocker::ByteSink* sink) {
  return std::jthread([fd, sink] {
    std::array<char, 32 * 1024> buf;
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!sink->Write(std::string_view(buf.data(), static_cast<size_t>(n))).ok()) break;
    }
  });
}

// Kills the program's group (nsenter and the command it forked) when the
// call's deadline passes or the call is cancelled, until destroyed.
class Killer {
 public:
  Killer(const libdocker::CallContext& ctx, pid_t group)
      : on_cancel_(ctx.cancel, [group] { ::kill(-group, SIGKILL); }) {
    if (!ctx.deadline) return;
    auto left = *ctx.deadline - std::chrono::steady_clock::now();
    thread_ = std::jthread([group, left](std::stop_token stop) {
      if (base::SleepFor(stop, left)) ::kill(-group, SIGKILL);
    });
  }

 private:
  std::stop_callback<std::function<void()>> on_cancel_;
  std::jthread thread_;
};

base::Status Ended(int ws, int* exit_code) {
  if (WIFEXITED(ws) && WEXITSTATUS(ws) == 0) return base::OkStatus();
  pkg::util::exec::ExitErrorWrapper e(ws);
  if (exit_code) *exit_code = e.ExitStatus();
  return base::Status(kErrExecExited, e.Error());
}

}  // namespace

std::vector<std::string> NsenterExecArgs(const libdocker::EngineContainerDetails& c,
                                         const std::vector<std::string>& cmd) {
  std::vector<std::string> args{"-t", std::to_string(c.State.Pid), "-m", "-i", "-u", "-n", "-p", "--", "env", "-i"};
  args.push_back("HOSTNAME=" + (c.Config ? c.Config->Hostname : std::string()));
  if (c.Config) args.insert(args.end(), c.Config->Env.begin(), c.Config->Env.end());
  args.insert(args.end(), cmd.begin(), cmd.end());
  return args;
}

base::Status NsenterExec(const libdocker::CallContext& ctx, const std::string& nsenter,
                         const libdocker::EngineContainerDetails& c, const std::vector<std::string>& cmd,
                         libdocker::ByteSource* in, libdocker::ByteSink* out, libdocker::ByteSink* err, bool tty,
                         server::remotecommand::SizeQueue* resize, int* exit_code) {
  auto path = pkg::util::exec::New()->LookPath(nsenter);
  if (!path.ok()) return base::FailedPrecondition("exec unavailable - unable to locate nsenter");
  std::vector<std::string> argv{*path};
  for (auto& a : NsenterExecArgs(c, cmd)) argv.push_back(std::move(a));

  if (tty) {
    UNICORV_ASSIGN_OR_RETURN(auto pty, container::StartPty(argv));
    int master = pty.master.get();
    std::thread resizer = container::HandleResizing(resize, [master](container::TerminalSize s) {
      (void)pkg::util::term::SetSize(master, {.Width = s.Width, .Height = s.Height});
    });
    std::jthread in_copy, out_copy;
    if (in) {
      int dup = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
      if (dup >= 0) in_copy = CopyIn(in, base::UniqueFd(dup));
    }
    if (out) out_copy = CopyOut(master, out);
    base::Result<int> ws = base::Internal("not waited");
    {
      Killer killer(ctx, pty.pid);
      ws = Wait(pty.pid);
    }
    if (out_copy.joinable()) out_copy.join();
    if (out) out->Close();
    if (in_copy.joinable()) {
      in->Interrupt();
      in_copy.join();
    }
    // The terminal is closed only once nothing resizes it any more.
    if (resize) resize->Close();
    if (resizer.joinable()) resizer.join();
    pty.master.Reset();
    if (!ws.ok()) return ws.status();
    return Ended(*ws, exit_code);
  }

  base::UniqueFd child_in, child_out, child_err, out_r, err_r;
  std::jthread in_copy;
  if (in) {
    UNICORV_ASSIGN_OR_RETURN(auto p, Pipe());
    child_in = std::move(p[0]);
    in_copy = CopyIn(in, std::move(p[1]));
  }
  auto end_input = [&] {
    if (!in_copy.joinable()) return;
    in->Interrupt();
    in_copy.join();
  };
  if (out) {
    auto p = Pipe();
    if (!p.ok()) {
      end_input();
      return p.status();
    }
    out_r = std::move((*p)[0]);
    child_out = std::move((*p)[1]);
  }
  if (err) {
    auto p = Pipe();
    if (!p.ok()) {
      end_input();
      return p.status();
    }
    err_r = std::move((*p)[0]);
    child_err = std::move((*p)[1]);
  }
  auto pid = pkg::util::exec::SpawnInGroup(argv, child_in.get(), child_out.get(), child_err.get(),
                                           /*search_path=*/false);
  child_in.Reset();
  child_out.Reset();
  child_err.Reset();
  if (!pid.ok()) {
    end_input();
    return pid.status();
  }
  std::jthread out_copy, err_copy;
  if (out) out_copy = CopyOut(out_r.get(), out);
  if (err) err_copy = CopyOut(err_r.get(), err);
  base::Result<int> ws = base::Internal("not waited");
  {
    Killer killer(ctx, *pid);
    ws = Wait(*pid);
  }
  if (out_copy.joinable()) out_copy.join();
  if (err_copy.joinable()) err_copy.join();
  end_input();
  if (!ws.ok()) return ws.status();
  return Ended(*ws, exit_code);
}

}  // namespace unicorv::pkg::corvlet::devedaruza
