// Test helper: a child program whose first line of output tells the test
// where to find it (a bus address, a port).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace unicorv::base::testing {

// Starts argv (argv[0] an absolute path) with its standard output on a pipe
// and returns its pid (-1 when the pipe cannot be made), with the first line
// it writes, without the newline, in *first_line ("" when it ends first).
// The rest of its output is not read; the pipe stays open with the child,
// so that writing more never ends it.
inline pid_t StartAndReadFirstLine(const std::vector<std::string>& argv, std::string* first_line) {
  first_line->clear();
  int p[2];
  if (::pipe(p) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    ::close(p[0]);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  ::close(p[1]);
  FILE* f = ::fdopen(p[0], "r");
  char buf[512] = {};
  if (f && std::fgets(buf, sizeof buf, f)) *first_line = buf;
  while (!first_line->empty() && first_line->back() == '\n') first_line->pop_back();
  return pid;
}

}  // namespace unicorv::base::testing
