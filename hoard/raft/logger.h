// The Raft library's log sink. Every state machine logs through one Logger;
// code without a state machine at hand (memory storage checks) uses the
// package logger, which starts as a DefaultLogger on standard error and may
// be replaced by the embedding program before any node starts.
//
// Contract relied on throughout the library: Fatal ends the process with exit
// status 1 after logging; Panic logs and aborts the process. Neither returns.
//
// Thread safety: implementations must accept calls from any thread.
#pragma once

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace unicorv::hoard::raft {

class Logger {
 public:
  virtual ~Logger() = default;

  virtual void Debug(std::string_view msg) = 0;
  virtual void Info(std::string_view msg) = 0;
  virtual void Warning(std::string_view msg) = 0;
  virtual void Error(std::string_view msg) = 0;
  // Logs, then ends the process with exit status 1.
  [[noreturn]] void Fatal(std::string_view msg) {
    WriteFatal(msg);
    std::exit(1);
  }
  // Logs, then aborts the process.
  [[noreturn]] void Panic(std::string_view msg) {
    WritePanic(msg);
    std::abort();
  }
  // Lets callers skip formatting lines that would be dropped.
  virtual bool DebugEnabled() const { return true; }

  // Write the line of a fatal or panic call; the caller ends the process.
  virtual void WriteFatal(std::string_view msg) = 0;
  virtual void WritePanic(std::string_view msg) = 0;

  template <typename... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) {
    if (DebugEnabled()) Debug(fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Infof(fmt::format_string<A...> f, A&&... a) {
    Info(fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Warningf(fmt::format_string<A...> f, A&&... a) {
    Warning(fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) {
    Error(fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
    Fatal(fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  [[noreturn]] void Panicf(fmt::format_string<A...> f, A&&... a) {
    Panic(fmt::format(f, std::forward<A>(a)...));
  }
};

// Lines "<prefix>[date time ]LEVEL: message" written to standard error (or a
// given FILE*) in one write each. Debug lines only after EnableDebug.
class DefaultLogger : public Logger {
 public:
  explicit DefaultLogger(std::string prefix = "raft", std::FILE* out = stderr);

  void EnableTimestamps();
  void EnableDebug();

  void Debug(std::string_view msg) override;
  void Info(std::string_view msg) override;
  void Warning(std::string_view msg) override;
  void Error(std::string_view msg) override;
  void WriteFatal(std::string_view msg) override;
  void WritePanic(std::string_view msg) override;
  bool DebugEnabled() const override;

 private:
  void Write(std::string_view level, std::string_view msg);

  std::string prefix_;
  std::FILE* out_;
  mutable base::Mutex mu_;
  bool timestamps_ GUARDED_BY(mu_) = false;
  bool debug_ GUARDED_BY(mu_) = false;
};

// The package logger: a DefaultLogger with timestamps until replaced.
// SetLogger does not take ownership; the logger must outlive every user.
Logger* GetLogger();
void SetLogger(Logger* logger);

}  // namespace unicorv::hoard::raft
