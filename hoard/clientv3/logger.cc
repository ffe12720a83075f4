#include "hoard/clientv3/logger.h"

#include <grpc/support/log.h>

#include <cstdlib>

#include "base/mutex.h"

namespace unicorv::hoard::clientv3 {

namespace {

class DiscardLogger final : public Logger {
 public:
  void Print(std::string_view) override {}
  [[noreturn]] void Fatal(std::string_view) override { std::exit(1); }
};

class SettableLogger final : public Logger {
 public:
  void Print(std::string_view line) override { Get()->Print(line); }
  [[noreturn]] void Fatal(std::string_view line) override { Get()->Fatal(line); }

  void Set(std::shared_ptr<Logger> inner) {
    base::WriterLock lock(mu_);
    inner_ = inner ? std::move(inner) : NewDiscardLogger();
  }

 private:
  // A copy, so a logger replaced meanwhile lives until its call returns.
  std::shared_ptr<Logger> Get() {
    base::ReaderLock lock(mu_);
    return inner_;
  }

  base::SharedMutex mu_;
  std::shared_ptr<Logger> inner_ GUARDED_BY(mu_) = NewDiscardLogger();
};

SettableLogger& Settable() {
  static auto* logger = new SettableLogger;  // never destroyed: the platform may log at exit
  return *logger;
}

void PlatformLine(gpr_log_func_args* args) {
  Settable().Printf("{}:{}] {}", args->file ? args->file : "?", args->line, args->message ? args->message : "");
}

// Runs after the store's gRPC services route the platform's lines to the
// store's log (they install theirs at a lower priority), so this one holds.
struct InstallAtStart {
  InstallAtStart() { gpr_set_log_function(&PlatformLine); }
};
__attribute__((init_priority(2000))) InstallAtStart install_at_start;

}  // namespace

Logger& GetLogger() { return Settable(); }

void SetLogger(std::shared_ptr<Logger> inner) { Settable().Set(std::move(inner)); }

std::shared_ptr<Logger> NewDiscardLogger() { return std::make_shared<DiscardLogger>(); }

}  // namespace unicorv::hoard::clientv3
