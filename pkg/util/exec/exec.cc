#include "pkg/util/exec/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/mutex.h"
#include "base/strings/quote.h"

namespace unicorv::pkg::util::exec {

using machinery::util::clock::Clock;

std::string ExitErrorWrapper::Error() const {
  if (WIFEXITED(status_)) return fmt::format("exit status {}", WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) {
    std::string name = strsignal(WTERMSIG(status_));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + name;
  }
  return fmt::format("wait status {}", status_);
}

int ExitErrorWrapper::ExitStatus() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
bool ExitErrorWrapper::Exited() const { return WIFEXITED(status_); }

bool IsMissingExecutable(const base::Status& s) { return base::Is(s, kErrMissingExecutable); }

namespace {

// The lookup's own error, which Output and CombinedOutput translate.
constexpr base::ErrorKind kErrNotInPath{base::Code::kNotFound, "executable file not found"};

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

base::Result<std::string> FindInPath(std::string_view name) {
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (IsExecutableFile(n)) return n;
    return base::NotFound(fmt::format("exec: {}: stat {}: no such executable file", base::strings::Quote(n), n));
  }
  const char* path = getenv("PATH");
  std::string_view dirs = path ? path : "";
  size_t pos = 0;
  while (pos <= dirs.size()) {
    size_t colon = dirs.find(':', pos);
    std::string dir(dirs.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos));
    pos = colon == std::string_view::npos ? dirs.size() + 1 : colon + 1;
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + n;
    if (IsExecutableFile(full)) return full;
  }
  return base::Status(kErrNotInPath,
                      fmt::format("exec: {}: {}", base::strings::Quote(n), kErrMissingExecutable.message()));
}

// Writes `data` to the program's input (non-blocking) until it is all
// written, the program closes its end, or `wake` says the run is over.
void Feed(int fd, std::string_view data, int wake) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) return;
  }
}

// Hands `w` what the pipe already holds, without waiting for more.
void Drain(int fd, const Writer& w) {
  int left = 0;
  if (fd < 0 || ::ioctl(fd, FIONREAD, &left) < 0) return;
  char buf[8192];
  while (left > 0) {
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, static_cast<size_t>(left)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    w(std::string_view(buf, static_cast<size_t>(r)));
    left -= static_cast<int>(r);
  }
}

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// The running process, shared with Stop's grace-period timer. The program
// leads a process group of its own, whose ID is its pid, so that a stop
// reaches the children it leaves running too.
struct Process {
  base::Mutex mu;
  pid_t pid GUARDED_BY(mu) = -1;
  int pidfd GUARDED_BY(mu) = -1;
  // Written past the grace period: the run stops waiting on the pipes.
  int wake GUARDED_BY(mu) = -1;
  bool started GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;
  bool reaped GUARDED_BY(mu) = false;
  bool exited_normally GUARDED_BY(mu) = false;

  // Signals the program's group, and the program itself when it has moved
  // to another group.
  void Signal(int sig) REQUIRES(mu) {
    // A collected program is never signalled: its ID may be reused, and with
    // it the group's.
    if (!started || reaped) return;
    // Until the program is reaped (under this lock) no new process takes its
    // ID, and a new group only ever takes the ID of the process making it,
    // so both kills reach only what this run started.
    const bool leads = ::getpgid(pid) == pid;
    (void)::kill(-pid, sig);
    if (leads) return;
    if (pidfd >= 0) {
      (void)PidfdSignal(pidfd, sig);
    } else {
      (void)::kill(pid, sig);
    }
  }
};

class HostCmd final : public Cmd {
 public:
  HostCmd(Clock& clk, std::string name, std::vector<std::string> args)
      : clock_(clk), name_(std::move(name)), args_(std::move(args)), path_(FindInPath(name_)),
        process_(std::make_shared<Process>()) {}

  CmdOutput CombinedOutput() override {
    std::string buf;
    Writer w = [&buf](std::string_view s) { buf.append(s); };
    RunError err = Start(w, w, /*combined=*/true);
    return {std::move(buf), Translate(std::move(err))};
  }

  CmdOutput Output() override {
    std::string buf;
    RunError err = Start([&buf](std::string_view s) { buf.append(s); }, stderr_, false);
    return {std::move(buf), Translate(std::move(err))};
  }

  RunError Run() override { return Start(stdout_, stderr_, false); }

  void SetDir(std::string dir) override { dir_ = std::move(dir); }
  void SetEnv(std::vector<std::string> env) override { env_ = std::move(env); }
  void SetStderr(Writer w) override { stderr_ = std::move(w); }
  void SetStdin(std::string data) override { stdin_ = std::move(data); }
  void SetStdout(Writer w) override { stdout_ = std::move(w); }

  void Stop() override {
    {
      base::MutexLock lock(process_->mu);
      if (process_->reaped && process_->exited_normally) return;
      process_->stopped = true;
      process_->Signal(SIGTERM);
      // A member stopped by job control sees the SIGTERM only once continued.
      process_->Signal(SIGCONT);
    }
    // The timer lives with the command: Run blocks until the process is
    // collected, so the command outlives any process the kill could reach.
    auto kill = clock_.AfterFunc(std::chrono::seconds(10), [p = std::weak_ptr<Process>(process_)] {
      auto proc = p.lock();
      if (!proc) return;
      base::MutexLock lock(proc->mu);
      if (proc->reaped) return;
      proc->Signal(SIGKILL);
      // A process outside the group (or one the kernel keeps past SIGKILL)
      // may still hold the pipes: the run stops reading them now.
      if (proc->wake >= 0) {
        const uint64_t one = 1;
        (void)!::write(proc->wake, &one, sizeof one);
      }
    });
    base::MutexLock lock(kill_mu_);
    kill_timer_ = std::move(kill);
  }

 private:
  RunError Translate(RunError err) {
    if (!err.ok() && !err.exit && base::Is(err.status, kErrNotInPath) &&
        name_.find('/') == std::string::npos) {
      return RunError::Of(ErrMissingExecutable());
    }
    return err;
  }

  RunError Start(const Writer& out, const Writer& errw, bool combined) {
    if (!path_.ok()) return RunError::Of(path_.status());
    std::vector<std::string> argv_s;
    argv_s.push_back(name_);
    argv_s.insert(argv_s.end(), args_.begin(), args_.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (env_) {
      for (std::string& kv : *env_) envp.push_back(kv.data());
      envp.push_back(nullptr);
    }

    int in[2] = {-1, -1}, o[2] = {-1, -1}, e[2] = {-1, -1};
    auto close_all = [&] {
      for (int* p : {in, o, e})
        for (int i = 0; i < 2; ++i)
          if (p[i] >= 0) ::close(p[i]), p[i] = -1;
    };
    bool ok = true;
    if (stdin_) ok = ok && ::pipe2(in, O_CLOEXEC) == 0;
    if (out) ok = ok && ::pipe2(o, O_CLOEXEC) == 0;
    if (errw && !combined) ok = ok && ::pipe2(e, O_CLOEXEC) == 0;
    // Our end of the input only: the program's end stays blocking.
    if (in[1] >= 0) ok = ok && ::fcntl(in[1], F_SETFL, O_NONBLOCK) == 0;
    int devnull = ok ? ::open("/dev/null", O_RDWR | O_CLOEXEC) : -1;
    int wake = devnull >= 0 ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    if (!ok || devnull < 0 || wake < 0) {
      int err = errno;
      close_all();
      if (devnull >= 0) ::close(devnull);
      return RunError::Of(base::ErrnoStatus(err, "pipe"));
    }
    // posix_spawn shares the memory until the exec (no copy of this large
    // process's page tables per program) and reports a failed chdir or exec
    // as its result. dup2 onto a descriptor clears its close-on-exec flag.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0] >= 0 ? in[0] : devnull, 0);
    posix_spawn_file_actions_adddup2(&actions, o[1] >= 0 ? o[1] : devnull, 1);
    posix_spawn_file_actions_adddup2(&actions, combined ? (o[1] >= 0 ? o[1] : devnull) : (e[1] >= 0 ? e[1] : devnull), 2);
    if (!dir_.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    // A group of its own, which only Stop signals: daemons a program starts
    // on purpose outlive a run that ends by itself.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const char* path = path_->c_str();

    base::MutexLock lock(process_->mu);
    pid_t pid = -1;
    int spawn_err = ::posix_spawn(&pid, path, &actions, &attr, argv.data(), env_ ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(devnull);
    for (int* p : {in})
      if (p[0] >= 0) ::close(p[0]), p[0] = -1;
    for (int* p : {o, e})
      if (p[1] >= 0) ::close(p[1]), p[1] = -1;
    if (spawn_err != 0) {
      lock.Unlock();
      close_all();
      ::close(wake);
      return RunError::Of(base::ErrnoStatus(spawn_err, dir_.empty() ? "exec " + name_ : "chdir " + dir_));
    }
    process_->pid = pid;
    process_->pidfd = PidfdOpen(pid);
    process_->wake = wake;
    process_->started = true;
    lock.Unlock();

    std::thread feeder;
    if (in[1] >= 0) {
      int fd = in[1];
      in[1] = -1;
      feeder = std::thread([fd, wake, data = *stdin_] {
        // A program that stops reading must not end this process: the
        // signal stays pending on this thread and dies with it.
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
        Feed(fd, data, wake);
        ::close(fd);
      });
    }
    Pump(o[0], out, e[0], errw, wake);
    if (feeder.joinable()) feeder.join();
    close_all();

    // Wait for the end without reaping, then reap under the lock, so that
    // Stop never signals an ID that a new process may have taken.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    int status = 0;
    {
      base::MutexLock l(process_->mu);
      // What is left of a stopped program's group ends with it: once the
      // program is collected, its group can no longer be signalled safely.
      if (process_->stopped) (void)::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      process_->reaped = true;
      process_->exited_normally = WIFEXITED(status);
      if (process_->pidfd >= 0) ::close(process_->pidfd), process_->pidfd = -1;
      process_->wake = -1;
    }
    ::close(wake);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return RunError{};
    return RunError::Exit(std::make_shared<ExitErrorWrapper>(status));
  }

  // Copies both pipes to their writers until both are closed, or until
  // `wake` ends the run: then what they already hold is the rest.
  static void Pump(int out_fd, const Writer& out, int err_fd, const Writer& errw, int wake) {
    char buf[8192];
    while (out_fd >= 0 || err_fd >= 0) {
      pollfd fds[3];
      int n = 0;
      if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
      if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
      fds[n] = {wake, POLLIN, 0};
      if (::poll(fds, n + 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[n].revents & POLLIN) {
        Drain(out_fd, out);
        Drain(err_fd, errw);
        return;
      }
      for (int i = 0; i < n; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        bool is_out = fds[i].fd == out_fd;
        if (r <= 0) {
          (is_out ? out_fd : err_fd) = -1;
          continue;
        }
        (is_out ? out : errw)(std::string_view(buf, static_cast<size_t>(r)));
      }
    }
  }

  Clock& clock_;
  std::string name_;
  std::vector<std::string> args_;
  base::Result<std::string> path_;
  std::string dir_;
  std::optional<std::string> stdin_;
  std::optional<std::vector<std::string>> env_;
  Writer stdout_, stderr_;
  std::shared_ptr<Process> process_;
  // Never held while taking process_->mu, which the timer's callback takes.
  base::Mutex kill_mu_;
  std::unique_ptr<base::clock::Timer> kill_timer_ GUARDED_BY(kill_mu_);
};

class Executor final : public Interface {
 public:
  explicit Executor(Clock& clk) : clock_(clk) {}
  std::unique_ptr<Cmd> Command(std::string_view name, std::vector<std::string> args) override {
    return std::make_unique<HostCmd>(clock_, std::string(name), std::move(args));
  }
  base::Result<std::string> LookPath(std::string_view name) override {
    auto r = FindInPath(name);
    if (!r.ok() && name.find('/') == std::string_view::npos) return ErrMissingExecutable();
    return r;
  }

 private:
  Clock& clock_;
};

}  // namespace

std::unique_ptr<Interface> New(Clock& clk) { return std::make_unique<Executor>(clk); }

}  // namespace unicorv::pkg::util::exec
