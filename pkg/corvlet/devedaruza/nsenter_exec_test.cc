#include "pkg/corvlet/devedaruza/nsenter_exec.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "base/testing/temp_dir.h"
#include "pkg/corvlet/devedaruza/docker_service.h"

namespace unicorv::pkg::corvlet::devedaruza {
namespace {

class StringSource final : public libdocker::ByteSource {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, s_.size());
    s_.copy(buf, k);
    s_.erase(0, k);
    return k;
  }

 private:
  std::string s_;
};

struct StringSink final : libdocker::ByteSink {
  std::string got;
  base::Status Write(std::string_view d) override {
    got.append(d);
    return base::OkStatus();
  }
};

libdocker::EngineContainerDetails Container() {
  libdocker::EngineContainerDetails c;
  c.Id = "c1";
  c.State.Running = true;
  c.State.Pid = 4242;
  c.Config = libdocker::EngineConfig{};
  c.Config->Hostname = "web";
  c.Config->Env = {"A=1", "B=two words"};
  return c;
}

TEST(NsenterExec, ArgumentsEnterTheContainersNamespacesWithItsEnvironmentOnly) {
  EXPECT_EQ(NsenterExecArgs(Container(), {"ls", "-l"}),
            (std::vector<std::string>{"-t", "4242", "-m", "-i", "-u", "-n", "-p", "--", "env", "-i", "HOSTNAME=web",
                                      "A=1", "B=two words", "ls", "-l"}));
}

// The program is a stand-in for nsenter that checks the target process and
// runs what follows "--" here.
TEST(NsenterExec, StreamsExitCodesTerminalAndDeadline) {
  base::testing::TempDir dir;
  std::string prog = dir.File("nsenter");
  std::ofstream(prog) << "#!/bin/sh\n[ \"$1\" = -t ] && [ \"$2\" = 4242 ] || exit 99\n"
                         "while [ \"$1\" != -- ]; do shift; done\nshift\nexec \"$@\"\n";
  ::chmod(prog.c_str(), 0755);
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> input;
    bool tty;
    std::string out, err;
    int code;  // 0: success
  } cases[] = {
      {"output, error and exit code", "echo a; echo b >&2; exit 3", std::nullopt, false, "a\n", "b\n", 3},
      {"the container's environment", "echo \"$HOSTNAME/$A/$B/${HOME-none}\"", std::nullopt, false,
       "web/1/two words/none\n", "", 0},
      {"input to its end", "cat; echo end", "hello ", false, "hello end\n", "", 0},
      {"no input: an empty one", "cat; echo end", std::nullopt, false, "end\n", "", 0},
      {"a terminal", "[ -t 0 ] && [ -t 1 ] && echo yes", std::nullopt, true, "yes\r\n", "", 0},
  };
  for (const auto& c : cases) {
    std::optional<StringSource> in;
    if (c.input) in.emplace(*c.input);
    StringSink out, err;
    int code = 0;
    base::Status st = NsenterExec({}, prog, Container(), {"sh", "-c", c.script}, in ? &*in : nullptr, &out,
                                  c.tty ? nullptr : &err, c.tty, nullptr, &code);
    EXPECT_EQ(out.got, c.out) << c.name;
    EXPECT_EQ(err.got, c.err) << c.name;
    if (c.code == 0) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.message();
    } else {
      EXPECT_TRUE(base::Is(st, kErrExecExited)) << c.name << ": " << st.message();
      EXPECT_EQ(code, c.code) << c.name;
    }
  }

  // A deadline ends the program (and what it started) with a signal.
  libdocker::CallContext ctx;
  ctx.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  StringSink out;
  int code = 0;
  base::Status st = NsenterExec(ctx, prog, Container(), {"sh", "-c", "sleep 600; echo late"}, nullptr, &out, nullptr,
                                false, nullptr, &code);
  EXPECT_TRUE(base::Is(st, kErrExecExited)) << st.message();
  EXPECT_EQ(code, -1);
  EXPECT_EQ(out.got, "");

  EXPECT_EQ(NsenterExec({}, dir.File("missing"), Container(), {"true"}, nullptr, nullptr, nullptr, false, nullptr,
                        &code)
                .message(),
            "exec unavailable - unable to locate nsenter");
}

// A size the client sends reaches the program's terminal. The input is let
// through only once the size is set: the second hand-over of the same size
// is taken only after the first was applied.
TEST(NsenterExec, TerminalSizesReachTheProgram) {
  base::testing::TempDir dir;
  std::string prog = dir.File("nsenter");
  std::ofstream(prog) << "#!/bin/sh\nwhile [ \"$1\" != -- ]; do shift; done\nshift\nexec \"$@\"\n";
  ::chmod(prog.c_str(), 0755);
  server::remotecommand::SizeQueue sizes;
  struct AfterResize final : libdocker::ByteSource {
    server::remotecommand::SizeQueue* sizes;
    bool sent = false;
    base::Result<size_t> Read(char* buf, size_t n) override {
      if (sent || n < 3) return size_t{0};
      sent = true;
      sizes->Push({.Width = 100, .Height = 33});
      sizes->Push({.Width = 100, .Height = 33});
      std::memcpy(buf, "go\n", 3);
      return size_t{3};
    }
  } in;
  in.sizes = &sizes;
  StringSink out;
  int code = 0;
  base::Status st = NsenterExec({}, prog, Container(), {"sh", "-c", "read x; stty size"}, &in, &out, nullptr, true,
                                &sizes, &code);
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_NE(out.got.find("33 100\r\n"), std::string::npos) << out.got;
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::devedaruza
