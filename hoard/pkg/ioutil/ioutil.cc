/*
 * Implements the page-aligned writer, the length-checking and string readers, and the synced file
 * write. PageWriter collects small writes in one buffer; a write that would pass the watermark
 * first completes the buffer's last page, flushes, sends further whole pages directly and keeps
 * the tail. The readers keep a running position that decides when a stream has ended or run too
 * long.
 */
#include "hoard/pkg/ioutil/ioutil.h"

#include <algorithm>
#include <cstring>

namespace unicorv::hoard::pkg::ioutil {

using base::Result;
using base::Status;

PageWriter::PageWriter(Writer& w, size_t page_bytes, size_t page_offset, size_t watermark_bytes)
    : w_(w),
      page_bytes_(page_bytes),
      page_offset_(page_offset % page_bytes),
      watermark_(watermark_bytes),
      buf_(watermark_bytes + page_bytes) {}

PageWriter::WriteResult PageWriter::Write(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  if (buffered_ + n <= watermark_) {
    std::memcpy(buf_.data() + buffered_, p, n);
    buffered_ += n;
    return {n, Status()};
  }
  size_t written = 0;
  // Bytes missing from the current page; a full page means the buffer already ends on a boundary.
  // With 512-byte pages, offset 500, a watermark of 1024 and an empty buffer, a write of 1100 has
  // slack 12: those 12 go out, 1024 follow directly and 64 stay buffered.
  size_t slack = page_bytes_ - ((page_offset_ + buffered_) % page_bytes_);
  if (slack != page_bytes_) {
    // Complete the buffer's last page before anything goes out.
    size_t part = std::min(slack, n);
    std::memcpy(buf_.data() + buffered_, p, part);
    buffered_ += part;
    written = part;
    // The page is still incomplete, so the bytes stay buffered even above the watermark; the extra
    // page in buf_ leaves room for that.
    if (slack > n) return {written, Status()};
    p += part;
    n -= part;
  }
  if (Status s = Flush(); !s.ok()) return {written, s};
  if (n > page_bytes_) {
    // Whole pages leave the position within a page unchanged, so page_offset_ needs no update
    // here.
    size_t pages = n - n % page_bytes_;
    if (Status s = w_.Write(p, pages); !s.ok()) return {written, s};
    written += pages;
    p += pages;
    n -= pages;
  }
  // The buffer is empty and at most one page remains, so with a watermark of at least a page this
  // call only copies.
  WriteResult rest = Write(p, n);
  rest.n += written;
  return rest;
}

Status PageWriter::Flush() {
  if (buffered_ == 0) return Status();
  Status s = w_.Write(buf_.data(), buffered_);
  page_offset_ = (page_offset_ + buffered_) % page_bytes_;
  buffered_ = 0;
  return s;
}

namespace {

class ExactReadCloser final : public ReadCloser {
 public:
  ExactReadCloser(std::unique_ptr<ReadCloser> rc, int64_t total) : rc_(std::move(rc)), total_(total) {}

  Result<size_t> Read(void* p, size_t n) override {
    auto r = rc_->Read(p, n);
    if (!r.ok()) return r;
    size_t got = *r;
    read_ += static_cast<int64_t>(got);
    // With a total of 8 over 10 bytes read in fours, read_ goes 4, 8, 10 and the third read fails.
    if (read_ > total_) return ErrExpectEOF();
    // A zero-length request also yields 0 bytes, so it must not count as the end.
    if (read_ < total_ && got == 0 && n > 0) return ErrShortRead();
    return r;
  }

  Status Close() override {
    UNICORV_RETURN_IF_ERROR(rc_->Close());
    // Closing before the total was read is a short read, even if the wrapped stream had more to
    // give.
    if (read_ < total_) return ErrShortRead();
    return Status();
  }

 private:
  std::unique_ptr<ReadCloser> rc_;
  int64_t total_;
  int64_t read_ = 0;
};

class StringReadCloser final : public ReadCloser {
 public:
  explicit StringReadCloser(std::string data) : data_(std::move(data)) {}

  Result<size_t> Read(void* p, size_t n) override {
    // off_ never passes the size, so the subtraction cannot wrap; at the end n becomes 0.
    n = std::min(n, data_.size() - off_);
    std::memcpy(p, data_.data() + off_, n);
    off_ += n;
    return n;
  }
  Status Close() override { return Status(); }

 private:
  std::string data_;
  size_t off_ = 0;
};

}  // namespace

std::unique_ptr<ReadCloser> NewStringReadCloser(std::string data) {
  return std::make_unique<StringReadCloser>(std::move(data));
}

std::unique_ptr<ReadCloser> NewExactReadCloser(std::unique_ptr<ReadCloser> rc, int64_t total) {
  return std::make_unique<ExactReadCloser>(std::move(rc), total);
}

Status WriteAndSyncFile(fileutil::FileSystem& fs, const std::string& path, std::string_view data,
                        mode_t perm) {
  UNICORV_ASSIGN_OR_RETURN(
      auto f, fs.Open(path, fileutil::kWriteOnly | fileutil::kCreate | fileutil::kTruncate, perm));
  Status s = f->Write(data.data(), data.size());
  if (s.ok()) s = f->Sync();
  // The file is closed even after a failed write or sync, whose error then takes precedence.
  Status c = f->Close();
  return s.ok() ? c : s;
}

}  // namespace unicorv::hoard::pkg::ioutil
