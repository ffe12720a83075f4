/*
 * Assembles the program's version record from fixed texts, build-time macros and the compiler's
 * predefined macros, and renders it as JSON or as a log line.
 */
#include "pkg/version/version.h"

#include <fmt/format.h>

#include "base/strings/quote.h"

#ifndef UNICORV_GIT_COMMIT
// A build that defines this macro must give it as a quoted string, since it initializes a
// std::string.
#define UNICORV_GIT_COMMIT ""
#endif
#ifndef UNICORV_BUILD_DATE
#define UNICORV_BUILD_DATE "1970-01-01T00:00:00Z"
#endif

namespace unicorv::pkg::version {
namespace {

using base::strings::JSONString;

// Chosen by the target being compiled for, not the machine doing the build.
constexpr const char* Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// Clang defines __GNUC__ too, so it has to be tested first or it would be reported as gcc.
constexpr const char* CompilerName() {
#if defined(__clang__)
  return "clang";
#elif defined(__GNUC__)
  return "gcc";
#else
  return "unknown";
#endif
}

}  // namespace

std::string Info::ToJSON() const {
  // Doubled braces print as single ones. JSONString supplies the quotes and escapes, so the format
  // has none around the values.
  return fmt::format(
      "{{\"major\":{},\"minor\":{},\"gitVersion\":{},\"gitCommit\":{},\"gitTreeState\":{},\"buildDate\":{},"
      "\"goVersion\":{},\"compiler\":{},\"platform\":{}}}",
      JSONString(Major), JSONString(Minor), JSONString(GitVersion), JSONString(GitCommit), JSONString(GitTreeState),
      JSONString(BuildDate), JSONString(GoVersion), JSONString(Compiler), JSONString(Platform));
}

std::string Info::Fields() const {
  return fmt::format("{{Major:{} Minor:{} GitVersion:{} GitCommit:{} GitTreeState:{} BuildDate:{} GoVersion:{} "
                     "Compiler:{} Platform:{}}}",
                     Major, Minor, GitVersion, GitCommit, GitTreeState, BuildDate, GoVersion, Compiler, Platform);
}

Info Get() {
  return Info{
      .Major = "1",
      .Minor = "7",
      .GitVersion = "v1.7.5",
      .GitCommit = UNICORV_GIT_COMMIT,
      .GitTreeState = "clean",
      .BuildDate = UNICORV_BUILD_DATE,
      .GoVersion = __VERSION__,
      .Compiler = CompilerName(),
      .Platform = fmt::format("{}/{}", "linux", Arch()),
  };
}

}  // namespace unicorv::pkg::version
