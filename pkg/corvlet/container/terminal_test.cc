/*
 * Checks the resize loop against a scripted queue and StartPty against real child processes. The
 * started command must see a terminal and have its output reach the master; one that cannot start
 * must come back as an error.
 */
#include "pkg/corvlet/container/terminal.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <deque>

namespace unicorv::pkg::corvlet::container {
namespace {

class ListQueue : public TerminalSizeQueue {
 public:
  explicit ListQueue(std::deque<TerminalSize> sizes) : sizes_(std::move(sizes)) {}
  // The empty optional ends the loop under test, which lets join() return.
  std::optional<TerminalSize> Next() override {
    if (sizes_.empty()) return std::nullopt;
    auto s = sizes_.front();
    sizes_.pop_front();
    return s;
  }

 private:
  std::deque<TerminalSize> sizes_;
};

TEST(HandleResizing, SkipsSizesWithAZeroSide) {
  ListQueue q({{80, 0}, {0, 24}, {80, 24}});
  std::vector<std::pair<int, int>> seen;
  auto t = HandleResizing(&q, [&](TerminalSize s) { seen.emplace_back(s.Width, s.Height); });
  // The callback fills `seen` on the other thread; joining first makes reading it here free of a
  // race.
  t.join();
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{80, 24}}));
  EXPECT_FALSE(HandleResizing(nullptr, [](TerminalSize) {}).joinable());
}

TEST(StartPty, CommandWritesToTheTerminal) {
  // `test -t 1` succeeds only when standard output is a terminal, so the echo proves more than a
  // working pipe would.
  auto p = StartPty({"sh", "-c", "test -t 1 && echo on-a-tty"});
  ASSERT_TRUE(p.ok()) << p.status().message();
  std::string out;
  char buf[256];
  for (;;) {
    pollfd fd{p->master.get(), POLLIN, 0};
    if (::poll(&fd, 1, 30000) <= 0) break;  // deadline: the child wrote nothing
    ssize_t n = ::read(p->master.get(), buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child closed its side
    out.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  // After a successful start the child is the caller's to reap.
  ASSERT_EQ(::waitpid(p->pid, &status, 0), p->pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(out.find("on-a-tty"), std::string::npos) << out;
}

// A command that cannot be started is the start's error, not a process
// that exits at once.
TEST(StartPty, CommandThatCannotStartIsAnError) {
  // The slash in the name keeps execvpe from searching PATH, so the exec fails with ENOENT, which
  // the parent reads from the pipe.
  auto p = StartPty({"/nonexistent-dir/no-such-command"});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.status().code(), base::Code::kNotFound) << p.status().message();
  EXPECT_NE(p.status().message().find("/nonexistent-dir/no-such-command"), std::string::npos) << p.status().message();
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::container
