/*
 * Routes the Raft library's messages into the process log at matching levels, without their
 * trailing line feeds.
 */
#include "hoard/hoardserver/raft_logger.h"

#include "base/log.h"

namespace unicorv::hoard::hoardserver {

namespace {

class ProcessLogger final : public raft::Logger {
 public:
  void Debug(std::string_view msg) override {
    if (DebugEnabled()) base::LogDebug("{}", Trim(msg));
  }
  void Info(std::string_view msg) override { base::LogInfo("{}", Trim(msg)); }
  void Warning(std::string_view msg) override { base::LogWarning("{}", Trim(msg)); }
  void Error(std::string_view msg) override { base::LogError("{}", Trim(msg)); }
  bool DebugEnabled() const override { return base::GetLogLevel() <= base::LogLevel::kDebug; }
  // Only logs, at error level, and returns: nothing here ends the process.
  void WriteFatal(std::string_view msg) override { base::LogError("{}", Trim(msg)); }
  void WritePanic(std::string_view msg) override { base::LogError("{}", Trim(msg)); }

 private:
  // The library ends some messages with a line feed; the process log adds its own.
  static std::string_view Trim(std::string_view m) {
    while (!m.empty() && m.back() == '\n') m.remove_suffix(1);
    // Still a view into the caller's text, so it must be used before that goes.
    return m;
  }
};

}  // namespace

raft::Logger* RaftLogger() {
  // Built on the first call and kept until exit, so callers share it and must not delete it.
  static ProcessLogger logger;
  return &logger;
}

void InstallRaftLogger() { raft::SetLogger(RaftLogger()); }

}  // namespace unicorv::hoard::hoardserver
