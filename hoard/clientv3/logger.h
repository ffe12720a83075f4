// The client package's logger. One settable logger exists for the process;
// at start-up it holds a discarding logger and is installed as the gRPC
// platform's log function, so the platform's lines are thrown away (the
// store's own log keeps what the store reports). The client's auto-sync
// failures go through it too.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace unicorv::hoard::clientv3 {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Print(std::string_view line) = 0;
  // Writes the line and ends the process with exit status 1.
  [[noreturn]] virtual void Fatal(std::string_view line) = 0;

  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }
  // The values in their default text form, a space between each two.
  template <typename... Args>
  void Println(const Args&... args) {
    Print(Spaced(args...));
  }
  template <typename... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
    Fatal(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  [[noreturn]] void Fatalln(const Args&... args) {
    Fatal(Spaced(args...));
  }

 private:
  template <typename... Args>
  static std::string Spaced(const Args&... args) {
    std::string out;
    bool first = true;
    ((out += first ? "" : " ", out += fmt::format("{}", args), first = false), ...);
    return out;
  }
};

// The logger in force; it forwards every call to the current inner logger.
Logger& GetLogger();

// Replaces the inner logger (none restores the discarding one).
void SetLogger(std::shared_ptr<Logger> inner);

// A logger that writes nothing; its Fatal ends the process with status 1.
std::shared_ptr<Logger> NewDiscardLogger();

}  // namespace unicorv::hoard::clientv3
