/*
 * Splits the engine's framed byte stream between two sinks, as a state machine that carries on
 * across any cut in the input. header_ fills to 8 bytes, is decoded into stream_ and left_, and
 * stays full while the payload is passed on; clearing it once left_ reaches 0 opens the next
 * frame. Because that state outlives each call, the pieces must be fed in stream order.
 */
#include "pkg/corvlet/devedaruza/libdocker/streams.h"


namespace unicorv::pkg::corvlet::devedaruza::libdocker {

base::Status FrameDemuxer::Feed(std::string_view data) {
  while (!data.empty()) {
    // A header may itself be cut: with 3 bytes held, at most 5 more are taken, and the call
    // returns OK if that still falls short of 8.
    if (left_ == 0 && header_.size() < 8) {
      size_t take = std::min<size_t>(8 - header_.size(), data.size());
      header_.append(data.substr(0, take));
      data.remove_prefix(take);
      if (header_.size() < 8) return base::OkStatus();
      stream_ = static_cast<unsigned char>(header_[0]);
      if (stream_ > 2) return base::InvalidArgument("Unrecognized input header: " + std::to_string(stream_));
      // The casts to unsigned char stop bytes of 0x80 and above from being sign-extended. Bytes 00
      // 00 01 02 give 258.
      left_ = (uint64_t{static_cast<unsigned char>(header_[4])} << 24) |
              (uint64_t{static_cast<unsigned char>(header_[5])} << 16) |
              (uint64_t{static_cast<unsigned char>(header_[6])} << 8) | uint64_t{static_cast<unsigned char>(header_[7])};
      // A frame without payload ends here, with no write to a sink.
      if (left_ == 0) header_.clear();
      continue;
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(left_, data.size()));
    ByteSink* sink = stream_ == 2 ? err_ : out_;
    // Pieces go out as they come, so a frame's announced length never
    // decides what is held in memory.
    std::string_view piece = data.substr(0, take);
    data.remove_prefix(take);
    // The state is brought up to date before the sink is called, so it already counts this piece
    // if Write fails.
    left_ -= take;
    if (left_ == 0) header_.clear();
    if (sink) UNICORV_RETURN_IF_ERROR(sink->Write(piece));
  }
  return base::OkStatus();
}

}  // namespace unicorv::pkg::corvlet::devedaruza::libdocker
