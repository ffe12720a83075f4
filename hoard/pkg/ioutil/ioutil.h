// Byte streams of the store: a page-aligned buffered writer for the log, a
// reader that insists on an exact length for snapshot streams, and a
// write-then-sync helper for whole files.
//
// Thread safety: each object has one user at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "hoard/pkg/fileutil/fs.h"

namespace unicorv::hoard::pkg::ioutil {

// A sink that takes all bytes or fails (some prefix may have gone through).
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status Write(const void* p, size_t n) = 0;
};

// Writes at a File's offset.
class FileWriter final : public Writer {
 public:
  explicit FileWriter(fileutil::File& f) : f_(f) {}
  base::Status Write(const void* p, size_t n) override { return f_.Write(p, n); }

 private:
  fileutil::File& f_;
};

// A stream source; Read returns 0 only at the end of the stream.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<size_t> Read(void* p, size_t n) = 0;
};

class ReadCloser : public Reader {
 public:
  virtual base::Status Close() = 0;
};

// "ioutil: short read": the stream ended before its stated size.
inline constexpr base::ErrorKind kErrShortRead{base::Code::kDataLoss, "ioutil: short read"};
inline const base::Status& ErrShortRead() { return base::Sentinel<kErrShortRead>(); }
// "ioutil: expect EOF": the stream ran past its stated size.
inline constexpr base::ErrorKind kErrExpectEOF{base::Code::kDataLoss, "ioutil: expect EOF"};
inline const base::Status& ErrExpectEOF() { return base::Sentinel<kErrExpectEOF>(); }

// Buffers writes so that `w` receives writes ending on page boundaries
// (relative to `page_offset`, the position of the first byte in its page)
// until an explicit Flush. Bytes below the watermark are only copied.
class PageWriter {
 public:
  static constexpr size_t kDefaultWatermarkBytes = 128 * 1024;

  PageWriter(Writer& w, size_t page_bytes, size_t page_offset,
             size_t watermark_bytes = kDefaultWatermarkBytes);

  struct WriteResult {
    size_t n = 0;  // bytes accepted
    base::Status status;
  };
  WriteResult Write(const void* p, size_t n);
  // Hands every buffered byte to `w` in one call. On failure the buffered
  // bytes are dropped all the same.
  base::Status Flush();

  size_t buffered_bytes() const { return buffered_; }

 private:
  Writer& w_;
  const size_t page_bytes_;
  size_t page_offset_;
  const size_t watermark_;
  std::vector<char> buf_;  // watermark + one page
  size_t buffered_ = 0;
};

// A ReadCloser over `rc` that delivers exactly `total` bytes: a stream that
// ends early fails with ErrShortRead (on the read that meets the end and on
// Close); one that runs past `total` fails with ErrExpectEOF.
std::unique_ptr<ReadCloser> NewExactReadCloser(std::unique_ptr<ReadCloser> rc, int64_t total);

// A ReadCloser over bytes it owns.
std::unique_ptr<ReadCloser> NewStringReadCloser(std::string data);

// A Reader over `r` that reads at most `n` bytes per call (the wrapped
// reader sees a buffer of at most n bytes).
class LimitedBufferReader final : public Reader {
 public:
  LimitedBufferReader(Reader& r, size_t n) : r_(r), n_(n) {}
  base::Result<size_t> Read(void* p, size_t n) override { return r_.Read(p, n > n_ ? n_ : n); }

 private:
  Reader& r_;
  size_t n_;
};

// Opens `path` write-only with create and truncate (`perm` for a new file),
// writes `data`, fsyncs and closes. Returns the first error of write, short
// write and sync, else the close's error.
base::Status WriteAndSyncFile(fileutil::FileSystem& fs, const std::string& path,
                              std::string_view data, mode_t perm);

}  // namespace unicorv::hoard::pkg::ioutil
