// The host command runner. Every caller of host programs (mount helpers,
// iptables, nsenter, network plug-ins, volume tools) takes an Interface, so
// that a test can give it a FakeExec (fake_exec.h) instead.
//
// Thread safety: an Interface may be shared; a Cmd is used by one thread,
// except Stop, which may come from any thread while the command runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "machinery/util/clock/clock.h"

namespace unicorv::pkg::util::exec {

// How a finished program ended, for callers that look at its exit code.
class ExitError {
 public:
  virtual ~ExitError() = default;
  virtual std::string Error() const = 0;
  // The exit code (0 to 255); -1 when a signal ended the process.
  virtual int ExitStatus() const = 0;
  virtual bool Exited() const = 0;
  std::string String() const { return Error(); }
};

// An exit error made by hand (fakes, in-container runners): its text is
// that of `err`; it always counts as exited with `code`.
class CodeExitError final : public ExitError {
 public:
  CodeExitError(base::Status err, int code) : err_(std::move(err)), code_(code) {}
  std::string Error() const override { return err_.message(); }
  int ExitStatus() const override { return code_; }
  bool Exited() const override { return true; }

 private:
  base::Status err_;
  int code_;
};

// The end of a host process that did not exit with 0: "exit status 3" or
// "signal: killed".
class ExitErrorWrapper final : public ExitError {
 public:
  // `wait_status` as waitpid gives it.
  explicit ExitErrorWrapper(int wait_status) : status_(wait_status) {}
  std::string Error() const override;
  int ExitStatus() const override;
  bool Exited() const override;

 private:
  int status_;
};

// The outcome of running a command: OK, or an error that carries an
// ExitError when the program ran and ended badly.
struct RunError {
  base::Status status;
  std::shared_ptr<const ExitError> exit;

  bool ok() const { return status.ok(); }
  static RunError Of(base::Status s) { return RunError{std::move(s), nullptr}; }
  static RunError Exit(std::shared_ptr<const ExitError> e) {
    base::Status s(base::Code::kUnknown, e->Error());
    return RunError{std::move(s), std::move(e)};
  }
};

struct CmdOutput {
  std::string bytes;  // captured in every case, also with an error
  RunError err;
};

// "executable file not found in $PATH": what Output and CombinedOutput give
// for a program that PATH does not hold.
inline constexpr base::ErrorKind kErrMissingExecutable{base::Code::kNotFound, "executable file not found in $PATH"};
inline const base::Status& ErrMissingExecutable() { return base::Sentinel<kErrMissingExecutable>(); }
bool IsMissingExecutable(const base::Status& s);

using Writer = std::function<void(std::string_view)>;

class Cmd {
 public:
  virtual ~Cmd() = default;
  // Runs and waits, standard output and error in one buffer in the order
  // written.
  virtual CmdOutput CombinedOutput() = 0;
  // Runs and waits, capturing standard output.
  virtual CmdOutput Output() = 0;
  // Runs and waits; the platform's error unchanged.
  virtual RunError Run() = 0;
  virtual void SetDir(std::string dir) = 0;
  // The program's whole environment ("KEY=VALUE" each) in place of this
  // process's.
  virtual void SetEnv(std::vector<std::string> env) = 0;
  // Unset streams are the null device.
  virtual void SetStderr(Writer w) = 0;
  virtual void SetStdin(std::string data) = 0;
  virtual void SetStdout(Writer w) = 0;
  // Sends SIGTERM to a running program and its process group (each program
  // starts in a group of its own), and SIGKILL to the group 10 s later if
  // the program still runs; returns at once. Past those 10 s the run stops
  // waiting for output that some process outside the group still holds, and
  // when the program ends what is left of its group is killed. Does nothing
  // once the program has ended. Only Stop signals the group: what a program
  // leaves running on purpose outlives a run that ends by itself.
  virtual void Stop() = 0;
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual std::unique_ptr<Cmd> Command(std::string_view name, std::vector<std::string> args) = 0;
  // The full path of `name` through PATH; a name with "/" is checked as it
  // stands.
  virtual base::Result<std::string> LookPath(std::string_view name) = 0;
};

// Runs real host programs. `clk` times Stop's grace period.
std::unique_ptr<Interface> New(machinery::util::clock::Clock& clk = machinery::util::clock::RealClock::Get());

}  // namespace unicorv::pkg::util::exec
