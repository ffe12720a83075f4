// The unicorv executable: parse the command line, then run the launcher.
#include <cstdlib>
#include <iostream>

#include "base/log.h"
#include "pkg/unicorv/command.h"

int main(int argc, char** argv) {
  unicorv::base::InitLogging();
  // The one server record of the process. It is never destroyed: at shutdown
  // the components' threads are signalled, not waited for.
  auto* server = new unicorv::pkg::unicorv::UnicorvServer();
  int code = unicorv::pkg::unicorv::ParseFlags(argc, argv, *server);
  if (code >= 0) return code;
  code = unicorv::pkg::unicorv::StartUnicorv(*server, std::cout);
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(code);
}
