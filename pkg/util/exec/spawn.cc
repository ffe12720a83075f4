/*
 * Describes the child's streams as file actions and its process group as a spawn attribute, then
 * lets posix_spawn apply both before the program starts.
 */
#include "pkg/util/exec/spawn.h"

#include <fcntl.h>
#include <spawn.h>

extern char** environ;

namespace unicorv::pkg::util::exec {

base::Result<pid_t> SpawnInGroup(const std::vector<std::string>& argv, int in, int out, int err,
                                 bool search_path) {
  if (argv.empty()) return base::InvalidArgument("no program to start");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const int fds[3] = {in, out, err};
  for (int i = 0; i < 3; ++i) {
    if (fds[i] >= 0) {
      // The duplication happens in the child; the caller's own descriptors stay open here and
      // remain the caller's to close.
      posix_spawn_file_actions_adddup2(&fa, fds[i], i);
    } else {
      posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // The pointers borrow argv's strings, and the closing null marks the end of the list for exec.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means the child's own pid. It is set before the program runs, so a caller can signal
  // the whole group as soon as it has the pid.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = search_path ? ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ)
                       : ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return base::ErrnoStatus(rc, "fork/exec " + argv[0]);
  return pid;
}

}  // namespace unicorv::pkg::util::exec
