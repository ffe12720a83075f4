#include "base/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <mutex>

namespace unicorv::base {
namespace log_internal {
std::atomic<int> verbosity{0};

void Die(std::string_view message) {
  spdlog::critical("{}", message);
  spdlog::shutdown();
  std::_Exit(255);
}
}  // namespace log_internal

void InitLogging() {
  static std::once_flag once;
  std::call_once(once, [] { spdlog::set_default_logger(spdlog::stderr_color_mt("unicorv")); });
}

void SetVerbosity(int level) { log_internal::verbosity.store(level, std::memory_order_relaxed); }
int Verbosity() { return log_internal::verbosity.load(std::memory_order_relaxed); }

}  // namespace unicorv::base
