/*
 * Decides from peeked bytes which protocol a connection speaks. PeekHead reads the socket without
 * consuming and hands everything seen so far to Classify; for TLS it also waits for
 * OfferedProtocols to have a whole record, and on request for ClassifyFirstRequest to reach a
 * verdict on HTTP/2. The three parsers keep no state between calls: each starts again at the first
 * byte, and tells "not enough yet" (kUndecided or nullopt) apart from a final answer, which is
 * what keeps the peeking loop going.
 */
#include "hoard/embed/sniff.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <cerrno>
#include <memory>

namespace unicorv::hoard::embed {
namespace {

constexpr std::string_view kHTTP2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kMaxMethod = 20;
constexpr size_t kRecordHeader = 5;
constexpr size_t kMaxRecord = 16384 + 2048;  // plaintext limit plus room for a padded record
// How far into an HTTP/2 connection its first request is looked for.
constexpr size_t kMaxFirstRequest = 64 << 10;

// A bounds-checked reader over the ClientHello.
struct Reader {
  // A failed read yields 0 or an empty view and clears ok, which nothing sets again. Several reads
  // can therefore run in a row and be checked once at the end, but their values mean nothing until
  // ok has been looked at.
  std::string_view s;
  size_t p = 0;
  bool ok = true;
  unsigned U8() {
    if (p + 1 > s.size()) return ok = false, 0;
    return static_cast<unsigned char>(s[p++]);
  }
  unsigned U16() {
    unsigned hi = U8();
    return hi << 8 | U8();
  }
  unsigned U24() {
    unsigned hi = U16();
    return hi << 8 | U8();
  }
  std::string_view Take(size_t n) {
    if (p + n > s.size()) return ok = false, std::string_view();
    auto out = s.substr(p, n);
    p += n;
    return out;
  }
};

}  // namespace

ConnKind Classify(std::string_view head) {
  if (head.empty()) return ConnKind::kUndecided;
  if (head[0] == 0x16) return ConnKind::kTLS;
  size_t n = std::min(head.size(), kHTTP2Preface.size());
  // Tested before the method loop, because "PRI " would pass there as an HTTP/1 method. A head
  // shorter than the preface is compared over its own length, so "PRI * HT" stays undecided.
  if (head.substr(0, n) == kHTTP2Preface.substr(0, n)) {
    return n == kHTTP2Preface.size() ? ConnKind::kHTTP2 : ConnKind::kUndecided;
  }
  for (size_t i = 0; i < head.size() && i <= kMaxMethod; i++) {
    char c = head[i];
    if (c == ' ') return i > 0 ? ConnKind::kHTTP1 : ConnKind::kOther;
    if (c < 'A' || c > 'Z') return ConnKind::kOther;
  }
  // Only capital letters so far: 20 of them may still be followed by a space, a 21st rules a
  // method out.
  return head.size() > kMaxMethod ? ConnKind::kOther : ConnKind::kUndecided;
}

std::optional<std::vector<std::string>> OfferedProtocols(std::string_view head) {
  if (head.size() < kRecordHeader) return std::nullopt;
  // The record length is big-endian in bytes 3 and 4: 0x02 0x00 is 512, so 517 bytes are needed
  // with the header.
  size_t len = static_cast<unsigned char>(head[3]) << 8 | static_cast<unsigned char>(head[4]);
  if (head.size() < kRecordHeader + len) return std::nullopt;
  std::vector<std::string> out;
  Reader r{head.substr(kRecordHeader, len)};
  if (r.U8() != 1) return out;  // not a ClientHello
  r.U24();                      // handshake length; a hello split over records is read as far as it goes
  r.Take(2 + 32);               // version, random
  r.Take(r.U8());               // session id
  r.Take(r.U16());              // cipher suites
  r.Take(r.U8());               // compression methods
  size_t ext_len = r.U16();
  if (!r.ok) return out;
  // In a hello split over records the announced length can exceed what this record holds; the min
  // keeps the extensions that are here instead of failing the whole Take.
  Reader ext{r.Take(std::min(ext_len, r.s.size() - r.p))};
  while (ext.ok && ext.p < ext.s.size()) {
    unsigned type = ext.U16();
    Reader body{ext.Take(ext.U16())};
    if (!ext.ok || type != 16) continue;  // 16: application-layer protocol negotiation
    Reader list{body.Take(body.U16())};
    while (list.ok && list.p < list.s.size()) {
      auto name = list.Take(list.U8());
      if (list.ok) out.emplace_back(name);
    }
    break;
  }
  return out;
}

FirstRequest ClassifyFirstRequest(std::string_view head) {
  if (head.size() < kHTTP2Preface.size() || head.substr(0, kHTTP2Preface.size()) != kHTTP2Preface) {
    return FirstRequest::kUnknown;
  }
  size_t p = kHTTP2Preface.size();
  for (;;) {
    // A frame header is 9 bytes: 24-bit length, type, flags, stream id. After the 24-byte preface
    // an empty SETTINGS frame moves p from 24 to 33.
    if (head.size() < p + 9) return FirstRequest::kUndecided;
    const auto* h = reinterpret_cast<const unsigned char*>(head.data() + p);
    const size_t len = size_t{h[0]} << 16 | size_t{h[1]} << 8 | h[2];
    const unsigned type = h[3], flags = h[4];
    if (head.size() < p + 9 + len) return FirstRequest::kUndecided;
    std::string_view payload = head.substr(p + 9, len);
    p += 9 + len;
    if (type != 0x1) continue;  // not HEADERS: settings, window updates, pings
    // A header block continued in further frames is not looked into.
    if (!(flags & 0x4)) return FirstRequest::kUnknown;
    if (flags & 0x8) {  // padded
      // The first byte counts the padding at the end, and with itself must fit the payload, or the
      // subtraction below would wrap around. It precedes the priority fields, so padding is
      // stripped first.
      if (payload.empty() || static_cast<unsigned char>(payload[0]) + 1u > payload.size()) {
        return FirstRequest::kUnknown;
      }
      payload = payload.substr(1, payload.size() - 1 - static_cast<unsigned char>(payload[0]));
    }
    if (flags & 0x20) {  // priority
      if (payload.size() < 5) return FirstRequest::kUnknown;
      payload.remove_prefix(5);
    }
    // The connection's first header block: the decoder's table starts empty.
    nghttp2_hd_inflater* raw = nullptr;
    if (nghttp2_hd_inflate_new(&raw) != 0) return FirstRequest::kUnknown;
    std::unique_ptr<nghttp2_hd_inflater, void (*)(nghttp2_hd_inflater*)> inf(raw, nghttp2_hd_inflate_del);
    const auto* in = reinterpret_cast<const uint8_t*>(payload.data());
    size_t left = payload.size();
    for (;;) {
      nghttp2_nv nv;
      int out_flags = 0;
      // The final 1 says that no input follows, so a block cut off inside a field is an error. The
      // name and value in nv belong to the decoder and are read before it is called again.
      ssize_t used = nghttp2_hd_inflate_hd2(inf.get(), &nv, &out_flags, in, left, 1);
      if (used < 0) return FirstRequest::kUnknown;
      in += used;
      left -= static_cast<size_t>(used);
      if (out_flags & NGHTTP2_HD_INFLATE_EMIT) {
        std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
        if (name == "content-type") {
          return value.find("application/grpc") != std::string_view::npos ? FirstRequest::kGRPC
                                                                           : FirstRequest::kOther;
        }
      }
      if (out_flags & NGHTTP2_HD_INFLATE_FINAL) return FirstRequest::kOther;
      if (used == 0 && left == 0) return FirstRequest::kOther;
    }
  }
}

std::string PeekHead(int fd, std::stop_token stop, int limit_ms, bool first_request) {
  std::string buf(kRecordHeader + kMaxRecord + (first_request ? kMaxFirstRequest : 0), '\0');
  std::string_view seen;
  constexpr int kStep = 50;
  for (int waited = 0; waited < limit_ms && !stop.stop_requested();) {
    // Peeking starts at the first byte each time, so n is the total received so far, not what is
    // new.
    ssize_t n = recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) break;  // closed before deciding
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    if (n > 0) {
      seen = std::string_view(buf.data(), n);
      ConnKind k = Classify(seen);
      if (k != ConnKind::kUndecided && (k != ConnKind::kTLS || OfferedProtocols(seen).has_value()) &&
          (k != ConnKind::kHTTP2 || !first_request || ClassifyFirstRequest(seen) != FirstRequest::kUndecided)) {
        break;
      }
      // A full buffer shows nothing more on a further peek, so waiting is pointless.
      if (static_cast<size_t>(n) == buf.size()) break;
    }
    pollfd p{fd, POLLIN, 0};
    // The peeked bytes stay readable; wait for the peer to send more.
    if (n > 0) {
      // Polling the socket would return at once while peeked bytes lie unread, so this is a plain
      // 10 ms sleep. Without bytes, the poll below wakes on the first arrival, and a stop request
      // is noticed after at most 50 ms.
      poll(nullptr, 0, kStep / 5);
      waited += kStep / 5;
    } else {
      poll(&p, 1, kStep);
      waited += kStep;
    }
  }
  return std::string(seen);
}

}  // namespace unicorv::hoard::embed
