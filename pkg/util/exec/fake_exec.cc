/*
 * Builds commands that call a script where a real one would start a process. Command wraps the
 * name and arguments in a FakeCmd, the setters edit the call stored there, and CombinedOutput,
 * Output or Run hands that call to a script. The call log and the script position live in the
 * FakeExec, so its commands share them and it must outlive them. Scripts are used up in the order
 * commands run, not the order Command made them.
 */
#include "pkg/util/exec/fake_exec.h"

#include <fmt/format.h>

#include "base/log.h"

namespace unicorv::pkg::util::exec {

class FakeCmd final : public Cmd {
 public:
  FakeCmd(FakeExec* owner, FakeCall call) : owner_(owner), call_(std::move(call)) {}

  CmdOutput CombinedOutput() override { return Fire(); }
  CmdOutput Output() override { return Fire(); }
  RunError Run() override {
    CmdOutput o = Fire();
    // Run returns only the error, so the script's bytes go to the stdout writer, or are dropped
    // when none is set.
    if (stdout_) stdout_(o.bytes);
    return o.err;
  }
  void SetDir(std::string dir) override { call_.dir = std::move(dir); }
  void SetEnv(std::vector<std::string> env) override { call_.env = std::move(env); }
  void SetStderr(Writer w) override { stderr_ = std::move(w); }
  void SetStdin(std::string data) override { call_.stdin_data = std::move(data); }
  void SetStdout(Writer w) override { stdout_ = std::move(w); }
  void Stop() override {}

 private:
  CmdOutput Fire() {
    // The log takes a copy at this moment, so a setter called later does not change it. Running
    // one command twice logs two calls and uses two scripts.
    owner_->calls_.push_back(call_);
    if (owner_->next_ >= owner_->scripts_.size()) {
      base::LogFatal("fake exec: no script left for {} {}", call_.name, fmt::join(call_.args, " "));
    }
    return owner_->scripts_[owner_->next_++](call_);
  }

  FakeExec* owner_;
  FakeCall call_;
  Writer stdout_, stderr_;
};

FakeExec::~FakeExec() = default;

std::unique_ptr<Cmd> FakeExec::Command(std::string_view name, std::vector<std::string> args) {
  return std::make_unique<FakeCmd>(this, FakeCall{std::string(name), std::move(args), "", "", {}});
}

base::Result<std::string> FakeExec::LookPath(std::string_view name) {
  if (look_path) return look_path(name);
  return std::string(name);
}

FakeExec::Script FakeOutput(std::string output, int exit_code) {
  return [output = std::move(output), exit_code](const FakeCall&) {
    if (exit_code == 0) return CmdOutput{output, RunError{}};
    auto e = std::make_shared<CodeExitError>(base::UnknownError(fmt::format("exit status {}", exit_code)), exit_code);
    // The output is kept on failure too: FakeOutput("x", 3) answers "x" together with "exit status
    // 3".
    return CmdOutput{output, RunError::Exit(std::move(e))};
  };
}

}  // namespace unicorv::pkg::util::exec
