/*
 * Turns Raft messages into length-prefixed frames and back, with all reads going through ReadFull
 * so that a clean end and a cut frame stay distinct. The msgappv2 encoder and decoder each keep a
 * term and an index: a full frame sets them and each entry of a short append moves the index on by
 * one. The two ends agree only while every frame is encoded and decoded in order from the start of
 * the connection. An error can leave a frame half done and the index moved, so a codec cannot
 * carry on after one.
 */
#include "hoard/rafthttp/codec.h"

#include <algorithm>
#include <chrono>

#include "base/clock/clock.h"
#include "hoard/rafthttp/errors.h"

namespace unicorv::hoard::rafthttp {
namespace {

constexpr size_t kEntryBufBytes = 1 << 20;
constexpr size_t kReadChunk = 1 << 20;

enum : uint8_t { kMsgTypeLinkHeartbeat = 0, kMsgTypeAppEntries = 1, kMsgTypeApp = 2 };

// Fills from the last byte backwards, lowest byte first: 258 gives p[7] = 2, p[6] = 1 and zeros
// before them. GetU64 reverses this.
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

base::Status WriteU64(ioutil::Writer& w, uint64_t v) {
  uint8_t b[8];
  PutU64(b, v);
  return w.Write(b, 8);
}

base::Status UnexpectedEOF() { return base::DataLoss("unexpected EOF"); }

// Pass eof_ok only where a frame may begin. Elsewhere a stream that ends before the first byte has
// cut a frame, so the clean end is turned into a data loss error.
base::Result<uint64_t> ReadU64(ioutil::Reader& r, bool eof_ok) {
  uint8_t b[8];
  base::Status st = ReadFull(r, b, 8);
  if (!st.ok()) {
    if (!eof_ok && base::Is(st, kErrEOF)) return UnexpectedEOF();
    return st;
  }
  return GetU64(b);
}

// Reads n bytes into out, growing it only as bytes arrive, so a length that
// lies costs no more memory than what was sent.
base::Status ReadGrowing(ioutil::Reader& r, uint64_t n, std::string* out) {
  out->clear();
  while (out->size() < n) {
    // For n of 2.5 MiB this asks for 1 MiB, 1 MiB and then 0.5 MiB. With n of 0 the loop is
    // skipped and out is left empty.
    size_t want = static_cast<size_t>(std::min<uint64_t>(n - out->size(), kReadChunk));
    size_t at = out->size();
    out->resize(at + want);
    base::Status st = ReadFull(r, out->data() + at, want);
    if (!st.ok()) return base::Is(st, kErrEOF) ? UnexpectedEOF() : st;
  }
  return base::OkStatus();
}

uint64_t LastIndex(const raftpb::Message& m) {
  return m.Entries.empty() ? m.Index : m.Entries.back().Index;
}

}  // namespace

raftpb::Message LinkHeartbeatMessage() {
  raftpb::Message m;
  m.Type = raftpb::MsgHeartbeat;
  return m;
}

// A heartbeat that names a sender or a receiver is not a link heartbeat; fields other than Type,
// From and To are not looked at.
bool IsLinkHeartbeat(const raftpb::Message& m) {
  return m.Type == raftpb::MsgHeartbeat && m.From == 0 && m.To == 0;
}

base::Status ReadFull(ioutil::Reader& r, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  size_t got = 0;
  while (got < n) {
    auto res = r.Read(c + got, n - got);
    if (!res.ok()) return res.status();
    if (*res == 0) return got == 0 ? ErrEOF() : UnexpectedEOF();
    got += *res;
  }
  return base::OkStatus();
}

base::Status MessageEncoder::Encode(const raftpb::Message& m) {
  std::string body = m.Marshal();
  uint8_t len[8];
  PutU64(len, body.size());
  UNICORV_RETURN_IF_ERROR(w_.Write(len, 8));
  return w_.Write(body.data(), body.size());
}

base::Result<raftpb::Message> MessageDecoder::Decode() {
  UNICORV_ASSIGN_OR_RETURN(uint64_t n, ReadU64(r_, true));
  if (n > kMaxFrameBytes) return ErrFrameTooLarge();
  std::string buf;
  UNICORV_RETURN_IF_ERROR(ReadGrowing(r_, n, &buf));
  raftpb::Message m;
  UNICORV_RETURN_IF_ERROR(m.Unmarshal(buf));
  return m;
}

MsgAppV2Encoder::MsgAppV2Encoder(ioutil::Writer& w, std::shared_ptr<hoardserver::stats::FollowerStats> fs)
    : w_(w), fs_(std::move(fs)), buf_(kEntryBufBytes) {}

base::Status MsgAppV2Encoder::Encode(const raftpb::Message& m) {
  auto start = base::clock::RealClock::Get().SteadyNow();
  if (IsLinkHeartbeat(m)) {
    uint8_t k = kMsgTypeLinkHeartbeat;
    return w_.Write(&k, 1);
  }
  // LogTerm must equal Term as well, because the decoder fills both from its single term_. After a
  // full frame of term 3 ending at index 9, an append with Index 9 and both terms 3 goes out
  // short.
  if (m.Index == index_ && m.LogTerm == term_ && m.LogTerm == m.Term) {
    uint8_t k = kMsgTypeAppEntries;
    UNICORV_RETURN_IF_ERROR(w_.Write(&k, 1));
    UNICORV_RETURN_IF_ERROR(WriteU64(w_, m.Entries.size()));
    for (const auto& e : m.Entries) {
      size_t size = e.Size();
      UNICORV_RETURN_IF_ERROR(WriteU64(w_, size));
      if (size < kEntryBufBytes) {
        e.MarshalTo(buf_.data());
        UNICORV_RETURN_IF_ERROR(w_.Write(buf_.data(), size));
      } else {
        std::string big = e.Marshal();
        UNICORV_RETURN_IF_ERROR(w_.Write(big.data(), big.size()));
      }
      // Counted per entry and not taken from the entry's own Index, just as the decoder does, so
      // the entries must be consecutive for the next comparison to hold.
      ++index_;
    }
    UNICORV_RETURN_IF_ERROR(WriteU64(w_, m.Commit));
  } else {
    uint8_t k = kMsgTypeApp;
    UNICORV_RETURN_IF_ERROR(w_.Write(&k, 1));
    std::string body = m.Marshal();
    UNICORV_RETURN_IF_ERROR(WriteU64(w_, body.size()));
    UNICORV_RETURN_IF_ERROR(w_.Write(body.data(), body.size()));
    // Changed only once the whole frame is written. An append of term 3 with LogTerm 2, Index 7
    // and no entries leaves term 3, index 7; a following one with LogTerm 2 again takes the full
    // form.
    term_ = m.Term;
    index_ = LastIndex(m);
  }
  if (fs_) fs_->Succ(base::clock::RealClock::Get().SteadyNow() - start);
  return base::OkStatus();
}

MsgAppV2Decoder::MsgAppV2Decoder(ioutil::Reader& r, uint64_t local, uint64_t remote)
    : r_(r), local_(local), remote_(remote) {
  buf_.reserve(kEntryBufBytes);
}

base::Result<raftpb::Message> MsgAppV2Decoder::Decode() {
  uint8_t kind;
  UNICORV_RETURN_IF_ERROR(ReadFull(r_, &kind, 1));
  switch (kind) {
    case kMsgTypeLinkHeartbeat:
      return LinkHeartbeatMessage();
    case kMsgTypeAppEntries: {
      raftpb::Message m;
      m.Type = raftpb::MsgApp;
      m.To = local_;
      m.From = remote_;
      m.Term = term_;
      m.LogTerm = term_;
      m.Index = index_;
      UNICORV_ASSIGN_OR_RETURN(uint64_t count, ReadU64(r_, false));
      // A run is charged what it takes once decoded: an empty entry is 8
      // bytes on the wire but a whole Entry in memory.
      constexpr uint64_t kEntryCost = std::max<uint64_t>(8, sizeof(raftpb::Entry));
      // Checked before the loop, so a huge count is refused without reading an entry, and the cast
      // to int64_t below cannot overflow.
      if (count > kMaxFrameBytes / kEntryCost) return ErrFrameTooLarge();
      const int64_t n = static_cast<int64_t>(count);
      uint64_t run_bytes = 0;
      for (int64_t i = 0; i < n; ++i) {
        UNICORV_ASSIGN_OR_RETURN(uint64_t size, ReadU64(r_, false));
        // Clamping the size keeps the sum from wrapping: a claimed size of 2^64 - 1 adds only
        // kMaxFrameBytes + 1 and the entry cost, which the next line refuses.
        run_bytes += kEntryCost + std::min(size, kMaxFrameBytes + 1);
        if (size > kMaxFrameBytes || run_bytes > kMaxFrameBytes) return ErrFrameTooLarge();
        std::string fresh;
        // Large entries get a string of their own, released after each turn, so buf_ does not grow
        // to the largest entry seen.
        std::string& into = size < kEntryBufBytes ? buf_ : fresh;
        UNICORV_RETURN_IF_ERROR(ReadGrowing(r_, size, &into));
        ++index_;
        raftpb::Entry e;
        UNICORV_RETURN_IF_ERROR(e.Unmarshal(into));
        m.Entries.push_back(std::move(e));
      }
      UNICORV_ASSIGN_OR_RETURN(m.Commit, ReadU64(r_, false));
      return m;
    }
    case kMsgTypeApp: {
      UNICORV_ASSIGN_OR_RETURN(uint64_t n, ReadU64(r_, false));
      if (n > kMaxFrameBytes) return ErrFrameTooLarge();
      std::string body;
      UNICORV_RETURN_IF_ERROR(ReadGrowing(r_, n, &body));
      raftpb::Message m;
      UNICORV_RETURN_IF_ERROR(m.Unmarshal(body));
      term_ = m.Term;
      index_ = LastIndex(m);
      return m;
    }
    default:
      return base::DataLoss("failed to parse type " + std::to_string(kind) + " in msgappv2 stream");
  }
}

}  // namespace unicorv::hoard::rafthttp
