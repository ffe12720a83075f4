/*
 * Connects a producer thread to a reader through a bounded buffer guarded by one mutex and one
 * condition variable. The producer writes to an ostream whose buffer object forwards the bytes to
 * Pipe::Write, which blocks while the pipe is full; Read takes them out and wakes the writer. Each
 * side sets its own closed flag, which ends the other side's wait.
 */
#include "hoard/pkg/ioutil/pipe.h"

#include <algorithm>
#include <cstring>
#include <streambuf>
#include <string>
#include <thread>

#include "base/mutex.h"

namespace unicorv::hoard::pkg::ioutil {
namespace {

class Pipe {
 public:
  bool Write(const char* p, size_t n) {
    base::MutexLock l(mu_);
    while (n > 0) {
      cv_.Wait(l, [&]() REQUIRES(mu_) { return buf_.size() < kPipeBytes || reader_closed_; });
      if (reader_closed_) return false;
      // Only the free room is filled, so a write larger than kPipeBytes goes through in several
      // rounds as the reader drains.
      const size_t take = std::min(n, kPipeBytes - buf_.size());
      buf_.append(p, take);
      p += take;
      n -= take;
      cv_.NotifyAll();
    }
    return true;
  }
  void CloseWriter(base::Status st) {
    base::MutexLock l(mu_);
    writer_closed_ = true;
    writer_status_ = std::move(st);
    cv_.NotifyAll();
  }
  void CloseReader() {
    base::MutexLock l(mu_);
    reader_closed_ = true;
    cv_.NotifyAll();
  }
  base::Result<size_t> Read(char* p, size_t n) {
    base::MutexLock l(mu_);
    size_t got = 0;
    while (got < n) {
      cv_.Wait(l, [&]() REQUIRES(mu_) { return !buf_.empty() || writer_closed_; });
      // Bytes left when the writer closed are still delivered; the loop ends early only once the
      // buffer is empty.
      if (buf_.empty()) break;
      const size_t take = std::min(n - got, buf_.size());
      std::memcpy(p + got, buf_.data(), take);
      buf_.erase(0, take);
      got += take;
      cv_.NotifyAll();
    }
    // The producer's error waits until a read finds no bytes, so data written before the failure
    // arrives first.
    if (got == 0 && !writer_status_.ok()) return writer_status_;
    return got;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::string buf_ GUARDED_BY(mu_);
  bool writer_closed_ GUARDED_BY(mu_) = false;
  base::Status writer_status_ GUARDED_BY(mu_);
  bool reader_closed_ GUARDED_BY(mu_) = false;
};

// No put area is set up, so nothing is held back here and no flush is needed at the end.
class PipeBuf final : public std::streambuf {
 public:
  explicit PipeBuf(Pipe* p) : p_(p) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // A count of 0 makes the ostream set its bad state, which is how the producer learns that the
    // reader closed.
    return p_->Write(s, static_cast<size_t>(n)) ? n : 0;
  }
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    char ch = static_cast<char>(c);
    return p_->Write(&ch, 1) ? c : traits_type::eof();
  }

 private:
  Pipe* p_;
};

class PipeReader final : public ReadCloser {
 public:
  explicit PipeReader(std::function<base::Status(std::ostream&)> produce)
      : producer_([this, produce = std::move(produce)] {
          PipeBuf buf(&pipe_);
          std::ostream os(&buf);
          base::Status st = produce(os);
          // A producer that ignores the stream's state and returns OK still ends with an error, so
          // cut-off output does not look complete.
          if (st.ok() && !os) st = base::Cancelled("pipe: the reader closed");
          pipe_.CloseWriter(std::move(st));
        }) {}
  ~PipeReader() override { (void)Close(); }

  base::Result<size_t> Read(void* p, size_t n) override { return pipe_.Read(static_cast<char*>(p), n); }
  base::Status Close() override {
    // This must precede the join: a producer blocked on a full pipe wakes only when the reader is
    // marked closed. On a repeated call the thread is no longer joinable, so the destructor may
    // follow an explicit Close.
    pipe_.CloseReader();
    if (producer_.joinable()) producer_.join();
    return base::OkStatus();
  }

 private:
  // Declared before producer_ because the thread starts during construction and uses the pipe at
  // once.
  Pipe pipe_;
  std::thread producer_;
};

}  // namespace

std::unique_ptr<ReadCloser> NewPipeReader(std::function<base::Status(std::ostream&)> produce) {
  return std::make_unique<PipeReader>(std::move(produce));
}

}  // namespace unicorv::hoard::pkg::ioutil
