// A scripted Interface for tests: each Command call takes the next script
// in order, records the program and arguments it was given, and answers
// CombinedOutput, Output and Run from its script.
//
// Thread safety: none; one test thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/util/exec/exec.h"

namespace unicorv::pkg::util::exec {

struct FakeCall {
  std::string name;
  std::vector<std::string> args;
  std::string dir;
  std::string stdin_data;
  std::vector<std::string> env;  // empty: this process's
};

class FakeExec final : public Interface {
 public:
  // One script per expected Command call; it receives the call as made.
  using Script = std::function<CmdOutput(const FakeCall&)>;

  explicit FakeExec(std::vector<Script> scripts = {}) : scripts_(std::move(scripts)) {}
  ~FakeExec() override;

  std::unique_ptr<Cmd> Command(std::string_view name, std::vector<std::string> args) override;
  // Answers from `look_path` when set, else echoes the name.
  base::Result<std::string> LookPath(std::string_view name) override;

  std::function<base::Result<std::string>(std::string_view)> look_path;
  // Every call made, in order; stdin and dir as they were when it ran.
  const std::vector<FakeCall>& calls() const { return calls_; }
  size_t scripts_used() const { return next_; }

 private:
  friend class FakeCmd;
  std::vector<Script> scripts_;
  size_t next_ = 0;
  std::vector<FakeCall> calls_;
};

// A script answering with fixed output and an optional exit code (non-zero
// gives a CodeExitError "exit status N").
FakeExec::Script FakeOutput(std::string output, int exit_code = 0);

}  // namespace unicorv::pkg::util::exec
