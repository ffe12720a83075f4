/*
 * Turns the state of the host into four strings that can be compared with those of a later
 * snapshot. A save tool that cannot run and a path that cannot be read become text in the
 * snapshot, so they compare like any other state. A failing ip command instead ends the call with
 * an error.
 */
#include "base/testing/nodebed/host_snapshot.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "base/testing/nodebed/command.h"

namespace unicorv::base::testing::nodebed {
namespace {

std::string WithoutComments(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    // Only a # in the first column makes a comment, so a rule with a # further along stays.
    if (!line.empty() && line[0] != '#') out += line + "\n";
  }
  return out;
}

std::string ReadOr(const std::string& path, const std::string& missing) {
  std::ifstream f(path);
  if (!f) return missing;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

base::Result<HostSnapshot> TakeHostSnapshot() {
  HostSnapshot s;
  for (const char* save : {"iptables-nft-save", "iptables-legacy-save", "ip6tables-nft-save", "ip6tables-legacy-save"}) {
    auto r = RunCommand({save});
    s.rules += std::string("== ") + save + "\n";
    // A missing back end is no error: it compares equal if it is missing both times.
    if (!r.ok()) {
      s.rules += "(cannot run)\n";
      continue;
    }
    s.rules += "exit " + std::to_string(r->exit_code) + "\n" + WithoutComments(r->output);
  }
  for (std::vector<std::string> argv : {std::vector<std::string>{"ip", "-o", "link", "show"},
                                        std::vector<std::string>{"ip", "-o", "addr", "show"}}) {
    UNICORV_ASSIGN_OR_RETURN(auto r, RunCommand(argv));
    if (r.exit_code != 0) return base::Internal(ShowCommand(argv) + ": " + r.output);
    s.interfaces += r.output;
  }
  for (const char* p : {"/proc/sys/net/ipv4/ip_forward", "/proc/sys/net/bridge/bridge-nf-call-iptables"}) {
    s.sysctls += std::string(p) + "=" + ReadOr(p, "(absent)\n");
  }
  for (const char* p : {"/var/run/docker.sock", "/run/containerd/containerd.sock"}) {
    struct stat st{};
    s.sockets += p;
    // lstat looks at the path itself, so a symbolic link put in place of the socket shows up as
    // another inode and mode.
    if (::lstat(p, &st) != 0) {
      s.sockets += " absent\n";
    } else {
      s.sockets += " inode " + std::to_string(st.st_ino) + " mode " + std::to_string(st.st_mode) + " changed " +
                   std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + "\n";
    }
  }
  return s;
}

}  // namespace unicorv::base::testing::nodebed
