#include "pkg/corvlet/devedaruza/libdocker/streams.h"

#include "base/strings/quote.h"

namespace unicorv::pkg::corvlet::devedaruza::libdocker {

base::Status FrameDemuxer::Feed(std::string_view data) {
  while (!data.empty()) {
    if (left_ == 0 && header_.size() < 8) {
      size_t take = std::min<size_t>(8 - header_.size(), data.size());
      header_.append(data.substr(0, take));
      data.remove_prefix(take);
      if (header_.size() < 8) return base::OkStatus();
      stream_ = static_cast<unsigned char>(header_[0]);
      if (stream_ > 2) return base::InvalidArgument("Unrecognized input header: " + std::to_string(stream_));
      left_ = (uint64_t{static_cast<unsigned char>(header_[4])} << 24) |
              (uint64_t{static_cast<unsigned char>(header_[5])} << 16) |
              (uint64_t{static_cast<unsigned char>(header_[6])} << 8) | uint64_t{static_cast<unsigned char>(header_[7])};
      if (left_ == 0) header_.clear();
      continue;
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(left_, data.size()));
    ByteSink* sink = stream_ == 2 ? err_ : out_;
    // Pieces go out as they come, so a frame's announced length never
    // decides what is held in memory.
    std::string_view piece = data.substr(0, take);
    data.remove_prefix(take);
    left_ -= take;
    if (left_ == 0) header_.clear();
    if (sink) UNICORV_RETURN_IF_ERROR(sink->Write(piece));
  }
  return base::OkStatus();
}

base::Result<std::vector<std::string>> JsonObjectSplitter::Feed(std::string_view data) {
  std::vector<std::string> out;
  for (char c : data) {
    if (depth_ == 0) {
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
      if (c != '{') {
        std::string msg = "invalid character ";
        msg += base::strings::Quote(std::string_view(&c, 1));
        msg += " looking for beginning of value";
        return base::InvalidArgument(std::move(msg));
      }
    }
    cur_ += c;
    if (cur_.size() > max_) return base::ResourceExhausted("pull message longer than " + std::to_string(max_) + " bytes");
    if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (--depth_ == 0) {
        out.push_back(std::move(cur_));
        cur_.clear();
      }
    }
  }
  return out;
}

}  // namespace unicorv::pkg::corvlet::devedaruza::libdocker
