/*
 * Follows SPDY frames in both directions of a session to keep count of its open streams. Scan cuts
 * the bytes into frame heads and skips payloads, Frame turns a head into an opening or closing,
 * and Close gives a stream's place back once both halves are done. Each direction has its own
 * Scanner, while the stream map and the user's charge are shared under mu_.
 */
#include "server/util/proxy/spdy_streams.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings/quote.h"

namespace unicorv::server::util::proxy {
namespace {

constexpr uint8_t kFin = 0x01, kUnidirectional = 0x02;
constexpr uint16_t kSynStream = 1, kSynReply = 2, kRstStream = 3;
constexpr uint8_t kClientHalf = 1, kBackendHalf = 2, kBothHalves = 3;

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

// shared_from_this needs the budget to be owned by a shared_ptr already. The session then keeps
// the budget alive.
std::unique_ptr<SpdyStreamBudget::Session> SpdyStreamBudget::Open(std::string user) {
  return std::unique_ptr<Session>(new Session(shared_from_this(), std::move(user)));
}

size_t SpdyStreamBudget::held(const std::string& user) { return held_->held_by(user); }

SpdyStreamBudget::Session::~Session() = default;

// Half-closed streams count as open.
size_t SpdyStreamBudget::Session::open() {
  base::MutexLock l(mu_);
  return streams_.size();
}

base::Status SpdyStreamBudget::Session::Scan(From from, std::string_view bytes) {
  Scanner& sc = scan_[from == From::kClient ? 0 : 1];
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t left = bytes.size();
  for (;;) {
    if (sc.skip > 0) {
      if (left == 0) break;
      size_t n = std::min<size_t>(sc.skip, left);
      sc.skip -= static_cast<uint32_t>(n);
      p += n;
      left -= n;
      continue;
    }
    // A control frame that names a stream carries its id in the payload's
    // first four bytes; every other frame's fixed part is eight bytes.
    size_t need = 8;
    const uint32_t length = Be32(sc.head + 4) & 0xffffff;
    // The length is trusted only once eight bytes are in. Requiring at least 4 keeps the
    // subtraction for skip below from going under zero: length 30 with a 12-byte head leaves 26 to
    // skip.
    if (sc.have >= 8 && (sc.head[0] & 0x80) != 0 && length >= 4) {
      uint16_t type = static_cast<uint16_t>((sc.head[2] << 8) | sc.head[3]);
      if (type == kSynStream || type == kSynReply || type == kRstStream) need = 12;
    }
    // Tested before left, so a head that ends exactly with the bytes given is counted in this call
    // and not the next.
    if (sc.have == need) {
      UNICORV_RETURN_IF_ERROR(Frame(from, sc.head, sc.have));
      sc.skip = length - static_cast<uint32_t>(sc.have - 8);
      sc.have = 0;
      continue;
    }
    if (left == 0) break;
    size_t n = std::min(need - sc.have, left);
    std::copy(p, p + n, sc.head + sc.have);
    sc.have += n;
    p += n;
    left -= n;
  }
  return base::OkStatus();
}

base::Status SpdyStreamBudget::Session::Frame(From from, const uint8_t* head, size_t have) {
  const uint8_t flags = head[4];
  const uint8_t half = from == From::kClient ? kClientHalf : kBackendHalf;
  base::MutexLock l(mu_);
  if ((head[0] & 0x80) == 0) {
    if (flags & kFin) Close(Be32(head) & 0x7fffffff, half);
    return base::OkStatus();
  }
  if (have < 12) return base::OkStatus();
  const uint16_t type = static_cast<uint16_t>((head[2] << 8) | head[3]);
  const uint32_t id = Be32(head + 8) & 0x7fffffff;
  switch (type) {
    case kSynStream: {
      if (from != From::kClient || streams_.count(id) != 0) break;  // pushed streams are the backend's
      // Checked before Take, so a refusal here charges the user nothing.
      if (streams_.size() >= budget_->per_session_) {
        return base::ResourceExhausted(
            fmt::format("more than {} streams open at once in one session", budget_->per_session_));
      }
      if (!charge_.Take(1)) {
        return base::ResourceExhausted(fmt::format("more than {} streams open at once for user {}",
                                                   budget_->held_->bounds().per_owner, base::strings::Quote(user_)));
      }
      streams_[id] = 0;
      // A stream opened with both flags is closed in both halves, so its place is given back at
      // once.
      uint8_t closed = (flags & kFin ? kClientHalf : 0) | (flags & kUnidirectional ? kBackendHalf : 0);
      if (closed) Close(id, closed);
      break;
    }
    case kSynReply:
      if (flags & kFin) Close(id, half);
      break;
    case kRstStream:
      Close(id, kBothHalves);
      break;
    default:
      break;
  }
  return base::OkStatus();
}

void SpdyStreamBudget::Session::Close(uint32_t id, uint8_t halves) {
  auto it = streams_.find(id);
  // Unknown ids, such as pushed streams or ones already reset, are ignored, so each Take is
  // matched by at most one Give here.
  if (it == streams_.end()) return;
  // Closing the same half twice changes nothing: 1 | 1 stays 1, and only 1 | 2 makes 3.
  it->second |= halves;
  if (it->second != kBothHalves) return;
  streams_.erase(it);
  charge_.Give(1);
}

}  // namespace unicorv::server::util::proxy
