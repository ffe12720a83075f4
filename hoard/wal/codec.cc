/*
 * Turns log records into length-prefixed, zero-padded frames and back, with one checksum running
 * through the data of successive records. The encoder folds a record's data into that checksum,
 * stamps the record and passes the frame to a page writer, so Flush is needed to push out what is
 * still buffered. The decoder walks its segments in order and moves on at a zero length word or
 * the end of a stream. It verifies the checksum except on crc records, where the caller compares
 * LastCRC and calls UpdateCRC before decoding further.
 */
#include "hoard/wal/codec.h"

#include <algorithm>
#include <cstring>

#include "base/mutex.h"
#include "hoard/pkg/crc/crc.h"

namespace unicorv::hoard::wal {

using base::Status;

namespace {
constexpr size_t kEncodeBufferBytes = 1024 * 1024;
constexpr size_t kPageBytes = 4096;
// Large enough that reading a whole segment back costs few system calls.
constexpr size_t kReadBufferBytes = 256 * 1024;
constexpr int64_t kSectorBytes = 512;

class OwnedFileWriter final : public ioutil::Writer {
 public:
  // Borrows the file, which must outlive the encoder that owns this adapter.
  explicit OwnedFileWriter(fileutil::File& f) : f_(f) {}
  Status Write(const void* p, size_t n) override { return f_.Write(p, n); }

 private:
  fileutil::File& f_;
};
}  // namespace

// n must fit in 56 bits, as the top byte is taken. For n = 13, 13 % 8 is 5, so the pad is 3 and
// the top byte 0x83. The 0x80 bit makes the word negative as a signed number, which is what
// DecodeFrameSize tests.
uint64_t EncodeFrameSize(uint64_t n, uint64_t* pad) {
  *pad = (8 - n % 8) % 8;
  uint64_t word = n;
  if (*pad != 0) word |= (0x80 | *pad) << 56;
  return word;
}

void DecodeFrameSize(int64_t word, uint64_t* n, uint64_t* pad) {
  *n = static_cast<uint64_t>(word) & 0x00ffffffffffffffULL;
  *pad = word < 0 ? (static_cast<uint64_t>(word) >> 56) & 0x7 : 0;
}

// Members are built in declaration order: w_ must stay declared before pw_, which is built on it.
Encoder::Encoder(std::unique_ptr<ioutil::Writer> w, int64_t offset, uint32_t prev_crc)
    : w_(std::move(w)), pw_(*w_, kPageBytes, static_cast<size_t>(offset)), crc_(prev_crc),
      buf_(kEncodeBufferBytes) {}

base::Result<std::unique_ptr<Encoder>> Encoder::ForFile(fileutil::File& f, uint32_t prev_crc) {
  UNICORV_ASSIGN_OR_RETURN(int64_t off, f.Seek(0, fileutil::Whence::kCurrent));
  return std::make_unique<Encoder>(std::make_unique<OwnedFileWriter>(f), off, prev_crc);
}

Status Encoder::Encode(walpb::Record* rec) {
  base::MutexLock l(mu_);
  if (rec->Data) crc_ = pkg::crc::Update(crc_, *rec->Data);
  rec->Crc = crc_;
  // Measured after Crc is set, because the checksum's value can change the encoded length.
  size_t n = rec->Size();
  uint64_t pad;
  uint64_t word = EncodeFrameSize(n, &pad);
  std::vector<uint8_t> big;
  uint8_t* data = buf_.data();
  // A record too large for buf_ gets a buffer for this call alone, so buf_ keeps its size.
  if (n + pad > buf_.size()) {
    big.resize(n + pad);
    data = big.data();
  }
  rec->MarshalTo(data);
  // buf_ still holds bytes of earlier records, so the padding has to be cleared each time.
  std::memset(data + n, 0, pad);
  uint8_t lenbuf[8];
  for (int i = 0; i < 8; ++i) lenbuf[i] = static_cast<uint8_t>(word >> (8 * i));
  auto r = pw_.Write(lenbuf, 8);
  if (!r.status.ok()) return r.status;
  return pw_.Write(data, n + pad).status;
}

Status Encoder::Flush() {
  base::MutexLock l(mu_);
  return pw_.Flush();
}

uint32_t Encoder::crc() const {
  base::MutexLock l(mu_);
  return crc_;
}

// A segment's stream behind a read buffer (kReadBufferBytes), and how much
// of it is left.
struct Decoder::Segment {
  ioutil::Reader* r;
  int64_t remaining;  // bytes of the segment not yet consumed
  std::vector<char> buf = std::vector<char>(kReadBufferBytes);
  size_t pos = 0, len = 0;

  // Reads up to n bytes; fewer only at the end of the stream.
  base::Result<size_t> ReadFull(char* dst, size_t n) {
    size_t done = 0;
    while (done < n) {
      if (pos == len) {
        // With the buffer empty, a request at least as large as it is read straight into the
        // destination, which spares a copy.
        if (n - done >= buf.size()) {
          UNICORV_ASSIGN_OR_RETURN(size_t k, r->Read(dst + done, n - done));
          if (k == 0) break;
          done += k;
          continue;
        }
        UNICORV_ASSIGN_OR_RETURN(size_t k, r->Read(buf.data(), buf.size()));
        if (k == 0) break;
        pos = 0;
        len = k;
      }
      size_t k = std::min(n - done, len - pos);
      std::memcpy(dst + done, buf.data() + pos, k);
      pos += k;
      done += k;
    }
    remaining -= static_cast<int64_t>(done);
    return done;
  }
};

Decoder::Decoder(std::vector<DecoderInput> inputs) {
  for (const auto& in : inputs) {
    auto s = std::make_unique<Segment>();
    s->r = in.reader;
    s->remaining = in.size;
    segs_.push_back(std::move(s));
  }
}

Decoder::~Decoder() = default;

Status Decoder::Decode(walpb::Record* rec) {
  *rec = walpb::Record();
  base::MutexLock l(mu_);
  return DecodeLocked(rec);
}

Status Decoder::DecodeLocked(walpb::Record* rec) {
  for (;;) {
    if (cur_ >= segs_.size()) return ErrEOF();
    Segment& seg = *segs_[cur_];
    char word_bytes[8];
    UNICORV_ASSIGN_OR_RETURN(size_t got, seg.ReadFull(word_bytes, 8));
    int64_t word = 0;
    if (got == 8) {
      uint64_t w = 0;
      for (int i = 7; i >= 0; --i) w = (w << 8) | static_cast<uint8_t>(word_bytes[i]);
      word = static_cast<int64_t>(w);
    } else if (got != 0) {
      return ErrUnexpectedEOF();
    }
    if (got == 0 || word == 0) {
      // The end of this segment's frames.
      ++cur_;
      // Returning before the reset keeps the last segment's offset, which callers use to append or
      // to cut the file.
      if (cur_ >= segs_.size()) return ErrEOF();
      last_valid_off_ = 0;
      continue;
    }
    uint64_t n, pad;
    DecodeFrameSize(word, &n, &pad);
    // A length past the segment's end is a cut-off frame; checking first
    // bounds the memory a damaged word can ask for.
    if (seg.remaining < 0 || n + pad > static_cast<uint64_t>(seg.remaining)) return ErrUnexpectedEOF();
    std::string frame(n + pad, '\0');
    UNICORV_ASSIGN_OR_RETURN(size_t fgot, seg.ReadFull(frame.data(), frame.size()));
    if (fgot != frame.size()) return ErrUnexpectedEOF();

    if (Status s = rec->Unmarshal(std::string_view(frame).substr(0, n)); !s.ok()) {
      // Zeros over the start of a record can make it undecodable before its checksum is looked at,
      // so the torn test is needed here as well as below.
      if (IsTorn(frame)) return ErrUnexpectedEOF();
      return s;
    }
    if (rec->Type != kCrcType) {
      if (rec->Data) crc_ = pkg::crc::Update(crc_, *rec->Data);
      if (Status s = rec->Validate(crc_); !s.ok()) {
        if (IsTorn(frame)) return ErrUnexpectedEOF();
        return s;
      }
    }
    // Advances only past a frame that passed, so after a failure it still marks the end of the
    // last good one.
    last_valid_off_ += 8 + static_cast<int64_t>(n + pad);
    return Status();
  }
}

bool Decoder::IsTorn(const std::string& frame) const {
  // Only the log's last segment can hold a write cut by a crash.
  if (cur_ + 1 != segs_.size()) return false;
  // The frame starts after its 8-byte length word. With last_valid_off_ 40 that is offset 48, so
  // the first chunk is 464 bytes, up to the boundary at 512, and later ones are at most 512.
  int64_t file_off = last_valid_off_ + 8;
  size_t off = 0;
  while (off < frame.size()) {
    size_t chunk = static_cast<size_t>(kSectorBytes - (file_off + static_cast<int64_t>(off)) % kSectorBytes);
    chunk = std::min(chunk, frame.size() - off);
    bool zero = std::all_of(frame.begin() + off, frame.begin() + off + chunk, [](char c) { return c == 0; });
    if (zero) return true;
    off += chunk;
  }
  return false;
}

int64_t Decoder::LastValidOffset() const {
  base::MutexLock l(mu_);
  return last_valid_off_;
}

uint32_t Decoder::LastCRC() const {
  base::MutexLock l(mu_);
  return crc_;
}

void Decoder::UpdateCRC(uint32_t crc) {
  base::MutexLock l(mu_);
  crc_ = crc;
}

}  // namespace unicorv::hoard::wal
