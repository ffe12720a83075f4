/*
 * Turns SPDY wire bytes into Frame values and back. ReadFrame pulls an 8-byte head, checks the
 * length it states, pulls the payload and, unless it is data on a nonzero stream, hands both to
 * ParseFrame, which sends header blocks through InflateHeaders and ParseHeaderBlock.
 * FrameWriter::Encode goes the other way through SerializeHeaderBlock and DeflateHeaders. A reader
 * or writer keeps one zlib stream alive across its header blocks, so blocks must be inflated in
 * the order they were deflated, with none left out. Both directions start from the bytes of
 * HeaderDictionary.
 */
#include "machinery/util/httpstream/spdy/frame.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace unicorv::machinery::util::httpstream::spdy {
namespace {

constexpr uint16_t kVersion = 3;
constexpr size_t kHeadBytes = 8;

// Big-endian read; the caller makes sure that b holds at + 4 bytes. The cast to uint8_t comes
// first because a signed char such as 0x80 would widen with its upper bits set and spoil the other
// three bytes.
uint32_t Get32(std::string_view b, size_t at) {
  return (uint32_t{static_cast<uint8_t>(b[at])} << 24) | (uint32_t{static_cast<uint8_t>(b[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(b[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(b[at + 3])};
}

// Appends the most significant byte first whatever the host's byte order: 5000 becomes 00 00 13
// 88.
void Put32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

base::Status Malformed(std::string_view what) { return base::InvalidArgument("spdy: malformed frame: " + std::string(what)); }

// Puts a 4-byte length before each word, the form SerializeHeaderBlock gives names and values, so
// the compressor can match length and text as one run: "post" is stored as 00 00 00 04 and then
// the letters. The tail after the loop has no lengths. Order and spelling are part of the
// protocol: zlib compares a checksum of these bytes, so one changed character makes header blocks
// unreadable to the peer.
std::string BuildDictionary() {
  static constexpr const char* kWords[] = {
      "options", "head", "post", "put", "delete", "trace", "accept", "accept-charset", "accept-encoding",
      "accept-language", "accept-ranges", "age", "allow", "authorization", "cache-control", "connection",
      "content-base", "content-encoding", "content-language", "content-length", "content-location",
      "content-md5", "content-range", "content-type", "date", "etag", "expect", "expires", "from", "host",
      "if-match", "if-modified-since", "if-none-match", "if-range", "if-unmodified-since", "last-modified",
      "location", "max-forwards", "pragma", "proxy-authenticate", "proxy-authorization", "range", "referer",
      "retry-after", "server", "te", "trailer", "transfer-encoding", "upgrade", "user-agent", "vary", "via",
      "warning", "www-authenticate", "method", "get", "status", "200 OK", "version", "HTTP/1.1", "url",
      "public", "set-cookie", "keep-alive", "origin"};
  std::string d;
  for (const char* w : kWords) {
    Put32(d, static_cast<uint32_t>(std::char_traits<char>::length(w)));
    d += w;
  }
  d +=
      "100101201202205206300302303304305306307402405406407408409410411412413414415416417502504505"
      "203 Non-Authoritative Information204 No Content301 Moved Permanently400 Bad Request401 Unauthorized"
      "403 Forbidden404 Not Found500 Internal Server Error501 Not Implemented503 Service Unavailable"
      "Jan Feb Mar Apr May Jun Jul Aug Sept Oct Nov Dec 00:00:00 Mon, Tue, Wed, Thu, Fri, Sat, Sun, GMT"
      "chunked,text/html,image/png,image/jpg,image/gif,application/xml,application/xhtml+xml,text/plain,"
      "text/javascript,publicprivatemax-age=gzip,deflate,sdchcharset=utf-8charset=iso-8859-1,utf-,*,enq=0.";
  return d;
}

// Inflates `in` on `zs` into at most `limit` bytes.
base::Result<std::string> Inflate(z_stream& zs, std::string_view in, size_t limit) {
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[4096];
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    int rc = inflate(&zs, Z_SYNC_FLUSH);
    // A stream deflated against a preset dictionary stops here before giving any output. zlib
    // takes the dictionary only if its checksum matches the one in the stream, and inflate must
    // then be called again to get data. Later blocks on the same z_stream carry no new zlib
    // header, so they do not ask again.
    if (rc == Z_NEED_DICT) {
      std::string_view dict = HeaderDictionary();
      if (inflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size())) != Z_OK) {
        return base::InvalidArgument("spdy: header block wants an unknown dictionary");
      }
      rc = inflate(&zs, Z_SYNC_FLUSH);
    }
    size_t got = sizeof(buf) - zs.avail_out;
    // Tested before the append, so out stays within the limit and at most one 4096-byte piece is
    // inflated in excess. With a limit of 4096, a first full piece passes and a single further
    // byte fails.
    if (out.size() + got > limit) {
      return base::ResourceExhausted("spdy: header block inflates past " + std::to_string(limit) + " bytes");
    }
    out.append(buf, got);
    // Reached when the output ended exactly at the end of buf: the previous pass could not tell
    // whether more was pending, and this one made no progress. It has to come before the check for
    // rc != Z_OK, which would report this normal end as corrupt input.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // all input consumed
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) return base::InvalidArgument("spdy: bad compressed header block");
    // Room left in buf with no input left means zlib has handed over all it had. A sync-flushed
    // block ends this way, as it carries no end-of-stream mark.
    if (zs.avail_in == 0 && zs.avail_out != 0) break;
  }
  return out;
}

}  // namespace

// Built once, on first use, under the language's guarantee for function statics. The string is not
// deleted, so the returned view stays valid until the process ends.
std::string_view HeaderDictionary() {
  static const std::string* d = new std::string(BuildDictionary());
  return *d;
}

// Writes names as given, without lower-casing or looking for repeats; ParseHeaderBlock does both.
// The single pair "a" with an empty value takes 13 bytes: count 1, length 1, the letter, length 0.
// An empty block is four zero bytes.
std::string SerializeHeaderBlock(const HeaderBlock& h) {
  std::string out;
  Put32(out, static_cast<uint32_t>(h.size()));
  for (const auto& [name, value] : h) {
    Put32(out, static_cast<uint32_t>(name.size()));
    out += name;
    Put32(out, static_cast<uint32_t>(value.size()));
    out += value;
  }
  return out;
}

base::Result<HeaderBlock> ParseHeaderBlock(std::string_view raw) {
  if (raw.size() < 4) return Malformed("short header block");
  uint32_t count = Get32(raw, 0);
  // Each pair takes at least 8 bytes: a count the block cannot hold is refused
  // before anything is reserved for it.
  if (count > (raw.size() - 4) / 8) return Malformed("header count past the block");
  HeaderBlock h;
  h.reserve(count);
  std::set<std::string, std::less<>> seen;
  size_t at = 4;
  // Reads one length-prefixed string and moves at past it. Since at never passes raw.size(), the
  // subtractions cannot wrap, and comparing n with what is left avoids the overflow that at + n
  // could have with a huge n.
  auto take = [&](std::string& s) -> bool {
    if (raw.size() - at < 4) return false;
    uint32_t n = Get32(raw, at);
    at += 4;
    if (raw.size() - at < n) return false;
    s.assign(raw.substr(at, n));
    at += n;
    return true;
  };
  for (uint32_t i = 0; i < count; ++i) {
    std::string name, value;
    if (!take(name) || !take(value)) return Malformed("header length past the block");
    if (name.empty()) return Malformed("empty header name");
    // Lower-casing precedes the repeat check so that "a" and "A" count as one name. The lambda
    // takes unsigned char because std::tolower is undefined for negative values.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!seen.insert(name).second) return Malformed("repeated header name");
    h.emplace_back(std::move(name), std::move(value));
  }
  return h;
}

base::Result<std::string> InflateOnce(std::string_view compressed, size_t limit) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return base::Internal("spdy: inflateInit failed");
  // The result is held in a variable, not returned at once, so that inflateEnd runs on failure as
  // well as success.
  auto out = Inflate(zs, compressed, limit);
  inflateEnd(&zs);
  return out;
}

// A constructor cannot return a status, so a failed init is kept in zs_ok_ and reported by
// InflateHeaders. Frames without a header block can still be read.
FrameReader::FrameReader(Limits limits) : limits_(limits) { zs_ok_ = inflateInit(&zs_) == Z_OK; }
FrameReader::~FrameReader() {
  if (zs_ok_) inflateEnd(&zs_);
}

// Advances zs_, whose window later blocks refer back to. Each compressed block must therefore pass
// through here exactly once and in wire order, even if the caller has no use for its headers.
base::Result<HeaderBlock> FrameReader::InflateHeaders(std::string_view compressed) {
  if (!zs_ok_) return base::Internal("spdy: inflateInit failed");
  UNICORV_ASSIGN_OR_RETURN(std::string raw, Inflate(zs_, compressed, limits_.max_header_block_bytes));
  return ParseHeaderBlock(raw);
}

// Blocks on src until a whole frame is in or an error occurs. The head is checked against the
// limit before the payload buffer is sized, so a peer cannot cause a large allocation with eight
// bytes.
base::Result<Frame> FrameReader::ReadFrame(const ByteSource& src) {
  // Straight into the buffer: a data frame's payload is copied only when
  // the stream's reader takes it.
  auto fill = [&](std::string& buf, size_t want, bool at_start) -> base::Status {
    size_t have = buf.size();
    buf.resize(want);
    while (have < want) {
      auto n = src(buf.data() + have, want - have);
      if (!n.ok()) return n.status();
      // Running out before the first byte of a head is the normal end of a connection and gives
      // plain "EOF"; after that, the frame was cut. Both carry the Unavailable code, so only the
      // message tells them apart.
      if (*n == 0) return at_start && have == 0 ? base::Unavailable("EOF") : base::Unavailable("spdy: unexpected EOF in a frame");
      have += *n;
    }
    return base::OkStatus();
  };
  std::string head;
  UNICORV_RETURN_IF_ERROR(fill(head, kHeadBytes, true));
  // The second head word holds flags in its top byte and the payload length in the lower 24 bits:
  // 01 00 13 88 is flags 1, length 5000.
  size_t len = Get32(head, 4) & 0xffffff;
  if (len > limits_.max_frame_bytes) {
    return base::ResourceExhausted("spdy: frame of " + std::to_string(len) + " bytes is over the limit of " +
                             std::to_string(limits_.max_frame_bytes));
  }
  std::string payload;
  // With a length of 0 this returns without calling src, so an empty frame does not wait for bytes
  // that may not come.
  UNICORV_RETURN_IF_ERROR(fill(payload, len, false));
  // A data frame takes over the payload buffer by move, where ParseFrame would copy it. Stream 0
  // is left out here so that it falls through to ParseFrame and is refused there.
  if ((Get32(head, 0) & 0x80000000u) == 0 && (Get32(head, 0) & 0x7fffffff) != 0) {
    Frame f;
    f.type = FrameType::kData;
    f.stream_id = Get32(head, 0) & 0x7fffffff;
    f.flags = static_cast<uint8_t>(head[4]);
    f.data = std::move(payload);
    return f;
  }
  return ParseFrame(head, payload);
}

// Repeats the length and limit checks of ReadFrame because it can also be called directly. Parsing
// a frame with headers changes the reader's zlib state, so the same frame cannot be parsed twice
// on one reader.
base::Result<Frame> FrameReader::ParseFrame(std::string_view head, std::string_view p) {
  if (head.size() != kHeadBytes) return Malformed("short head");
  Frame f;
  uint32_t w0 = Get32(head, 0);
  f.flags = static_cast<uint8_t>(head[4]);
  if ((Get32(head, 4) & 0xffffff) != p.size()) return Malformed("length mismatch");
  if (p.size() > limits_.max_frame_bytes) return base::ResourceExhausted("spdy: frame over the limit");
  if ((w0 & 0x80000000u) == 0) {
    f.type = FrameType::kData;
    f.stream_id = w0 & 0x7fffffff;
    if (f.stream_id == 0) return Malformed("data on stream 0");
    f.data.assign(p);
    return f;
  }
  // In a control frame the top bit is set, the next 15 bits are the version and the low 16 the
  // type: 0x80030006 is version 3, type 6.
  if (((w0 >> 16) & 0x7fff) != kVersion) return base::InvalidArgument("spdy: unsupported version " + std::to_string((w0 >> 16) & 0x7fff));
  uint16_t type = w0 & 0xffff;
  auto need = [&](size_t n) { return p.size() >= n; };
  switch (type) {
    case 1: {  // SYN_STREAM
      if (!need(10)) return Malformed("short SYN_STREAM");
      f.type = FrameType::kSynStream;
      f.stream_id = Get32(p, 0) & 0x7fffffff;
      f.associated_id = Get32(p, 4) & 0x7fffffff;
      // Priority sits in the top three bits, so 0x60 gives 3. The next byte, the slot, is skipped,
      // which is why the header block starts at 10.
      f.priority = static_cast<uint8_t>(p[8]) >> 5;
      UNICORV_ASSIGN_OR_RETURN(f.headers, InflateHeaders(p.substr(10)));
      break;
    }
    // The two share one layout, and the enum values equal the wire numbers, so the cast yields the
    // right type for either.
    case 2:    // SYN_REPLY
    case 8: {  // HEADERS
      if (!need(4)) return Malformed("short SYN_REPLY/HEADERS");
      f.type = static_cast<FrameType>(type);
      f.stream_id = Get32(p, 0) & 0x7fffffff;
      UNICORV_ASSIGN_OR_RETURN(f.headers, InflateHeaders(p.substr(4)));
      break;
    }
    case 3:  // RST_STREAM
      if (p.size() != 8) return Malformed("RST_STREAM length");
      f.type = FrameType::kRstStream;
      f.stream_id = Get32(p, 0) & 0x7fffffff;
      f.status = Get32(p, 4);
      break;
    case 4: {  // SETTINGS
      if (!need(4)) return Malformed("short SETTINGS");
      uint32_t n = Get32(p, 0);
      // The count is bounded by division first, so n * 8 cannot overflow where size_t is narrow;
      // then the size must match exactly. A count of 1 needs 12 bytes, while a count of 2 in a
      // 4-byte payload fails as 2 > 0.
      if (n > (p.size() - 4) / 8 || p.size() != 4 + size_t{n} * 8) return Malformed("SETTINGS count");
      f.type = FrameType::kSettings;
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t a = Get32(p, 4 + i * 8);
        f.settings.push_back({static_cast<uint8_t>(a >> 24), a & 0xffffff, Get32(p, 8 + i * 8)});
      }
      break;
    }
    case 6:  // PING
      if (p.size() != 4) return Malformed("PING length");
      f.type = FrameType::kPing;
      f.ping_id = Get32(p, 0);
      break;
    case 7:  // GOAWAY
      if (p.size() != 8) return Malformed("GOAWAY length");
      f.type = FrameType::kGoAway;
      f.last_good_id = Get32(p, 0) & 0x7fffffff;
      f.status = Get32(p, 4);
      break;
    case 9:  // WINDOW_UPDATE
      if (p.size() != 8) return Malformed("WINDOW_UPDATE length");
      f.type = FrameType::kWindowUpdate;
      f.stream_id = Get32(p, 0) & 0x7fffffff;
      f.delta = Get32(p, 4) & 0x7fffffff;
      // Tested after the reserved top bit is masked off, so 0x80000000 is refused as 0 too.
      if (f.delta == 0) return Malformed("WINDOW_UPDATE of 0");
      break;
    default:
      return Malformed("unknown control frame type " + std::to_string(type));
  }
  return f;
}

// The dictionary must be set before the first deflate call, since its checksum goes into the zlib
// header that opens the first block.
FrameWriter::FrameWriter() {
  zs_ok_ = deflateInit(&zs_, Z_DEFAULT_COMPRESSION) == Z_OK;
  if (zs_ok_) {
    std::string_view dict = HeaderDictionary();
    zs_ok_ = deflateSetDictionary(&zs_, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size())) == Z_OK;
  }
}
// Not guarded by zs_ok_, which is also false when init worked but setting the dictionary failed,
// and that state must still be freed. If init failed, deflateEnd just returns an error.
FrameWriter::~FrameWriter() { deflateEnd(&zs_); }

// Z_SYNC_FLUSH pushes out the whole block on a byte boundary without ending the stream, so the
// peer can decode it at once and later blocks can refer back to it. Frames must therefore be sent
// in the order they were encoded.
base::Result<std::string> FrameWriter::DeflateHeaders(const HeaderBlock& h) {
  if (!zs_ok_) return base::Internal("spdy: deflateInit failed");
  std::string raw = SerializeHeaderBlock(h);
  std::string out;
  zs_.next_in = reinterpret_cast<Bytef*>(raw.data());
  zs_.avail_in = static_cast<uInt>(raw.size());
  char buf[4096];
  do {
    zs_.next_out = reinterpret_cast<Bytef*>(buf);
    zs_.avail_out = sizeof(buf);
    // Z_BUF_ERROR is not a failure: it can follow when the last output exactly filled buf and the
    // extra pass finds nothing to do.
    if (deflate(&zs_, Z_SYNC_FLUSH) == Z_STREAM_ERROR) return base::Internal("spdy: deflate failed");
    out.append(buf, sizeof(buf) - zs_.avail_out);
  } while (zs_.avail_out == 0);
  return out;
}

// The caller keeps data within 0xffffff bytes, as a longer size would run into the flags byte.
// Stream 1 with FIN and 5000 bytes gets the head 00 00 00 01 01 00 13 88.
std::string EncodeData(uint32_t stream_id, uint8_t flags, std::string_view data) {
  std::string out;
  out.reserve(8 + data.size());
  Put32(out, stream_id & 0x7fffffff);
  Put32(out, (uint32_t{flags} << 24) | static_cast<uint32_t>(data.size()));
  out.append(data);
  return out;
}

// Data returns early through EncodeData. The other types build their payload first, because the
// head states its length and a compressed header block's size is not known beforehand.
base::Result<std::string> FrameWriter::Encode(const Frame& f) {
  if (f.type == FrameType::kData) {
    if (f.data.size() > 0xffffff) return base::InvalidArgument("spdy: frame too long to send");
    return EncodeData(f.stream_id, f.flags, f.data);
  }
  std::string p;
  uint16_t type = static_cast<uint16_t>(f.type);
  switch (f.type) {
    case FrameType::kData:
      break;  // EncodeData, above
    case FrameType::kSynStream: {
      Put32(p, f.stream_id & 0x7fffffff);
      Put32(p, f.associated_id & 0x7fffffff);
      // Masked to three bits before the shift, the inverse of the >> 5 in ParseFrame: 3 becomes
      // 0x60.
      p.push_back(static_cast<char>((f.priority & 7) << 5));
      p.push_back(0);  // slot
      UNICORV_ASSIGN_OR_RETURN(std::string hb, DeflateHeaders(f.headers));
      p += hb;
      break;
    }
    case FrameType::kSynReply:
    case FrameType::kHeaders: {
      Put32(p, f.stream_id & 0x7fffffff);
      UNICORV_ASSIGN_OR_RETURN(std::string hb, DeflateHeaders(f.headers));
      p += hb;
      break;
    }
    case FrameType::kRstStream:
      Put32(p, f.stream_id & 0x7fffffff);
      Put32(p, f.status);
      break;
    case FrameType::kSettings:
      Put32(p, static_cast<uint32_t>(f.settings.size()));
      for (const Setting& s : f.settings) {
        Put32(p, (uint32_t{s.flags} << 24) | (s.id & 0xffffff));
        Put32(p, s.value);
      }
      break;
    case FrameType::kPing:
      Put32(p, f.ping_id);
      break;
    case FrameType::kGoAway:
      Put32(p, f.last_good_id & 0x7fffffff);
      Put32(p, f.status);
      break;
    case FrameType::kWindowUpdate:
      Put32(p, f.stream_id & 0x7fffffff);
      Put32(p, f.delta & 0x7fffffff);
      break;
  }
  // The length field has 24 bits; a larger size would spill into the flags.
  if (p.size() > 0xffffff) return base::InvalidArgument("spdy: frame too long to send");
  std::string out;
  if (f.type == FrameType::kData) {
    Put32(out, f.stream_id & 0x7fffffff);
  } else {
    Put32(out, 0x80000000u | (uint32_t{kVersion} << 16) | type);
  }
  Put32(out, (uint32_t{f.flags} << 24) | static_cast<uint32_t>(p.size()));
  out += p;
  return out;
}

}  // namespace unicorv::machinery::util::httpstream::spdy
