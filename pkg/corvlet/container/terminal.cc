/*
 * Runs a resize loop on a thread and starts a command on a new pseudo-terminal. StartPty opens the
 * master side, forks, and has the child make the other side its controlling terminal and standard
 * streams before exec. A close-on-exec pipe tells the parent the outcome: end of file means the
 * command runs, two ints mean a failed step and its errno. On success the caller gets the master
 * and a pid it must wait for.
 */
#include "pkg/corvlet/container/terminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "machinery/util/runtime/runtime.h"

extern char** environ;

namespace unicorv::pkg::corvlet::container {

std::thread HandleResizing(TerminalSizeQueue* queue, std::function<void(TerminalSize)> resize) {
  // The empty thread is not joinable, so a caller that may pass null checks joinable() before
  // join().
  if (!queue) return {};
  // The thread keeps the raw pointer, so the queue must outlive it.
  return std::thread([queue, resize = std::move(resize)] {
    machinery::util::runtime::HandleCrash([&] {
      while (auto size = queue->Next()) {
        if (size->Width < 1 || size->Height < 1) continue;
        resize(*size);
      }
    });
  });
}

base::Result<PtyProcess> StartPty(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  if (argv.empty()) return base::InvalidArgument("no command to start");
  base::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0) return base::Internal(std::string("open pty: ") + std::strerror(errno));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    return base::Internal(std::string("unlock pty: ") + std::strerror(errno));
  }
  char name[128];
  if (::ptsname_r(master.get(), name, sizeof name) != 0) return base::Internal("ptsname failed");
  // Everything the child needs is made before the fork: after it only
  // async-signal-safe calls run.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char** child_env = env.empty() ? environ : envp.data();
  // The child reports why it could not start on this pipe; a successful
  // exec closes it with nothing written.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::Internal(std::string("pipe: ") + std::strerror(errno));
  base::UniqueFd report_r(report[0]), report_w(report[1]);
  pid_t pid = ::fork();
  if (pid < 0) return base::Internal(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    auto fail = [&](int step) {
      int why[2] = {step, errno};
      (void)!::write(report_w.get(), why, sizeof why);
      ::_exit(127);
    };
    ::setsid();
    int slave = ::open(name, O_RDWR);
    if (slave < 0) fail(0);
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    if (slave > 2) ::close(slave);
    ::execvpe(args[0], args.data(), child_env);
    fail(1);
  }
  // While the parent held this write end, the read below would never see end of file after a
  // successful exec.
  report_w.Reset();
  int why[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(report_r.get(), why, sizeof why);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return PtyProcess{std::move(master), pid};
  // The child ended without starting the command: reap it here.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Step 0 is the terminal's open, step 1 the exec: a missing program "foo" arrives as {1, ENOENT}
  // and is reported as "start foo".
  return base::ErrnoStatus(why[1], why[0] == 0 ? "open terminal " + std::string(name) : "start " + argv[0]);
}

}  // namespace unicorv::pkg::corvlet::container
