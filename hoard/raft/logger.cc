/*
 * Formats log lines and writes them to a FILE*, and holds the process-wide logger pointer. Every
 * level funnels into Write, which snapshots the timestamp flag under the mutex and formats
 * unlocked. GetLogger falls back to a lazily built default while no logger is set.
 */
#include "hoard/raft/logger.h"

#include <atomic>
#include <ctime>

#include "base/mutex.h"

namespace unicorv::hoard::raft {

DefaultLogger::DefaultLogger(std::string prefix, std::FILE* out)
    : prefix_(std::move(prefix)), out_(out) {}

void DefaultLogger::EnableTimestamps() {
  base::MutexLock lock(mu_);
  timestamps_ = true;
}

void DefaultLogger::EnableDebug() {
  base::MutexLock lock(mu_);
  debug_ = true;
}

bool DefaultLogger::DebugEnabled() const {
  base::MutexLock lock(mu_);
  return debug_;
}

void DefaultLogger::Write(std::string_view level, std::string_view msg) {
  std::string line = prefix_;
  bool stamps;
  {
    base::MutexLock lock(mu_);
    stamps = timestamps_;
  }
  if (stamps) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    line += buf;
  }
  if (!level.empty()) {
    line += level;
    line += ": ";
  }
  line += msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  // One fwrite per complete line keeps lines from concurrent threads from interleaving, since mu_
  // is not held here.
  std::fwrite(line.data(), 1, line.size(), out_);
  // Panic aborts right after this, and abort need not flush stdio buffers.
  std::fflush(out_);
}

void DefaultLogger::Debug(std::string_view msg) {
  if (DebugEnabled()) Write("DEBUG", msg);
}
void DefaultLogger::Info(std::string_view msg) { Write("INFO", msg); }
void DefaultLogger::Warning(std::string_view msg) { Write("WARN", msg); }
void DefaultLogger::Error(std::string_view msg) { Write("ERROR", msg); }
void DefaultLogger::WriteFatal(std::string_view msg) { Write("FATAL", msg); }
void DefaultLogger::WritePanic(std::string_view msg) { Write("", msg); }

namespace {
Logger* DefaultPackageLogger() {
  // Built once on first use and never deleted, so it stays usable during static destruction.
  static DefaultLogger* logger = [] {
    auto* l = new DefaultLogger("raft", stderr);
    l->EnableTimestamps();
    return l;
  }();
  return logger;
}
std::atomic<Logger*> package_logger{nullptr};
}  // namespace

Logger* GetLogger() {
  Logger* l = package_logger.load(std::memory_order_acquire);
  return l ? l : DefaultPackageLogger();
}

// Release pairs with GetLogger's acquire, so readers see a fully constructed logger; null restores
// the default.
void SetLogger(Logger* logger) { package_logger.store(logger, std::memory_order_release); }

}  // namespace unicorv::hoard::raft
