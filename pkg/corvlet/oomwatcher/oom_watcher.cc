#include "pkg/corvlet/oomwatcher/oom_watcher.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/log.h"
#include "base/stop.h"
#include "base/unique_fd.h"

namespace unicorv::pkg::corvlet::oomwatcher {
namespace {

constexpr std::string_view kSystemOOM = "Out of memory: ";

std::chrono::microseconds SinceBoot() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::microseconds(ts.tv_nsec / 1000);
}

// Hands each whole line of the stream to `fn`; records of the kernel's
// device come one per read, plain files in any cut.
class LineReader {
 public:
  template <typename F>
  void Feed(std::string_view chunk, F&& fn) {
    buf_.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
      fn(std::string_view(buf_).substr(start, nl - start));
    }
    buf_.erase(0, start);
  }

 private:
  std::string buf_;
};

}  // namespace

std::optional<base::clock::Time> SystemOOMTime(std::string_view record, base::clock::Time now,
                                               std::chrono::microseconds since_boot) {
  size_t semi = record.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  if (!record.substr(semi + 1).starts_with(kSystemOOM)) return std::nullopt;
  // "<prio>,<seq>,<usec>,...": the third field.
  std::string_view head = record.substr(0, semi);
  size_t a = head.find(','), b = a == std::string_view::npos ? a : head.find(',', a + 1);
  if (b == std::string_view::npos) return now;
  size_t c = head.find(',', b + 1);
  std::string_view usec = head.substr(b + 1, c == std::string_view::npos ? std::string_view::npos : c - b - 1);
  int64_t at = 0;
  auto [p, ec] = std::from_chars(usec.data(), usec.data() + usec.size(), at);
  if (ec != std::errc() || p != usec.data() + usec.size() || at < 0) return now;
  auto ago = since_boot - std::chrono::microseconds(at);
  if (ago.count() < 0) ago = {};
  return now - std::chrono::duration_cast<base::clock::Time::duration>(ago);
}

OOMWatcher::~OOMWatcher() {
  follow_.reset();
  thread_ = {};  // stops and joins
}

base::Status OOMWatcher::Start(const v1::ObjectReference& node, std::stop_token stop) {
  auto fd = std::make_shared<base::UniqueFd>(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd->get() < 0) return base::Unavailable(fmt::format("open {}: {}", path_, std::strerror(errno)));
  if (::lseek(fd->get(), 0, SEEK_END) < 0) return base::Internal(fmt::format("seek {}: {}", path_, std::strerror(errno)));
  struct stat st{};
  bool plain = ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode);
  auto wake = std::make_shared<base::UniqueFd>(::eventfd(0, EFD_CLOEXEC));
  if (wake->get() < 0) return base::Internal(fmt::format("eventfd: {}", std::strerror(errno)));
  thread_ = std::jthread([this, fd, wake, plain, node](std::stop_token stop) {
    std::stop_callback cb(stop, [&] {
      uint64_t one = 1;
      (void)!::write(wake->get(), &one, sizeof one);
    });
    LineReader lines;
    auto node_obj = machinery::runtime::Object::From(node);
    char buf[8192];
    while (!stop.stop_requested()) {
      ssize_t n = ::read(fd->get(), buf, sizeof buf);
      if (n > 0) {
        lines.Feed(std::string_view(buf, static_cast<size_t>(n)), [&](std::string_view line) {
          auto at = SystemOOMTime(line, std::chrono::system_clock::now(), SinceBoot());
          if (!at) return;
          UNICORV_V(2)("Got sys oom event from the kernel log: {}", line);
          if (recorder_) recorder_->PastEvent(node_obj, *at, "Warning", "SystemOOM", "System OOM encountered");
        });
        continue;
      }
      if (n < 0 && errno == EPIPE) continue;  // records overwritten before we read them
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        base::LogError("Unexpected OOM notifications stopped: read {}: {}", path_, std::strerror(errno));
        return;
      }
      // A plain file has no wake-up for appended lines: look again shortly.
      if (plain) {
        if (!base::SleepFor(stop, std::chrono::milliseconds(200))) return;
        continue;
      }
      pollfd p[2] = {{fd->get(), POLLIN, 0}, {wake->get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) {
        base::LogError("Unexpected OOM notifications stopped: poll {}: {}", path_, std::strerror(errno));
        return;
      }
    }
  });
  follow_.emplace(stop, std::function<void()>([this] { thread_.request_stop(); }));
  return base::OkStatus();
}

}  // namespace unicorv::pkg::corvlet::oomwatcher
