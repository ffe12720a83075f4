#include "base/log.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "base/log_sink.h"

namespace unicorv::base {
namespace {
spdlog::level::level_enum ToSpd(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace: return spdlog::level::trace;
    case LogLevel::kDebug: return spdlog::level::debug;
    case LogLevel::kInfo: return spdlog::level::info;
    case LogLevel::kWarning: return spdlog::level::warn;
    case LogLevel::kError: return spdlog::level::err;
    case LogLevel::kCritical: return spdlog::level::critical;
    case LogLevel::kOff: return spdlog::level::off;
  }
  return spdlog::level::info;
}

// Threads never joined (a start-up hook that may never return) can still log
// while exit tears the statics down, spdlog's registry and with it the
// default logger among them. The mark is made after the registry, so it is
// torn down first: it keeps the logger that was the default alive for them.
std::atomic<std::shared_ptr<spdlog::logger>*> kept_at_exit{nullptr};  // a root, not a leak

// The mark is made before any thread runs: the log's own logger is put in
// place then, never while other threads write through the one it replaces.
struct ExitMark {
  ExitMark() { InitLogging(); }
  ~ExitMark() {
    kept_at_exit.store(new std::shared_ptr<spdlog::logger>(spdlog::default_logger()), std::memory_order_release);
  }
  ExitMark(const ExitMark&) = delete;
  ExitMark& operator=(const ExitMark&) = delete;
};
const ExitMark exit_mark;

spdlog::logger* Logger() {
  std::shared_ptr<spdlog::logger>* kept = kept_at_exit.load(std::memory_order_acquire);
  return kept ? kept->get() : spdlog::default_logger_raw();
}
}  // namespace

namespace log_internal {
std::atomic<int> verbosity{0};
namespace {
std::atomic<Tap> tap{nullptr};
}  // namespace

void SetTap(Tap t) { tap.store(t, std::memory_order_release); }

void Write(LogLevel level, fmt::string_view format, fmt::format_args args) {
  auto spd = ToSpd(level);
  auto* logger = Logger();
  if (!logger->should_log(spd)) return;
  // A format the arguments do not fit is the caller's bug, but a log line
  // must never end the process: write what can be written.
  std::string line;
  try {
    line = fmt::vformat(format, args);
  } catch (const std::exception&) {
    line = "(unformattable log line)";
  }
  logger->log(spd, std::string_view(line));
  if (Tap t = tap.load(std::memory_order_acquire)) t(line);
}

void Die(fmt::string_view format, fmt::format_args args) {
  std::string line;
  try {
    line = fmt::vformat(format, args);
  } catch (const std::exception&) {
    line.assign(format.data(), format.size());
  }
  spdlog::critical("{}", line);
  spdlog::shutdown();
  std::_Exit(255);
}
}  // namespace log_internal

void InitLogging() {
  static std::once_flag once;
  std::call_once(once, [] {
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("unicorv", log_internal::NewFdSink(STDERR_FILENO)));
  });
}

void SetVerbosity(int level) { log_internal::verbosity.store(level, std::memory_order_relaxed); }
int Verbosity() { return log_internal::verbosity.load(std::memory_order_relaxed); }

void SetLogLevel(LogLevel level) { spdlog::set_level(ToSpd(level)); }

LogLevel GetLogLevel() {
  switch (spdlog::get_level()) {
    case spdlog::level::trace: return LogLevel::kTrace;
    case spdlog::level::debug: return LogLevel::kDebug;
    case spdlog::level::info: return LogLevel::kInfo;
    case spdlog::level::warn: return LogLevel::kWarning;
    case spdlog::level::err: return LogLevel::kError;
    case spdlog::level::critical: return LogLevel::kCritical;
    default: return LogLevel::kOff;
  }
}

}  // namespace unicorv::base
