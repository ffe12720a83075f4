// The two framings of Raft messages on peer streams.
//
// Message codec: an 8-byte big-endian length, then the record's encoding.
// Msgappv2 codec: one kind byte per frame; 0 is a link heartbeat, 1 a short
// append (entry count, then per entry its size and encoding, then the commit
// index; the receiver rebuilds Type, To, From, Term, LogTerm and Index from
// its own state), 2 a full message (length and encoding). The short form is
// used for an append that continues exactly where the previous frame of the
// connection ended, in the same term. Integers are 8-byte big-endian.
//
// Decoders allocate at most 1 MiB beyond the bytes that actually arrived, and
// refuse a frame, entry or short-append run above kMaxFrameBytes with
// ErrFrameTooLarge(); a run counts each entry at its decoded size, so a run
// of empty entries cannot decode to many times the limit.
//
// Thread safety: a codec belongs to one connection and one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "hoard/hoardserver/stats/stats.h"
#include "hoard/pkg/ioutil/ioutil.h"
#include "hoard/raft/raftpb/raft.h"

namespace unicorv::hoard::rafthttp {

namespace raftpb = raft::raftpb;
namespace ioutil = pkg::ioutil;

inline constexpr uint64_t kMaxFrameBytes = 512ull << 20;

// A MsgHeartbeat with every other field zero: keeps a stream alive and is
// never handed to Raft.
raftpb::Message LinkHeartbeatMessage();
bool IsLinkHeartbeat(const raftpb::Message& m);

class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual base::Status Encode(const raftpb::Message& m) = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // ErrEOF() when the stream ends cleanly before a frame.
  virtual base::Result<raftpb::Message> Decode() = 0;
};

class MessageEncoder final : public Encoder {
 public:
  explicit MessageEncoder(ioutil::Writer& w) : w_(w) {}
  base::Status Encode(const raftpb::Message& m) override;

 private:
  ioutil::Writer& w_;
};

class MessageDecoder final : public Decoder {
 public:
  explicit MessageDecoder(ioutil::Reader& r) : r_(r) {}
  base::Result<raftpb::Message> Decode() override;

 private:
  ioutil::Reader& r_;
};

class MsgAppV2Encoder final : public Encoder {
 public:
  // `fs` may be null (no follower statistics).
  MsgAppV2Encoder(ioutil::Writer& w, std::shared_ptr<hoardserver::stats::FollowerStats> fs);
  base::Status Encode(const raftpb::Message& m) override;

 private:
  ioutil::Writer& w_;
  std::shared_ptr<hoardserver::stats::FollowerStats> fs_;
  uint64_t term_ = 0;
  uint64_t index_ = 0;
  std::vector<uint8_t> buf_;  // reused for entries below 1 MiB
};

class MsgAppV2Decoder final : public Decoder {
 public:
  MsgAppV2Decoder(ioutil::Reader& r, uint64_t local, uint64_t remote);
  base::Result<raftpb::Message> Decode() override;

 private:
  ioutil::Reader& r_;
  uint64_t local_, remote_;
  uint64_t term_ = 0;
  uint64_t index_ = 0;
  std::string buf_;  // reused for entries below 1 MiB
};

// Reads exactly n bytes: ErrEOF() when the stream ends before the first,
// "unexpected EOF" when it ends part-way.
base::Status ReadFull(ioutil::Reader& r, void* p, size_t n);

}  // namespace unicorv::hoard::rafthttp
