/*
 * Turns the kernel log's system out-of-memory records into events and hands them to the watchers
 * that asked for them. The first watch for that type starts one follower thread, which cuts the
 * log into lines, dates each kill and publishes it to the channels whose request matches. Readers
 * then take events from their own channel by blocking, polling or callback. The stream's lock is
 * taken before a channel's, and the follower needs the stream's lock, so it must be joined without
 * that lock held.
 */
#include "pkg/corvlet/statscollector/events.h"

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
#include "base/unique_fd.h"

namespace unicorv::pkg::corvlet::statscollector {
namespace {

constexpr std::string_view kSystemOOM = "Out of memory: ";
constexpr auto kLookAgain = std::chrono::milliseconds(200);

std::chrono::microseconds SinceBoot() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::microseconds(ts.tv_nsec / 1000);
}

// Hands each whole line of the stream to `fn`; records of the kernel's
// device come one per read, plain files in any cut.
class LineReader {
 public:
  // An unfinished last line stays in the buffer until a later chunk completes it: "ab" and then
  // "c\nd" calls `fn` with "abc" and keeps "d". The views point into the buffer, so `fn` must copy
  // what it wants to keep.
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

bool Wants(const EventRequest& req, const Event& e) {
  auto t = req.EventType.find(e.EventType);
  if (t == req.EventType.end() || !t->second) return false;
  if (e.ContainerName == req.ContainerName) return true;
  if (!req.IncludeSubcontainers) return false;
  // The slash keeps "/pods" from matching "/pods2", and the root, which already ends in one, from
  // becoming "//".
  std::string prefix = req.ContainerName.ends_with('/') ? req.ContainerName : req.ContainerName + "/";
  return e.ContainerName.starts_with(prefix);
}

}  // namespace

std::optional<Event> EventChannel::Pop(std::stop_token stop) {
  base::MutexLock l(mu_);
  if (!cv_.Wait(l, stop, [&]() REQUIRES(mu_) { return !q_.empty() || closed_; })) return std::nullopt;
  // Awake with nothing queued means closed; events queued before the close are still handed out
  // first.
  if (q_.empty()) return std::nullopt;
  Event e = std::move(q_.front());
  q_.pop_front();
  return e;
}

// `closed` is set only when the queue is empty too, so a reader that takes the last event of a
// closed channel learns of the close on its next call.
std::optional<Event> EventChannel::TryPop(bool* closed) {
  base::MutexLock l(mu_);
  *closed = closed_ && q_.empty();
  if (q_.empty()) return std::nullopt;
  Event e = std::move(q_.front());
  q_.pop_front();
  return e;
}

void EventChannel::Push(Event e) {
  base::MutexLock l(mu_);
  if (closed_) return;
  q_.push_back(std::move(e));
  cv_.NotifyAll();
  if (changed_) changed_();
}

void EventChannel::Close() {
  base::MutexLock l(mu_);
  closed_ = true;
  cv_.NotifyAll();
  if (changed_) changed_();
}

void EventChannel::OnChange(std::function<void()> changed) {
  base::MutexLock l(mu_);
  changed_ = std::move(changed);
  // Events pushed before the callback was set would otherwise go unnoticed until the next push.
  if (changed_ && (closed_ || !q_.empty())) changed_();
}

// For "6,100,5000000,-;Out of memory: ..." the third field is 5 s after boot; with `since_boot` at
// 8 s the kill was 3 s ago and the result is `now` minus 3 s. A kill whose time is missing or
// malformed is still reported, dated `now`.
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
  // A record stamped later than `since_boot` must not give a time in the future.
  if (ago.count() < 0) ago = {};
  return now - std::chrono::duration_cast<base::clock::Time::duration>(ago);
}

EventStream::~EventStream() {
  // Joined before the lock is taken: the follower locks `mu_` to publish and to close the
  // channels, so joining under the lock would deadlock.
  follower_ = {};  // stops and joins
  base::MutexLock l(mu_);
  for (auto& w : watchers_) w.ch->Close();
}

base::Result<std::shared_ptr<EventChannel>> EventStream::Watch(const EventRequest& req) {
  base::MutexLock l(mu_);
  auto oom = req.EventType.find(kEventOom);
  // The lock is held until the new channel is registered, so a kill the follower reads at once
  // waits in Publish and still reaches this watcher.
  if (oom != req.EventType.end() && oom->second && !following_) UNICORV_RETURN_IF_ERROR(FollowKernelLog());
  auto ch = std::make_shared<EventChannel>();
  watchers_.push_back({req, ch});
  return ch;
}

void EventStream::Publish(const Event& e) {
  base::MutexLock l(mu_);
  for (auto& w : watchers_) {
    if (Wants(w.req, e)) w.ch->Push(e);
  }
}

base::Status EventStream::FollowKernelLog() {
  if (path_.empty()) return base::Unavailable("no kernel message log to watch out-of-memory events in");
  // The thread shares ownership of the descriptor, since this method returns while it is still in
  // use. Reads must not block, because only the poll below can be woken by a stop.
  auto fd = std::make_shared<base::UniqueFd>(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd->get() < 0) return base::Unavailable(fmt::format("open {}: {}", path_, std::strerror(errno)));
  // Starts at the end, so kills logged before the watch are not reported.
  if (::lseek(fd->get(), 0, SEEK_END) < 0) return base::Internal(fmt::format("seek {}: {}", path_, std::strerror(errno)));
  struct stat st{};
  bool plain = ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode);
  auto wake = std::make_shared<base::UniqueFd>(::eventfd(0, EFD_CLOEXEC));
  if (wake->get() < 0) return base::Internal(fmt::format("eventfd: {}", std::strerror(errno)));
  following_ = true;
  follower_ = std::jthread([this, fd, wake, plain](std::stop_token stop) {
    // The eventfd is never read, so it stays readable once written, and a stop that arrives just
    // before the poll still ends it.
    std::stop_callback cb(stop, [&] {
      uint64_t one = 1;
      (void)!::write(wake->get(), &one, sizeof one);
    });
    // The watchers learn that no more events come.
    struct CloseAll {
      EventStream* s;
      ~CloseAll() {
        base::MutexLock l(s->mu_);
        for (auto& w : s->watchers_) w.ch->Close();
      }
    } close_all{this};
    LineReader lines;
    char buf[8192];
    while (!stop.stop_requested()) {
      ssize_t n = ::read(fd->get(), buf, sizeof buf);
      if (n > 0) {
        lines.Feed(std::string_view(buf, static_cast<size_t>(n)), [&](std::string_view line) {
          auto at = SystemOOMTime(line, std::chrono::system_clock::now(), SinceBoot());
          if (at) Publish({.ContainerName = "/", .Timestamp = *at, .EventType = kEventOom, .Data = std::string(line)});
        });
        // Drains what is there before waiting.
        continue;
      }
      if (n < 0 && errno == EPIPE) continue;  // records overwritten before we read them
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        base::LogError("Reading the kernel message log {}: {}", path_, std::strerror(errno));
        return;
      }
      // A plain file has no wake-up for appended lines, and a file that
      // ended (a closed pipe, /dev/null) polls ready at once: look again
      // shortly.
      if (plain || n == 0) {
        if (!clock_.Sleep(kLookAgain, stop)) return;
        continue;
      }
      pollfd p[2] = {{fd->get(), POLLIN, 0}, {wake->get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) {
        base::LogError("Polling the kernel message log {}: {}", path_, std::strerror(errno));
        return;
      }
    }
  });
  return base::OkStatus();
}

}  // namespace unicorv::pkg::corvlet::statscollector
