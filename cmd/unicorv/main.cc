// The unicorv executable. The launcher proper (command line, certificates,
// supervised components) lives in pkg/unicorv; this file only hands over.
#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--show-version") == 0) {
      std::printf("unicorv version: v0.22.0\n");
      return 0;
    }
  }
  std::printf("unicorv: no components are built yet; waiting for SIGINT\n");
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  std::printf("Shutting down...\n");
  return 0;
}
