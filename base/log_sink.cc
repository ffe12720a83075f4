#include "base/log_sink.h"

#include <poll.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <cerrno>

#include "base/mutex.h"

namespace unicorv::base::log_internal {
namespace {

// write(2) to `fd`; a descriptor set non-blocking is waited on a little.
ssize_t WriteFd(int fd, const char* data, size_t n) {
  for (int tries = 0;; ++tries) {
    ssize_t w = ::write(fd, data, n);
    if (w >= 0 || errno == EINTR) {
      if (w >= 0) return w;
      continue;
    }
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || tries == 20) return -1;
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, 50);
  }
}

// The lock is the sink's own: spdlog's would be a raw mutex, and the
// formatter is not safe to share between threads.
class FdSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit FdSink(int fd) : writer_([fd](const char* d, size_t n) { return WriteFd(fd, d, n); }) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    base::MutexLock l(mu_);
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    writer_.Write(std::string_view(line.data(), line.size()));
  }
  void flush_() override {}

 private:
  base::Mutex mu_;
  LineWriter writer_ GUARDED_BY(mu_);
};

}  // namespace

void LineWriter::Write(std::string_view line) {
  buf_.clear();
  const size_t lead = torn_ ? 1 : 0;  // the end of the line a failed write cut off
  if (torn_) buf_.push_back('\n');
  buf_.append(line);
  if (buf_.size() == lead || buf_.back() != '\n') buf_.push_back('\n');
  size_t written = 0;
  while (written < buf_.size()) {
    ssize_t n = write_(buf_.data() + written, buf_.size() - written);
    if (n <= 0) {
      // Nothing of this line went: the file ends as it did (or, with the
      // lead alone written, at a line end); part of it: the next line
      // ends it first.
      if (written > lead) {
        torn_ = true;
      } else if (written == lead) {
        torn_ = false;
      }
      return;
    }
    written += static_cast<size_t>(n);
  }
  torn_ = false;
}

std::shared_ptr<spdlog::sinks::sink> NewFdSink(int fd) { return std::make_shared<FdSink>(fd); }

}  // namespace unicorv::base::log_internal
