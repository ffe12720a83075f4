// One leveled log for the whole process: info, warning, error and fatal, plus
// numeric verbosity for detail (UNICORV_V(6) traces REST requests, and so on).
// Lines go to standard error; the launcher's own progress lines are not log
// lines and go to standard output instead.
//
// The header pulls in only fmt's core: the sink (spdlog) lives in log.cc, so
// the hundreds of units that log do not compile it. A unit that formats its own
// types or uses fmt::join includes <fmt/format.h> itself.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <fmt/core.h>

#include <atomic>
#include <string_view>

namespace unicorv::base {

// Severity of a line; kOff silences everything below fatal.
enum class LogLevel { kTrace, kDebug, kInfo, kWarning, kError, kCritical, kOff };

// Sends log lines to standard error (standard output carries the launcher's
// progress lines). Call once at the start of main.
void InitLogging();

// Lines at verbosity <= this value are written. Set once from the command line.
void SetVerbosity(int level);
int Verbosity();
inline bool VEnabled(int level);

// The lowest severity written (kInfo by default).
void SetLogLevel(LogLevel level);
LogLevel GetLogLevel();

namespace log_internal {
extern std::atomic<int> verbosity;
void Write(LogLevel level, fmt::string_view format, fmt::format_args args);
// A function handed every line written, after the log's own sink (tests'
// log captures); set once, before or while other threads log.
using Tap = void (*)(std::string_view line);
void SetTap(Tap tap);
[[noreturn]] void Die(fmt::string_view format, fmt::format_args args);
}  // namespace log_internal

inline bool VEnabled(int level) {
  return level <= log_internal::verbosity.load(std::memory_order_relaxed);
}

template <typename... Args>
void LogDebug(fmt::format_string<Args...> f, Args&&... args) {
  log_internal::Write(LogLevel::kDebug, f, fmt::make_format_args(args...));
}
template <typename... Args>
void LogInfo(fmt::format_string<Args...> f, Args&&... args) {
  log_internal::Write(LogLevel::kInfo, f, fmt::make_format_args(args...));
}
template <typename... Args>
void LogWarning(fmt::format_string<Args...> f, Args&&... args) {
  log_internal::Write(LogLevel::kWarning, f, fmt::make_format_args(args...));
}
template <typename... Args>
void LogError(fmt::format_string<Args...> f, Args&&... args) {
  log_internal::Write(LogLevel::kError, f, fmt::make_format_args(args...));
}
// Logs and ends the process with exit status 255.
template <typename... Args>
[[noreturn]] void LogFatal(fmt::format_string<Args...> f, Args&&... args) {
  log_internal::Die(f, fmt::make_format_args(args...));
}

}  // namespace unicorv::base

// UNICORV_V(4)("watch {} opened", key): formats nothing unless verbosity >= 4.
#define UNICORV_V(level) \
  if (!::unicorv::base::VEnabled(level)) {} else ::unicorv::base::LogInfo
