// One leveled log for the whole process: info, warning, error and fatal, plus
// numeric verbosity for detail (UNICORV_V(6) traces REST requests, and so on).
// Lines go to standard error through spdlog; the launcher's own progress lines
// are not log lines and go to standard output instead.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <string_view>

namespace unicorv::base {

// Sends log lines to standard error (standard output carries the launcher's
// progress lines). Call once at the start of main.
void InitLogging();

// Lines at verbosity <= this value are written. Set once from the command line.
void SetVerbosity(int level);
int Verbosity();
inline bool VEnabled(int level);

namespace log_internal {
extern std::atomic<int> verbosity;
[[noreturn]] void Die(std::string_view message);
}  // namespace log_internal

inline bool VEnabled(int level) {
  return level <= log_internal::verbosity.load(std::memory_order_relaxed);
}

template <typename... Args>
void LogInfo(fmt::format_string<Args...> f, Args&&... args) {
  spdlog::info(f, std::forward<Args>(args)...);
}
template <typename... Args>
void LogWarning(fmt::format_string<Args...> f, Args&&... args) {
  spdlog::warn(f, std::forward<Args>(args)...);
}
template <typename... Args>
void LogError(fmt::format_string<Args...> f, Args&&... args) {
  spdlog::error(f, std::forward<Args>(args)...);
}
// Logs and ends the process with exit status 255.
template <typename... Args>
[[noreturn]] void LogFatal(fmt::format_string<Args...> f, Args&&... args) {
  log_internal::Die(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace unicorv::base

// UNICORV_V(4)("watch {} opened", key): formats nothing unless verbosity >= 4.
#define UNICORV_V(level) \
  if (!::unicorv::base::VEnabled(level)) {} else ::unicorv::base::LogInfo
