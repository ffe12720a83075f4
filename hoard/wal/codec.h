// Frames of the write-ahead log and the encoder and decoder that write and
// read them. A segment is a sequence of frames from offset 0, then zeros:
//
//   length word  8 bytes, little-endian: bits 0-55 the record's size n; when
//                n is not a multiple of 8, the top byte is 0x80 | p with p
//                the padding (1 to 7)
//   record       n bytes, walpb::Record
//   padding      p zero bytes
//
// Every record's Crc is the CRC-32C of the Data of all records before it in
// the log, its own included; a crc record (first of every segment) carries
// the running value and adds nothing.
//
// Thread safety: Encoder and Decoder lock themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "hoard/pkg/fileutil/fs.h"
#include "hoard/pkg/ioutil/ioutil.h"
#include "hoard/wal/walpb/record.h"

namespace unicorv::hoard::wal {

namespace fileutil = pkg::fileutil;
namespace ioutil = pkg::ioutil;

// Record types.
inline constexpr int64_t kMetadataType = 1;
inline constexpr int64_t kEntryType = 2;
inline constexpr int64_t kStateType = 3;
inline constexpr int64_t kCrcType = 4;
inline constexpr int64_t kSnapshotType = 5;

// "EOF": a clean end of the log.
inline constexpr base::ErrorKind kErrEOF{base::Code::kOutOfRange, "EOF"};
inline const base::Status& ErrEOF() { return base::Sentinel<kErrEOF>(); }
// "unexpected EOF": the last segment ends in a cut-off or torn frame.
inline constexpr base::ErrorKind kErrUnexpectedEOF{base::Code::kDataLoss, "unexpected EOF"};
inline const base::Status& ErrUnexpectedEOF() { return base::Sentinel<kErrUnexpectedEOF>(); }

// The length word of a record of n bytes, and the padding it implies.
uint64_t EncodeFrameSize(uint64_t n, uint64_t* pad);
void DecodeFrameSize(int64_t word, uint64_t* n, uint64_t* pad);

class Encoder {
 public:
  // Writes through `w`, whose next byte lands at file offset `offset`
  // (page alignment is kept relative to the file), continuing `prev_crc`.
  Encoder(std::unique_ptr<ioutil::Writer> w, int64_t offset, uint32_t prev_crc);
  // Over a segment file at its current offset.
  static base::Result<std::unique_ptr<Encoder>> ForFile(fileutil::File& f, uint32_t prev_crc);

  // Sets rec->Crc and hands the frame to the page writer. The running
  // checksum has absorbed the record even when this fails.
  base::Status Encode(walpb::Record* rec);
  base::Status Flush();
  uint32_t crc() const;

 private:
  mutable base::Mutex mu_;  // guards everything below
  std::unique_ptr<ioutil::Writer> w_ GUARDED_BY(mu_);
  ioutil::PageWriter pw_ GUARDED_BY(mu_);
  uint32_t crc_ GUARDED_BY(mu_);
  std::vector<uint8_t> buf_ GUARDED_BY(mu_);
};

// One segment to decode: a stream and the bytes it holds (the file's length),
// which bounds what a length word may claim.
struct DecoderInput {
  ioutil::Reader* reader;  // not owned
  int64_t size;
};

class Decoder {
 public:
  explicit Decoder(std::vector<DecoderInput> inputs);
  ~Decoder();

  // Fills *rec with the next record. OK, ErrEOF(), ErrUnexpectedEOF(),
  // walpb::ErrCRCMismatch(), a record decoding error or a read error.
  base::Status Decode(walpb::Record* rec);
  // Offset, in the current segment, just after the last good frame.
  int64_t LastValidOffset() const;
  uint32_t LastCRC() const;
  // Restarts the running checksum at `crc` (at a crc record).
  void UpdateCRC(uint32_t crc);

 private:
  struct Segment;
  base::Status DecodeLocked(walpb::Record* rec) REQUIRES(mu_);
  bool IsTorn(const std::string& frame) const REQUIRES(mu_);

  mutable base::Mutex mu_;  // guards everything below
  std::vector<std::unique_ptr<Segment>> segs_ GUARDED_BY(mu_);
  size_t cur_ GUARDED_BY(mu_) = 0;
  int64_t last_valid_off_ GUARDED_BY(mu_) = 0;
  uint32_t crc_ GUARDED_BY(mu_) = 0;
};

}  // namespace unicorv::hoard::wal
