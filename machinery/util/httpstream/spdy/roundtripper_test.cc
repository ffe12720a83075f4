// The round tripper against servers that answer by hand: refusals, early
// bytes after the 101, and CONNECT proxies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/http/test_util.h"
#include "machinery/api/errors/errors.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/serializer/codec_factory.h"
#include "machinery/util/httpstream/spdy/test_util.h"

namespace unicorv::machinery::util::httpstream::spdy {
namespace {

using ::testing::HasSubstr;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

// A loopback listener whose one connection is handed to `serve`.
class HandServer {
 public:
  explicit HandServer(std::function<void(int fd)> serve) {
    lfd_ = base::http::Listen("127.0.0.1:0").value();
    addr = base::http::LocalAddress(lfd_);
    thread_ = std::thread([this, serve = std::move(serve)] {
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) serve(fd);
    });
  }
  ~HandServer() {
    ::shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    ::close(lfd_);
  }
  std::string addr;

 private:
  int lfd_;
  std::thread thread_;
};

// Reads a request head off fd (byte by byte, so nothing after it is taken).
std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) head += c;
  return head;
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

net::ProxyFunc ProxyTo(std::optional<std::string> url) {
  return std::make_shared<const net::ProxyFn>([url](const net::Request&) -> base::Result<std::optional<net::Url>> {
    if (!url) return std::optional<net::Url>();
    return std::optional<net::Url>(net::ParseUrl(*url).value());
  });
}

// An answer head after the status line's version, then the body.
std::string Answer(const std::string& status_and_headers, const std::string& body) {
  return "HTTP/1.1 " + status_and_headers + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Upgrade {
  base::Result<net::Response> resp = base::Internal("not run");
  errors::Error err;
  std::unique_ptr<Connection> conn;
};

Upgrade UpgradeAt(const std::string& url, std::optional<std::string> proxy = std::nullopt) {
  Upgrade u;
  SpdyRoundTripper rt(nullptr, false);
  rt.proxier = ProxyTo(std::move(proxy));
  net::Request req;
  req.method = "POST";
  req.url = net::ParseUrl(url).value();
  u.resp = rt.RoundTrip(req);
  if (u.resp.ok()) u.err = rt.NewConnection(*u.resp, &u.conn);
  return u;
}

// A Status as another server's codecs would write it in `media_type`.
std::string StatusIn(const std::string& media_type) {
  runtime::Scheme scheme;
  scheme.AddUnversionedTypes<metav1::Status>(runtime::GroupVersion("", "v1"));
  runtime::serializer::CodecFactory factory(&scheme);
  metav1::Status st;
  st.TypeMeta = {.Kind = "Status", .APIVersion = "v1"};
  st.Status_ = metav1::kStatusFailure;
  st.Message = "no exec";
  st.Reason = "Forbidden";
  st.Code = 403;
  for (const auto& info : factory.SupportedMediaTypes()) {
    if (info.MediaType != media_type) continue;
    std::string out;
    EXPECT_TRUE(info.Serializer->Encode(*runtime::MakeObject(st), &out).ok());
    return out;
  }
  ADD_FAILURE() << "no serializer for " << media_type;
  return "";
}

TEST(SpdyRoundTripperTest, RefusalsBecomeErrors) {
  struct Case {
    const char* name;
    std::string answer;
    std::string want;
    bool status_error;
  } cases[] = {
      // A 101 has no body: what follows its head belongs to the other protocol.
      {"websocket 101", Answer("101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket", "nope"),
       "unable to upgrade connection: ", false},
      {"plain text trimmed", Answer("400 Bad Request", "  \n bad thing \n"),
       "unable to upgrade connection: bad thing", false},
      // A blank body is no Status.
      {"blank body", Answer("400 Bad Request", " \r\n"), "unable to upgrade connection: ", false},
      {"empty body", Answer("403 Forbidden", ""), "unable to upgrade connection: ", false},
      {"status body",
       Answer("403 Forbidden\r\nContent-Type: application/json",
              R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"no exec","reason":"Forbidden"})"),
       "no exec", true},
      {"yaml status body", Answer("403 Forbidden\r\nContent-Type: application/yaml", StatusIn("application/yaml")),
       "no exec", true},
      {"protobuf status body",
       Answer("403 Forbidden\r\nContent-Type: application/vnd.corvane.protobuf",
              StatusIn("application/vnd.corvane.protobuf")),
       "no exec", true},
      // The decoder reads a document without a kind as the Status it decodes into.
      {"status body without its kind", Answer("403 Forbidden", R"({"message":"no exec","reason":"Forbidden"})"),
       "no exec", true},
      {"another kind stays text", Answer("403 Forbidden", R"({"kind":"Pod","apiVersion":"v1"})"),
       R"(unable to upgrade connection: {"kind":"Pod","apiVersion":"v1"})", false},
      // A chunked body is read as the bytes its chunks carry.
      {"chunked status body",
       "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1a;ext=1\r\n{\"kind\":\"Status\",\"message\"\r\n"
       "20\r\n:\"no exec\",\"reason\":\"Forbidden\"}\r\n0\r\nTrailer: x\r\n\r\n",
       "no exec", true},
      {"chunked text body trimmed",
       "HTTP/1.1 400 Bad Request\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n bad \r\n6\r\nthing\n\r\n0\r\n\r\n",
       "unable to upgrade connection: bad thing", false},
      {"body shorter than its length", "HTTP/1.1 400 Bad Request\r\nContent-Length: 10\r\n\r\nshort",
       "unable to upgrade connection: unable to read error from server response", false},
      {"chunked body cut short", "HTTP/1.1 400 Bad Request\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nshort",
       "unable to upgrade connection: unable to read error from server response", false},
  };
  for (const auto& c : cases) {
    HandServer srv([&](int fd) {
      ReadHead(fd);
      WriteAll(fd, c.answer);
      ::close(fd);
    });
    Upgrade u = UpgradeAt("http://" + srv.addr + "/exec");
    ASSERT_TRUE(u.resp.ok()) << c.name << ": " << u.resp.status().message();
    ASSERT_TRUE(u.err) << c.name;
    EXPECT_EQ(u.err.Text(), c.want) << c.name;
    const auto* se = api::errors::AsStatusError(u.err);
    EXPECT_EQ(se != nullptr, c.status_error) << c.name;
    if (se) {
      EXPECT_EQ(se->ErrStatus.Reason, "Forbidden");
    }
  }
}

// Answers that carry no body are refused at once, though their sender keeps
// the connection open: nothing is waited for.
TEST(SpdyRoundTripperTest, RefusalsWithoutABodyAreNotWaitedFor) {
  for (const char* head : {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
                           "HTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.1 304 Not Modified\r\n\r\n"}) {
    HandServer srv([&](int fd) {
      ReadHead(fd);
      WriteAll(fd, head);
      // Held open until the client lets go.
      char c;
      while (::read(fd, &c, 1) == 1) {
      }
      ::close(fd);
    });
    Upgrade u = UpgradeAt("http://" + srv.addr + "/exec");
    ASSERT_TRUE(u.resp.ok()) << head << u.resp.status().message();
    ASSERT_TRUE(u.err) << head;
    EXPECT_EQ(u.err.Text(), "unable to upgrade connection: ") << head;
  }
}

TEST(SpdyRoundTripperTest, BytesAfterThe101ReachTheClientConnection) {
  std::string request;
  base::Notification replied;
  Frame reply_seen;
  HandServer srv([&](int fd) {
    request = ReadHead(fd);
    // Lower-case upgrade values, and a stream opened in the same write.
    FrameWriter w;
    Frame syn;
    syn.type = FrameType::kSynStream;
    syn.stream_id = 2;
    syn.headers = {{"streamtype", "error"}};
    WriteAll(fd, "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: spdy/3.1\r\n\r\n" +
                     w.Encode(syn).value());
    FrameReader r;
    auto f = r.ReadFrame([fd](char* buf, size_t n) -> base::Result<size_t> {
      ssize_t k = ::read(fd, buf, n);
      return k < 0 ? base::Result<size_t>(base::Unavailable("read")) : static_cast<size_t>(k);
    });
    if (f.ok()) reply_seen = *f;
    replied.Notify();
    ::close(fd);
  });
  Upgrade u = UpgradeAt("http://" + srv.addr + "/exec");
  ASSERT_TRUE(u.resp.ok()) << u.resp.status().message();
  ASSERT_FALSE(u.err) << u.err.Text();
  ASSERT_TRUE(replied.WaitFor(std::chrono::seconds(30))) << "the server's stream was never answered";
  EXPECT_EQ(reply_seen.type, FrameType::kSynReply);
  EXPECT_EQ(reply_seen.stream_id, 2u);
  EXPECT_THAT(request, HasSubstr("Connection: Upgrade\r\n"));
  EXPECT_THAT(request, HasSubstr("Upgrade: SPDY/3.1\r\n"));
  (void)u.conn->Close();
}

TEST(SpdyRoundTripperTest, ProxyRefusalFailsTheDial) {
  std::string connect;
  HandServer proxy([&](int fd) {
    connect = ReadHead(fd);
    WriteAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    ::close(fd);
  });
  Upgrade u = UpgradeAt("http://127.0.0.1:9/exec", "http://alice:s3cret@" + proxy.addr);
  ASSERT_FALSE(u.resp.ok());
  EXPECT_THAT(u.resp.status().message(), HasSubstr("proxy refused the tunnel"));
  EXPECT_THAT(u.resp.status().message(), HasSubstr("407"));
  EXPECT_THAT(connect, HasSubstr("CONNECT 127.0.0.1:9 HTTP/1.1\r\n"));
  EXPECT_THAT(connect, HasSubstr("Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"));
}

// A peer that never ends its answer head must not hold the client reading
// forever, neither the target's answer nor the proxy's.
TEST(SpdyRoundTripperTest, AnswerHeadsAreBounded) {
  const std::string pad = "X-Pad: " + std::string(40000, 'a') + "\r\n";
  struct Case {
    const char* name;
    bool via_proxy;
    std::string answer;
    std::string want;
  } cases[] = {
      {"upgrade answer past the bound", false,
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: SPDY/3.1\r\n" + pad + "\r\n",
       "spdy: answer head too long"},
      {"proxy answer past the bound", true, "HTTP/1.1 200 Connection established\r\n" + pad + "\r\n",
       "spdy: answer head too long"},
      {"closed inside the head", false, "HTTP/1.1 101 Switching",
       "spdy: connection closed before the answer head"},
  };
  for (const auto& c : cases) {
    HandServer srv([&](int fd) {
      ReadHead(fd);
      WriteAll(fd, c.answer);
      ::close(fd);
    });
    Upgrade u = c.via_proxy ? UpgradeAt("http://127.0.0.1:9/exec", "http://" + srv.addr)
                            : UpgradeAt("http://" + srv.addr + "/exec");
    if (u.resp.ok()) {
      ADD_FAILURE() << c.name << ": the answer was taken";
      continue;
    }
    EXPECT_THAT(u.resp.status().message(), HasSubstr(c.want)) << c.name;
  }
}

TEST(SpdyRoundTripperTest, ThroughAnAcceptingProxy) {
  // The proxy accepts and then answers the upgrade itself, as if it were the
  // target behind the tunnel.
  std::string connect, upgrade;
  HandServer proxy([&](int fd) {
    connect = ReadHead(fd);
    WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    upgrade = ReadHead(fd);
    WriteAll(fd, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: SPDY/3.1\r\n\r\n");
    char buf[256];
    while (::read(fd, buf, sizeof(buf)) > 0) {
    }
    ::close(fd);
  });
  Upgrade u = UpgradeAt("http://127.0.0.1:9/exec?command=ls", "http://bob@" + proxy.addr);
  ASSERT_TRUE(u.resp.ok()) << u.resp.status().message();
  ASSERT_FALSE(u.err) << u.err.Text();
  EXPECT_THAT(connect, HasSubstr("Proxy-Authorization: Basic Ym9i\r\n"));
  EXPECT_THAT(upgrade, HasSubstr("POST /exec?command=ls HTTP/1.1\r\n"));
  (void)u.conn->Close();
}

// An https target behind the proxy: CONNECT, then the target's TLS session
// inside the tunnel, verified against the target's authority, and the
// upgrade inside that.
TEST(SpdyRoundTripperTest, AnHTTPSUpgradeThroughAProxy) {
  base::http::testing::TestPki pki;
  base::http::ServerOptions so;
  so.tls = pki.ServerFiles(/*client_auth=*/false);
  std::string upgrade_target;
  auto target = base::http::Server::New(
      [&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
        upgrade_target = std::string(r.msg.target());
        auto conn = w.Hijack();
        if (!conn.ok()) return;
        (void)(*conn)->Write("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: SPDY/3.1\r\n\r\n");
        char buf[256];
        for (;;) {
          auto n = (*conn)->Read(buf, sizeof(buf));
          if (!n.ok() || *n == 0) break;
        }
      },
      so);
  ASSERT_TRUE(target.ok()) << target.status().ToString();
  std::string connect;
  HandServer proxy([&](int fd) {
    connect = ReadHead(fd);
    WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    (*target)->ServeConn(fd);  // the tunnel ends at the target's TLS server
  });
  auto tls = std::make_shared<net::TlsClientConfig>();
  tls->ca_pem = base::ReadFile(pki.ca.cert_file).value();
  SpdyRoundTripper rt(tls, false);
  rt.proxier = ProxyTo("http://carol:pw@" + proxy.addr);
  net::Request req;
  req.method = "POST";
  req.url = net::ParseUrl("https://127.0.0.1:9/exec?command=ls").value();
  auto resp = rt.RoundTrip(req);
  ASSERT_TRUE(resp.ok()) << resp.status().message();
  std::unique_ptr<Connection> conn;
  errors::Error err = rt.NewConnection(*resp, &conn);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_THAT(connect, HasSubstr("CONNECT 127.0.0.1:9 HTTP/1.1\r\n"));
  EXPECT_THAT(connect, HasSubstr("Proxy-Authorization: Basic Y2Fyb2w6cHc=\r\n"));
  EXPECT_EQ(upgrade_target, "/exec?command=ls");
  (void)conn->Close();

  // A target whose certificate the client's authority did not sign is refused.
  tls->ca_pem = base::ReadFile(pki.other_ca.cert_file).value();
  HandServer refusing([&](int fd) {
    ReadHead(fd);
    WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    (*target)->ServeConn(fd);
  });
  rt.proxier = ProxyTo("http://" + refusing.addr);
  EXPECT_FALSE(rt.RoundTrip(req).ok());
}

TEST(SpdyRoundTripperTest, ProxyAuthorization) {
  EXPECT_EQ(ProxyAuth(nullptr), "");
  net::Url u = net::ParseUrl("http://proxy:3128").value();
  EXPECT_EQ(ProxyAuth(&u), "");
  // The credentials themselves: escapes undone, a stray "%" kept.
  struct Case {
    const char* url;
    const char* want;
  };
  for (const Case& c : {
           Case{"http://user:pw@proxy:3128", "Basic dXNlcjpwdw=="},           // user:pw
           Case{"http://user@proxy:3128", "Basic dXNlcg=="},                   // user
           Case{"http://user:pa%20ss@proxy:3128", "Basic dXNlcjpwYSBzcw=="},   // user:pa ss
           Case{"http://us%3Aer:p%40ss@proxy:3128", "Basic dXM6ZXI6cEBzcw=="}, // us:er:p@ss
           Case{"http://user:5%zz@proxy:3128", "Basic dXNlcjo1JXp6"},          // user:5%zz
       }) {
    u = net::ParseUrl(c.url).value();
    EXPECT_EQ(ProxyAuth(&u), c.want) << c.url;
  }
}

}  // namespace
}  // namespace unicorv::machinery::util::httpstream::spdy
