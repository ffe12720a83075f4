// Exec ("enter" in the app), port forwarding (socat in the pod's network
// namespace, or at its address in a KVM pod); attaching is not supported.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <cerrno>
#include <functional>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "base/unique_fd.h"
#include "pkg/corvlet/container/buffer_writer.h"
#include "pkg/corvlet/container/terminal.h"
#include "pkg/corvlet/rkt/container_streams.h"
#include "pkg/util/exec/spawn.h"
#include "pkg/util/term/term.h"

namespace unicorv::pkg::corvlet::rkt {
namespace {

// Takes the raw status from waitpid and keeps only its text. A caller that needs the number must
// get it by another way, as RunExec gives it through ended.
base::Status ExitStatusError(int wait_status) {
  return base::UnknownError(pkg::util::exec::ExitErrorWrapper(wait_status).Error());
}

// Returns the raw wait status, not the exit code: a command that exits with 3 gives 768 (3 * 256).
// A signal that interrupts the wait only repeats it.
base::Result<int> Wait(pid_t pid) {
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0) {
    if (errno != EINTR) return base::ErrnoStatus(errno, "waitpid");
  }
  return ws;
}

// A write may take only part of the data: if 4 of 10 bytes go, the next round sends the other 6.
// An error ends it silently and the rest is dropped.
void WriteAll(int fd, std::string_view d) {
  while (!d.empty()) {
    ssize_t n = ::write(fd, d.data(), d.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    d.remove_prefix(static_cast<size_t>(n));
  }
}

// Copies `in` into `fd` until the reader ends, then closes `fd`. SIGPIPE
// is blocked on the copying thread: a command gone before its input ends
// must not end the agent (the signal stays pending on this thread and goes
// with it).
std::thread CopyIn(machinery::util::framer::Reader* in, base::UniqueFd fd) {
  // The thread owns the descriptor and closes it when it ends, which is how the command sees the
  // end of its input. The reader is only borrowed and must live until the thread is joined.
  return std::thread([in, fd = std::move(fd)]() mutable {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::array<char, 32 * 1024> buf;
    while (true) {
      auto r = in->Read(buf);
      // Written before the status is looked at, so bytes that arrive together with an error or the
      // end are not lost.
      if (r.n > 0) WriteAll(fd.get(), std::string_view(buf.data(), r.n));
      if (!r.status.ok() || r.n == 0) break;
    }
  });
}

// Copies `fd` into `w` until the descriptor ends.
std::thread CopyOut(int fd, machinery::util::framer::Writer* w) {
  // The descriptor is borrowed: its owner keeps it open until the join. A failed Write does not
  // stop the reading, since a command facing a full pipe would block.
  return std::thread([fd, w] {
    std::array<char, 32 * 1024> buf;
    while (true) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (w) (void)w->Write(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
  });
}

// Element 0 is the read end, 1 the write end. Close-on-exec keeps both out of other programs the
// agent starts, which could otherwise hold a pipe open and delay its end.
base::Result<std::array<base::UniqueFd, 2>> Pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::ErrnoStatus(errno, "pipe");
  return std::array<base::UniqueFd, 2>{base::UniqueFd(p[0]), base::UniqueFd(p[1])};
}

}  // namespace

// Runs argv with a pipe and a copying thread for each stream given, and returns once the command
// and the copies have ended. The caller's streams are borrowed for that time. ended receives the
// raw wait status, and only when the command failed by itself: it stays unset on success, a
// time-out or a failed start.
base::Status ContainerStreams::RunExec(std::vector<std::string> argv, machinery::util::framer::Reader* in,
                              container::WriteCloser* out, container::WriteCloser* err, container::Duration timeout,
                              std::optional<int>* ended, std::string_view in_pipe_failed) {
  std::thread in_copy, out_copy, err_copy;
  base::UniqueFd child_in, child_out, child_err, out_r, err_r;
  if (in) {
    auto p = Pipe();
    // A caller may give its own words for this failure; with an empty text the plain status is
    // returned below.
    if (!p.ok() && !in_pipe_failed.empty()) {
      return base::Status(p.status().code(), fmt::format("{}: {}", in_pipe_failed, p.status().message()));
    }
    UNICORV_RETURN_IF_ERROR(p.status());
    child_in = std::move((*p)[0]);
    // The copy starts before the command does; early input waits in the pipe.
    in_copy = CopyIn(in, std::move((*p)[1]));
  }
  if (out) {
    UNICORV_ASSIGN_OR_RETURN(auto p, Pipe());
    out_r = std::move(p[0]);
    child_out = std::move(p[1]);
  }
  if (err) {
    UNICORV_ASSIGN_OR_RETURN(auto p, Pipe());
    err_r = std::move(p[0]);
    child_err = std::move(p[1]);
  }
  // A group of its own, so that a time-out ends whatever it started too.
  auto pid = pkg::util::exec::SpawnInGroup(argv, child_in.get(), child_out.get(), child_err.get(),
                                           /*search_path=*/true);
  // The child has its own copies now. If the agent kept the write ends, the output copies would
  // never see an end and their joins would hang. If it kept the read end, writing input to a
  // finished command would block instead of failing.
  child_in.Reset();
  child_out.Reset();
  child_err.Reset();
  // The command's end does not wait for more input: a closable input is
  // closed, which ends its copy, and the copy is joined so that nothing
  // reads the caller's stream after the call.
  auto end_input = [&] {
    if (!in_copy.joinable()) return;
    if (auto* c = dynamic_cast<machinery::util::framer::ReadCloser*>(in)) (void)c->Close();
    in_copy.join();
  };
  // The input copy is already running here, and destroying a thread that was not joined would end
  // the process.
  if (!pid.ok()) {
    end_input();
    return pid.status();
  }
  if (out) out_copy = CopyOut(out_r.get(), out);
  if (err) err_copy = CopyOut(err_r.get(), err);
  // A command with a time limit (hooks, probes) is ended when it passes it,
  // so that it never holds its caller for ever.
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false, timed_out = false;
  std::thread watch;
  // A zero time-out means no limit, and no watcher is started.
  if (timeout.count() > 0) {
    watch = std::thread([&, group = *pid] {
      std::unique_lock<std::mutex> l(mu);
      // wait_for gives the predicate's value, so the branch runs only when the time is up and
      // finished is still unset. The predicate also covers a command that ends before the watcher
      // starts to wait. The negative pid below addresses the whole group.
      if (!cv.wait_for(l, timeout, [&] { return finished; })) {
        timed_out = true;
        ::kill(-group, SIGKILL);
      }
    });
  }
  // An error is kept, not returned yet, because the threads must be joined first.
  auto ws = Wait(*pid);
  {
    // Set under the lock so that the watcher cannot miss it between its check and its sleep. Once
    // the watcher is joined, timed_out can be read without the lock.
    std::lock_guard<std::mutex> l(mu);
    finished = true;
  }
  cv.notify_all();
  if (watch.joinable()) watch.join();
  // The pipes may still hold output written just before the end. Each copy drains its pipe and
  // stops when the last write end is closed.
  if (out_copy.joinable()) out_copy.join();
  if (err_copy.joinable()) err_copy.join();
  end_input();
  if (!ws.ok()) return ws.status();
  // Checked before the wait status: a killed command also has a non-zero status, and would pass
  // for one that failed by itself.
  if (timed_out) {
    return base::DeadlineExceeded(fmt::format("command timed out after {}ms",
                                              std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  }
  if (*ws != 0) {
    if (ended) *ended = *ws;
    return ExitStatusError(*ws);
  }
  return base::OkStatus();
}

namespace {

using RunFn = std::function<base::Status(const container::ContainerID&, const std::vector<std::string>&,
                                         container::BufferWriteCloser*, container::Duration,
                                         std::optional<int>*)>;

class InContainerRunner final : public container::ContainerCommandRunner {
 public:
  explicit InContainerRunner(RunFn run) : run_(std::move(run)) {}
  container::CommandOutput RunInContainer(const container::ContainerID& id, const std::vector<std::string>& cmd,
                                          container::Duration timeout) override {
    container::BufferWriteCloser buf;
    std::optional<int> ended;
    base::Status st = run_(id, cmd, &buf, timeout, &ended);
    // A set ended means that the command ran and failed, so the caller gets an exit error with its
    // code. Other failures, such as a bad ID or a time-out, keep their status. The output gathered
    // so far is returned in both cases.
    if (!st.ok() && ended) {
      return {buf.Take(), pkg::util::exec::RunError::Exit(std::make_shared<pkg::util::exec::ExitErrorWrapper>(*ended))};
    }
    return {buf.Take(), pkg::util::exec::RunError::Of(std::move(st))};
  }

 private:
  RunFn run_;
};

}  // namespace

std::unique_ptr<container::ContainerCommandRunner> ContainerStreams::NewCommandRunner() {
  // The lambda holds this, so the runner must not outlive the ContainerStreams that made it.
  return std::make_unique<InContainerRunner>(
      [this](const container::ContainerID& id, const std::vector<std::string>& cmd, container::BufferWriteCloser* buf,
                   container::Duration timeout, std::optional<int>* ended) -> base::Status {
        UNICORV_V(4)("Rkt execing in container.");
        UNICORV_ASSIGN_OR_RETURN(auto cid, ParseContainerID(id));
        // For the ID "u1:web" and the command "ls /" the arguments are: enter --app=web u1 ls /.
        std::vector<std::string> args{"enter", "--app=" + cid.appName, cid.uuid};
        args.insert(args.end(), cmd.begin(), cmd.end());
        // Both output streams end up in buf, over separate pipes, so the order between them is not
        // fixed.
        return RunExec(core_.BuildCommand(core_.config, args), nullptr, buf, buf, timeout, ended);
      });
}

base::Status ContainerStreams::ExecInContainer(const container::ContainerID& id, const std::vector<std::string>& cmd,
                                      machinery::util::framer::Reader* in, container::WriteCloser* out,
                                      container::WriteCloser* err, bool tty, container::TerminalSizeQueue* resize,
                                      container::Duration timeout) {
  return ExecInContainerWithExit(id, cmd, in, out, err, tty, resize, timeout, nullptr);
}

// Without a terminal the command runs over pipes in RunExec. With one it runs on a
// pseudo-terminal, where both outputs arrive as one stream, so err is not used. exit_code is
// written only for a non-zero exit and stays as it was on success; it may be null.
base::Status ContainerStreams::ExecInContainerWithExit(const container::ContainerID& id, const std::vector<std::string>& cmd,
                                              machinery::util::framer::Reader* in, container::WriteCloser* out,
                                              container::WriteCloser* err, bool tty,
                                              container::TerminalSizeQueue* resize, container::Duration timeout,
                                              std::optional<int>* exit_code) {
  UNICORV_V(4)("Rkt execing in container.");
  // Only a process that exited has a code to report; a signal has none.
  auto report = [exit_code](int ws) {
    if (exit_code && WIFEXITED(ws)) *exit_code = WEXITSTATUS(ws);
  };
  UNICORV_ASSIGN_OR_RETURN(auto cid, ParseContainerID(id));
  std::vector<std::string> args{"enter", "--app=" + cid.appName, cid.uuid};
  args.insert(args.end(), cmd.begin(), cmd.end());
  auto argv = core_.BuildCommand(core_.config, args);
  if (!tty) {
    std::optional<int> ended;
    base::Status st = RunExec(std::move(argv), in, out, err, timeout, &ended);
    if (ended) report(*ended);
    return st;
  }

  UNICORV_ASSIGN_OR_RETURN(auto pty, container::StartPty(argv));
  int master = pty.master.get();
  // The size queue may outlive the call (the caller ends it): the resizer
  // is detached and finds the terminal gone once the call has closed it.
  struct Term {
    // Guards fd, so that a resize and the closing of the terminal never overlap.
    std::mutex mu;
    int fd;
  };
  // Shared with the resizer, so the record lives on after this call returns.
  auto term = std::make_shared<Term>();
  term->fd = master;
  std::thread resizer = container::HandleResizing(resize, [term](container::TerminalSize s) {
    std::lock_guard<std::mutex> l(term->mu);
    if (term->fd < 0) return;
    (void)pkg::util::term::SetSize(term->fd, {.Width = s.Width, .Height = s.Height});
  });
  std::thread in_copy, out_copy;
  if (in) {
    // CopyIn closes the descriptor it is given, while the output copy and the resizer still need
    // the master, hence a duplicate.
    int dup = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
    if (dup >= 0) in_copy = CopyIn(in, base::UniqueFd(dup));
  }
  if (out) out_copy = CopyOut(master, out);
  auto ws = Wait(pty.pid);
  // The terminal's end (EIO after the child is gone) ends the copy.
  if (out_copy.joinable()) out_copy.join();
  // Only the terminal path closes the caller's output; RunExec leaves that to its caller.
  if (out) (void)out->Close();
  if (in_copy.joinable()) {
    if (auto* c = dynamic_cast<machinery::util::framer::ReadCloser*>(in)) (void)c->Close();
    in_copy.join();
  }
  {
    // Marking and closing happen under one lock. Otherwise a late resize could reach a descriptor
    // number that has since been given to another file.
    std::lock_guard<std::mutex> l(term->mu);
    term->fd = -1;
    pty.master.Reset();
  }
  // The resizer may still wait for a size, so a join could block, and destroying it unjoined would
  // end the process.
  if (resizer.joinable()) resizer.detach();
  if (!ws.ok()) return ws.status();
  if (*ws != 0) {
    report(*ws);
    return ExitStatusError(*ws);
  }
  return base::OkStatus();
}

base::Status ContainerStreams::AttachContainer(const container::ContainerID&, machinery::util::framer::Reader*,
                                      container::WriteCloser*, container::WriteCloser*, bool,
                                      container::TerminalSizeQueue*) {
  return base::Unimplemented("unimplemented");
}

namespace {
// Lets RunExec write to a stream it also reads from. Close does nothing, because the stream
// belongs to the caller and its other direction may still be in use.
class StreamWriter final : public container::WriteCloser {
 public:
  explicit StreamWriter(container::ReadWriteCloser& s) : s_(s) {}
  machinery::util::framer::IoResult Write(std::string_view d) override { return s_.Write(d); }
  base::Status Close() override { return base::OkStatus(); }

 private:
  container::ReadWriteCloser& s_;
};
}  // namespace

// Needs exactly one running pod for the ID: with several it names them and fails, since it could
// not tell which is meant. The chosen socat command then has the stream as both its input and its
// output, and the call lasts until that command ends.
base::Status ContainerStreams::PortForward(const container::Pod& pod, int32_t port, container::ReadWriteCloser& stream) {
  UNICORV_V(4)("Rkt port forwarding in container.");
  UNICORV_ASSIGN_OR_RETURN(auto listed, pods_.ListManagedPods(pod.ID, true, v1alpha::POD_STATE_RUNNING));
  if (listed.pods_size() > 1) {
    std::vector<std::string> ids;
    for (const auto& p : listed.pods()) ids.push_back(p.id());
    return base::FailedPrecondition(
        fmt::format("more than one running rkt pod for the corvane pod [{}]", fmt::join(ids, ", ")));
  }
  if (listed.pods().empty()) {
    return base::NotFound(fmt::format("no running rkt pod found for the corvane pod {}", pod.ID));
  }
  const auto& rp = listed.pods(0);
  auto socat = core_.o.execer->LookPath("socat");
  if (!socat.ok()) return base::NotFound("unable to do port forwarding: socat not found.");
  bool kvm = core_.config.Stage1Image.find("kvm") != std::string::npos;
  // The pod's own annotation beats the global image in both directions: a "kvm" image with an
  // override that lacks the word gives false. Only the first such annotation counts.
  for (const auto& a : rp.annotations()) {
    if (a.key() == kStage1OverrideAnno) {
      kvm = a.value().find("kvm") != std::string::npos;
      break;
    }
  }
  std::vector<std::string> argv;
  if (kvm) {
    if (rp.networks().empty()) return base::FailedPrecondition("unable to get networks");
    argv = {*socat, "-", fmt::format("TCP4:{}:{}", rp.networks(0).ipv4(), port)};
  } else {
    auto nsenter = core_.o.execer->LookPath("nsenter");
    if (!nsenter.ok()) return base::NotFound("unable to do port forwarding: nsenter not found");
    // For pid 4321 and port 80 this runs: nsenter -t 4321 -n socat - TCP4:localhost:80. Only the
    // network namespace is entered, so socat is still the host's program while localhost is the
    // pod's.
    argv = {*nsenter, "-t", fmt::format("{}", rp.pid()), "-n", *socat, "-", fmt::format("TCP4:localhost:{}", port)};
  }
  StreamWriter w(stream);
  // No error stream, no time limit and no wait status are asked for; a forward runs for as long as
  // its connection does.
  return RunExec(std::move(argv), &stream, &w, nullptr, {}, nullptr,
                 "unable to do port forwarding: error creating stdin pipe");
}

}  // namespace unicorv::pkg::corvlet::rkt
