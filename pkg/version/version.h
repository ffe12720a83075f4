// The program's own build version.
#pragma once

#include <string>

namespace unicorv::pkg::version {

struct Info {
  std::string Major;         // "major"
  std::string Minor;         // "minor"
  std::string GitVersion;    // "gitVersion"
  std::string GitCommit;     // "gitCommit"
  std::string GitTreeState;  // "gitTreeState"
  std::string BuildDate;     // "buildDate"
  std::string GoVersion;     // "goVersion": the tool chain's version text
  std::string Compiler;      // "compiler"
  std::string Platform;      // "platform": "os/arch"

  // The JSON object with the names above, in this order.
  std::string ToJSON() const;
  // Every field with its name, "{Major:1 Minor:7 GitVersion:v1.7.5 ...}",
  // as the components log it when they start.
  std::string Fields() const;
  // The GitVersion, as `--version` prints it.
  std::string String() const { return GitVersion; }
};

Info Get();

}  // namespace unicorv::pkg::version
