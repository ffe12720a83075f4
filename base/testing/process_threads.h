// For tests and benchmarks: the threads of this process right now (from
// /proc), -1 when it cannot be read.
#pragma once

#include <fstream>
#include <string>

namespace unicorv::base::testing {

inline int ProcessThreads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

}  // namespace unicorv::base::testing
