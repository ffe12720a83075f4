/*
 * Runs host programs through posix_spawn with pipes on their standard input and output. RunCommand
 * does the whole job: it spawns, feeds the input, gathers output until its end or the deadline,
 * and reaps the child. Spawn hands the pipes and the pid to the caller instead, who then reads
 * with ReadLine and ReadToEnd, closes both ends and waits for the pid. The reading loops share one
 * pattern: a fixed steady-clock deadline, from which MillisLeft works out each poll's timeout, so
 * arriving data or interrupted calls don't extend it.
 */
#include "base/testing/nodebed/command.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace unicorv::base::testing::nodebed {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped to 0 because poll takes a negative timeout as no limit. Past the deadline poll thus
// still reports data that is ready, but doesn't wait.
int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The pointers lead into the strings of `argv`, which must outlive the result and stay unchanged;
// the closing null is what ends the list for posix_spawnp.
std::vector<char*> Argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts argv with its standard input and output (and error, when
// err_to_out) on new pipes whose other ends are returned.
base::Result<Spawned> SpawnPiped(const std::vector<std::string>& argv, bool err_to_out) {
  // Without this, args[0] below would be the closing null.
  if (argv.empty()) return base::InvalidArgument("no program to run");
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return base::ErrnoStatus(errno, "pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(in[0]);
    ::close(in[1]);
    return base::ErrnoStatus(err, "pipe");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by dup2 lose close-on-exec, so the program keeps 0 and 1 while the original
  // pipe descriptors close when it starts.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (err_to_out) posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  pid_t pid = -1;
  auto args = Argv(argv);
  // The error comes back as the return value, not in errno.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  // The child has its own copies by now. If this process kept out[1] open, reading out[0] would
  // never come to an end.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return base::ErrnoStatus(rc, "starting " + ShowCommand(argv));
  }
  return Spawned{pid, in[1], out[0]};
}

// Writes all of `data` to a pipe whose reader may have gone: the EPIPE ends
// the write, and the SIGPIPE it raises is taken here instead of changing
// what the process does with the signal.
void WriteIgnoringEpipe(int fd, std::string_view data) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  bool broke = false;
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broke = errno == EPIPE;
      break;
    }
    off += static_cast<size_t>(n);
  }
  // The pending SIGPIPE has to be taken before the old mask returns, or it would be delivered at
  // that moment. The zero timeout keeps this from blocking if none is pending.
  if (broke) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_only, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Exit code 3 gives 3; a program killed by SIGKILL gives -1.
int WaitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// For people to read, not for a shell: {"ls", "my dir"} becomes ls 'my dir', and quotes inside an
// argument are left as they are.
std::string ShowCommand(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    s += a.find_first_of(" '\"") == std::string::npos ? a : "'" + a + "'";
  }
  return s;
}

base::Result<CommandResult> RunCommand(const std::vector<std::string>& argv, std::string_view input,
                                       std::chrono::milliseconds timeout) {
  UNICORV_ASSIGN_OR_RETURN(auto child, SpawnPiped(argv, true));
  // The close that follows gives the program the end of its input; one that reads to the end, such
  // as cat, would not finish without it.
  WriteIgnoringEpipe(child.in, input);
  ::close(child.in);
  CommandResult res;
  auto deadline = Clock::now() + timeout;
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    pollfd p{child.out, POLLIN, 0};
    int rc = ::poll(&p, 1, MillisLeft(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) {
      timed_out = true;
      ::kill(child.pid, SIGKILL);
      break;
    }
    ssize_t n = ::read(child.out, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    // 0 means that no process holds the write end any more.
    if (n <= 0) break;
    res.output.append(buf, static_cast<size_t>(n));
  }
  ::close(child.out);
  // Reached after a kill as well, so the child is reaped on both paths.
  res.exit_code = WaitExit(child.pid);
  if (timed_out) {
    return base::DeadlineExceeded(ShowCommand(argv) + " did not end within " + std::to_string(timeout.count()) +
                                  " ms; output so far: " + res.output);
  }
  return res;
}

base::Result<Spawned> Spawn(const std::vector<std::string>& argv) { return SpawnPiped(argv, false); }

// Reads byte by byte so that nothing behind the newline is taken from `fd`: with "ab\ncd" it
// returns "ab" and the next read starts at "c". An end of file returns what has come so far,
// possibly an empty string, which StartBed then rejects as unparsable.
base::Result<std::string> ReadLine(int fd, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string line;
  char c;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, MillisLeft(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return base::DeadlineExceeded("no line within " + std::to_string(timeout.count()) + " ms");
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoStatus(errno, "read");
    if (n == 0 || c == '\n') return line;
    line += c;
  }
}

// On a timeout `fd` stays open; closing it is the caller's part in every case.
base::Status ReadToEnd(int fd, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, MillisLeft(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return base::DeadlineExceeded("no end within " + std::to_string(timeout.count()) + " ms");
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? base::OkStatus() : base::ErrnoStatus(errno, "read");
  }
}

}  // namespace unicorv::base::testing::nodebed
