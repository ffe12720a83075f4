// The version record of a server build, served as JSON and printed as its
// version text.
#pragma once

#include <string>

#include "machinery/reflect/type.h"

namespace unicorv::machinery::version {

struct Info {
  std::string Major;
  std::string Minor;
  std::string GitVersion;    // the full version text
  std::string GitCommit;     // source revision
  std::string GitTreeState;  // whether the tree was clean at build time
  std::string BuildDate;
  std::string GoVersion;     // the tool-chain that built the program
  std::string Compiler;
  std::string Platform;      // operating system and processor

  // Exactly GitVersion.
  const std::string& String() const { return GitVersion; }

  bool operator==(const Info&) const = default;
};
UNICORV_DECLARE_RECORD(Info);

}  // namespace unicorv::machinery::version
