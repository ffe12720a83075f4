/*
 * Feeds the sniffing functions input made by real encoders where it can: OpenSSL writes the
 * ClientHello into memory, and nghttp2 compresses the header blocks that Frame wraps into HTTP/2
 * frames. Tables of heads and expected verdicts then cover the undecided, decided and malformed
 * cases of each parser. Only the last test uses a socket, to show that PeekHead leaves the stream
 * untouched.
 */
#include "hoard/embed/sniff.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace unicorv::hoard::embed {
namespace {

TEST(SniffTest, Classify) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // The near misses matter most: "PRIX" leaves the preface at its fourth byte and must fall
  // through to the method check, and 21 letters are one more than a method may have.
  struct Case {
    std::string head;
    ConnKind want;
  } cases[] = {
      {"", ConnKind::kUndecided},
      {"PRI * HTTP/2", ConnKind::kUndecided},  // a preface prefix is not a request line yet
      {preface, ConnKind::kHTTP2},
      {preface + "\x00\x00", ConnKind::kHTTP2},
      {"GET / HTTP/1.1\r\n", ConnKind::kHTTP1},
      {"POST", ConnKind::kUndecided},
      {"PRIX / HTTP/1.1", ConnKind::kHTTP1},
      {std::string("\x16\x03\x01", 3), ConnKind::kTLS},
      {"get / HTTP/1.1", ConnKind::kOther},
      {" GET", ConnKind::kOther},
      {std::string(21, 'A'), ConnKind::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(Classify(c.head), c.want) << c.head;
}

// The first record a real TLS client sends with these protocols offered.
std::string ClientHello(const std::vector<std::string>& protocols) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // ALPN wants each name behind its length in one byte: "h2" and "http/1.1" become 12 bytes, 2 h2
  // 8 http/1.1.
  std::string wire;
  for (const auto& p : protocols) {
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  // With nothing offered the extension is left out altogether, which must read back as an empty
  // list.
  if (!wire.empty()) {
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()), wire.size());
  }
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // The SSL object takes ownership of both BIOs here, so SSL_free releases them too.
  SSL_set_bio(ssl, in, out);
  SSL_set_tlsext_host_name(ssl, "example.test");
  SSL_connect(ssl);  // wants to read the server's answer; the hello is written
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  // Copied out before SSL_free, since data points into the memory of the BIO.
  std::string hello(data, n);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

TEST(SniffTest, OfferedProtocolsOfARealClientHello) {
  struct Case {
    std::vector<std::string> offered;
  } cases[] = {
      {{"grpc-exp", "h2"}},
      {{"h2"}},
      {{"h2", "http/1.1"}},
      {{"http/1.1"}},
      {{}},
  };
  for (const auto& c : cases) {
    std::string hello = ClientHello(c.offered);
    ASSERT_EQ(Classify(hello), ConnKind::kTLS);
    auto got = OfferedProtocols(hello);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.offered);
    // Until the whole record is there nothing is decided.
    EXPECT_FALSE(OfferedProtocols(hello.substr(0, hello.size() - 1)).has_value());
  }
  // Garbage inside a complete record offers nothing and does not crash.
  std::string junk = std::string("\x16\x03\x01\x00\x05", 5) + "\x01\xff\xff\xff\xff";
  // The type byte 1 passes, three 0xff go as the handshake length, and the 34 bytes of version and
  // random then overrun the single byte left.
  EXPECT_EQ(OfferedProtocols(junk), std::vector<std::string>{});
}

// Writes the 9-byte header big-endian (length in 3 bytes, type, flags, stream in 4) and then the
// payload; a 4-byte payload gives 13 bytes.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(payload.size() >> 16));
  f.push_back(static_cast<char>(payload.size() >> 8));
  f.push_back(static_cast<char>(payload.size()));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>(stream >> shift));
  return f + std::string(payload);
}

// A header block as a real HPACK encoder writes it.
std::string HeaderBlock(const std::vector<std::pair<std::string, std::string>>& fields) {
  nghttp2_hd_deflater* d = nullptr;
  EXPECT_EQ(nghttp2_hd_deflate_new(&d, 4096), 0);
  std::vector<nghttp2_nv> nva;
  for (const auto& [n, v] : fields) {
    // nghttp2 declares these pointers non-const, hence the casts. They point into `fields`, which
    // must stay alive until the block is written.
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  // The bound is an upper limit; the string is cut to the length really written afterwards.
  std::string out(nghttp2_hd_deflate_bound(d, nva.data(), nva.size()), '\0');
  ssize_t n = nghttp2_hd_deflate_hd(d, reinterpret_cast<uint8_t*>(out.data()), out.size(), nva.data(), nva.size());
  nghttp2_hd_deflate_del(d);
  EXPECT_GE(n, 0);
  out.resize(n);
  return out;
}

TEST(SniffTest, FirstRequestOfAnHTTP2Connection) {
  // Two frames that are not HEADERS come first, so the classifier has to step over them. The
  // explicit length 4 keeps the zero bytes, at which a plain literal would end.
  const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + Frame(0x4, 0, 0, "") +
                              Frame(0x8, 0, 0, std::string("\x00\x0f\x00\x00", 4));
  auto request = [](std::string type) {
    std::vector<std::pair<std::string, std::string>> f = {
        {":method", "POST"}, {":scheme", "http"}, {":path", "/x"}, {":authority", "127.0.0.1"}};
    if (!type.empty()) f.emplace_back("content-type", type);
    return HeaderBlock(f);
  };
  const std::string grpc = request("application/grpc+proto");
  // Pad length 3, five priority bytes, the block, then three bytes of padding: the order in which
  // the flags 0x8 and 0x20 lay out a HEADERS payload.
  const std::string padded = std::string(1, '\x03') + std::string(5, '\0') + grpc + "pad";
  // Flag 0x4 marks a block complete in its frame, and the continued case leaves it out. The half
  // frame keeps 12 bytes, the header and 3 of the payload; the bad padding claims 255 bytes in a
  // payload of one.
  struct Case {
    std::string name, head;
    FirstRequest want;
  } cases[] = {
      {"grpc", preface + Frame(0x1, 0x4, 1, grpc), FirstRequest::kGRPC},
      {"json", preface + Frame(0x1, 0x4, 1, request("application/json")), FirstRequest::kOther},
      {"no content type", preface + Frame(0x1, 0x5, 1, request("")), FirstRequest::kOther},
      {"padded, with priority", preface + Frame(0x1, 0x4 | 0x8 | 0x20, 1, padded), FirstRequest::kGRPC},
      {"settings only", preface, FirstRequest::kUndecided},
      {"half a frame", preface + Frame(0x1, 0x4, 1, grpc).substr(0, 12), FirstRequest::kUndecided},
      {"continued block", preface + Frame(0x1, 0, 1, grpc), FirstRequest::kUnknown},
      {"bad padding", preface + Frame(0x1, 0x4 | 0x8, 1, "\xff"), FirstRequest::kUnknown},
      {"bad block", preface + Frame(0x1, 0x4, 1, "\xff\xff\xff\xff\xff"), FirstRequest::kUnknown},
      {"no preface", "GET / HTTP/1.1\r\n\r\n", FirstRequest::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyFirstRequest(c.head), c.want) << c.name;
}

TEST(SniffTest, PeekLeavesTheBytes) {
  int a[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
  ASSERT_EQ(write(a[0], "GET / HTTP/1.1\r\n", 16), 16);
  // The default stop token never asks to stop, and "GET " already decides, so the 5 s limit is not
  // used up.
  EXPECT_EQ(PeekHead(a[1], {}, 5000), "GET / HTTP/1.1\r\n");
  char buf[64];
  // All 16 bytes are still there to read after the peek.
  EXPECT_EQ(read(a[1], buf, sizeof(buf)), 16);
  for (int fd : a) close(fd);
}

}  // namespace
}  // namespace unicorv::hoard::embed
