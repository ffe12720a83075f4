// The HTTP/2 transport against a loopback HTTPS server of the test's own
// that speaks HTTP/2 (and, for clients that do not offer "h2", a one-answer
// HTTP/1.1).
#include "base/mutex.h"
#include "client/rest/http2_transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "base/file.h"
#include "base/http/conn.h"
#include "base/http/stall_testing.h"
#include "base/http/test_util.h"
#include "client/rest/config.h"
#include "client/rest/request.h"
#include "client/rest/http2_conn.h"
#include "client/rest/transport.h"
#include "machinery/apis/meta/v1/register.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/runtime/serializer/codec_factory.h"
#include "machinery/watch/watch.h"

namespace unicorv::client::rest {
namespace {

using base::http::testing::TestPki;

// Paths: "/fixed" answers "fixed:<method>:<request body>"; "/stream" sends
// "one\n", then "two\n" once Release() is called; "/slow" sends its header
// and never a body; "/big" answers 3 MiB, beyond every flow-control window;
// "/goaway" answers "bye" and then sends GOAWAY; "/refuse" sends GOAWAY
// before the stream, so it is never processed. "/watch-flood" sends watch
// events ("e0", "e1", ...) for as long as flow control lets it;
// "/watch-bad" sends one and then a malformed frame.
class H2Server {
 public:
  // Everything the accept thread reads (ctx_, lfd_, the ALPN callback) is in place before accept_
  // starts, since no lock guards those fields. Port 0 lets the kernel pick a free port, so addr
  // has to be read back from the listening socket.
  H2Server() {
    auto ctx = base::http::internal::ServerTlsContext(pki.ServerFiles(false));
    EXPECT_TRUE(ctx.ok()) << ctx.status().ToString();
    ctx_ = std::move(ctx).value();
    SSL_CTX_set_alpn_select_cb(ctx_->native_handle(), SelectALPN, nullptr);
    lfd_ = *base::http::Listen("127.0.0.1:0");
    addr = base::http::LocalAddress(lfd_);
    accept_ = std::thread([this] { Accept(); });
  }
  // The order matters: shutdown makes the blocked accept4 fail, which ends Accept(), and lfd_ is
  // closed only after the join, so its number cannot be reused while that thread might still
  // accept on it. After the join nothing adds to conns_ any more, so the swap takes every
  // connection.
  ~H2Server() {
    ::shutdown(lfd_, SHUT_RDWR);
    accept_.join();
    ::close(lfd_);
    std::vector<std::unique_ptr<Conn>> conns;
    {
      base::MutexLock l(mu_);
      conns.swap(conns_);
    }
    conns.clear();  // a connection's thread takes mu_ itself
  }

  std::string URL(const std::string& path) const { return "https://" + addr + path; }
  // The CA is passed as PEM contents, so a client made from these options verifies the test
  // server's certificate in full.
  HTTPClientOptions Options() const {
    base::http::TlsFiles f;
    f.trusted_ca_pem = *base::ReadFile(pki.ca.cert_file);
    return {.tls = f};
  }
  int H2Conns() {
    base::MutexLock l(mu_);
    return h2_conns_;
  }
  int H1Conns() {
    base::MutexLock l(mu_);
    return h1_conns_;
  }
  // The flag is set before any stream is resumed. A "/stream" whose Read() runs later sees it and
  // sends; one that was deferred earlier is resumed by ResumeAll(). The calls are made without mu_
  // because ResumeAll() takes the connection's own mu. The bare pointers stay valid, as conns_
  // gives up its elements only in the destructor.
  void Release() {
    std::vector<Conn*> conns;
    {
      base::MutexLock l(mu_);
      released_ = true;
      for (auto& c : conns_) conns.push_back(c.get());
    }
    for (Conn* c : conns) c->ResumeAll();
  }
  // The bytes sent on "/watch-flood" streams, and whether every one of them
  // waits for the client to open its window.
  std::pair<size_t, bool> Flood() {
    std::vector<Conn*> conns;
    {
      base::MutexLock l(mu_);
      for (auto& c : conns_) conns.push_back(c.get());
    }
    size_t sent = 0;
    bool stalled = true;
    // Each connection adds to `sent` and can only turn `stalled` false. With no flood stream open
    // yet the result is {0, true}, so a caller must also check that bytes were sent.
    for (Conn* c : conns) c->Flood(sent, stalled);
    return {sent, stalled};
  }
  // Waits until `n` streams were reset by the client.
  void WaitCancelled(int n) {
    base::MutexLock l(mu_);
    cv_.Wait(l, [&] { return cancelled_ >= n; });
  }

  TestPki pki;
  std::string addr;

 private:
  struct Req {
    std::string path, method, body;
    // On "/watch-" paths this is the number of the next event instead, and -1 once the malformed
    // frame is queued.
    int stage = 0;  // "/stream": chunks sent
    // For most paths the whole answer, kept until the stream closes; for "/watch-" paths only the
    // generated bytes that are not sent yet.
    std::string out;
    size_t off = 0;
  };

  // The server's end of one HTTP/2 connection. For each stream OnBegin makes a Req, OnHeader and
  // OnData fill it, and OnFrame calls Answer() when the request is complete. Answer() submits the
  // response, Read() then supplies its body as flow control allows, and OnClose frees the Req.
  class Conn final : public h2::Conn {
   public:
    Conn(int fd, SSL* ssl, H2Server* srv) : h2::Conn(fd, ssl), srv_(srv) {
      nghttp2_session_callbacks* cbs;
      nghttp2_session_callbacks_new(&cbs);
      nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBegin);
      nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
      nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrame);
      nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnClose);
      nghttp2_session* s;
      // "/huge-header" sends a header block past nghttp2's default limit.
      nghttp2_option* opt;
      nghttp2_option_new(&opt);
      // 8 MiB leaves ample room for the roughly 1.2 MB that the 400 large fields come to.
      nghttp2_option_set_max_send_header_block_length(opt, 8 << 20);
      nghttp2_session_server_new2(&s, cbs, this, opt);
      nghttp2_option_del(opt);
      // nghttp2 copies the callbacks and reads the options while it creates the session, so both
      // can be freed here.
      nghttp2_session_callbacks_del(cbs);
      // The limit has to stay above what the tests open at once on one connection: 100 parallel
      // requests in one, 201 idle watches in another.
      nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000}};
      nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, settings, 1);
      Start(s);
    }
    // Stop() has to run here and not be left to the base destructor: the callbacks use reqs_,
    // which is already destroyed by the time the base destructor runs.
    ~Conn() override { Stop(); }
    void ResumeAll() {
      {
        base::MutexLock l(mu);
        for (auto& [id, r] : reqs_) {
          // Every stream is resumed, whatever its path. nghttp2 returns an error for one that has
          // nothing deferred, which is ignored, and a "/slow" stream simply defers again. The call
          // only marks a stream as ready and writes nothing, hence the Wake() afterwards.
          if (session && !ended) nghttp2_session_resume_data(session, id);
        }
      }
      Wake();
    }

    void Flood(size_t& sent, bool& stalled) {
      base::MutexLock l(mu);
      for (auto& [id, r] : reqs_) {
        if (!r->path.starts_with("/watch-flood")) continue;
        sent += r->off;
        // This is the stream's own window, not the connection's. Above zero means the client still
        // allows more bytes, so the stream does not count as held back; neither does one whose
        // session is gone or ended.
        if (!session || ended || nghttp2_session_get_stream_remote_window_size(session, id) > 0) stalled = false;
      }
    }

   protected:
    void OnEnded(const base::Status&) override {}

   private:
    // The cast is sound because the constructor passes `this`, a Conn*, as the session's user
    // data. A pointer to the base class there would not convert back correctly in general.
    static Conn* Self(void* u) { return static_cast<Conn*>(u); }
    static int OnBegin(nghttp2_session*, const nghttp2_frame* f, void* u) {
      Self(u)->reqs_[f->hd.stream_id] = std::make_unique<Req>();
      return 0;
    }
    static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v,
                        size_t vl, uint8_t, void* u) {
      auto it = Self(u)->reqs_.find(f->hd.stream_id);
      if (it == Self(u)->reqs_.end()) return 0;
      std::string_view name(reinterpret_cast<const char*>(n), nl);
      std::string value(reinterpret_cast<const char*>(v), vl);
      // The value includes the query string. "/fixed?a=b" therefore equals none of the special
      // paths and gets the "fixed:" answer, while paths that clients open with a query must be
      // matched by prefix.
      if (name == ":path") it->second->path = value;
      if (name == ":method") it->second->method = value;
      return 0;
    }
    static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* u) {
      if (auto it = Self(u)->reqs_.find(id); it != Self(u)->reqs_.end()) it->second->body.append(reinterpret_cast<const char*>(d), len);
      return 0;
    }
    static int OnFrame(nghttp2_session* s, const nghttp2_frame* f, void* u) {
      // END_STREAM arrives on HEADERS when the request has no body and on the last DATA frame when
      // it has one. nghttp2 reports a DATA frame here after handing its chunks to OnData, so
      // Answer() sees the complete body.
      if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        Self(u)->Answer(s, f->hd.stream_id);
      }
      return 0;
    }
    static int OnClose(nghttp2_session*, int32_t id, uint32_t code, void* u) {
      Self(u)->reqs_.erase(id);
      // A stream that ended normally closes with NGHTTP2_NO_ERROR and is not counted; only a reset
      // with CANCEL is. srv_->mu_ is taken here inside the connection's mu, which fixes the order
      // of the two locks.
      if (code == NGHTTP2_CANCEL) {
        base::MutexLock l(Self(u)->srv_->mu_);
        Self(u)->srv_->cancelled_++;
        Self(u)->srv_->cv_.NotifyAll();
      }
      return 0;
    }
    // nghttp2 calls this when it can send DATA on the stream, with `len` already cut to what the
    // frame size and the windows allow. Returning NGHTTP2_ERR_DEFERRED parks the stream until
    // nghttp2_session_resume_data; setting the EOF flag ends it with the bytes returned.
    static ssize_t Read(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source* src,
                        void* u) {
      Req* r = static_cast<Req*>(src->ptr);
      // The response header has already gone out by now, so the client has its answer and waits
      // for a body until it resets the stream.
      if (r->path.starts_with("/slow")) return NGHTTP2_ERR_DEFERRED;
      if (r->path == "/stream") {
        if (r->stage == 1) {
          base::MutexLock l(Self(u)->srv_->mu_);
          if (!Self(u)->srv_->released_) return NGHTTP2_ERR_DEFERRED;
        }
        const char* part = r->stage == 0 ? "one\n" : "two\n";
        std::memcpy(buf, part, 4);
        // The first call finds stage 0, sends "one\n" and leaves 1. The second finds 1, sends
        // "two\n", sets EOF and leaves 2.
        if (r->stage++ == 1) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 4;
      }
      if (r->path.starts_with("/watch-")) {
        // Events are made as the window lets them go, cut where it ends;
        // `off` counts the bytes sent.
        while (r->out.size() < len && r->stage >= 0) {
          // "/watch-bad" runs as follows: stage 0 queues event e0 and becomes 1, then a lone "}"
          // line is queued and stage becomes -1, which stops the loop for good.
          if (r->path.starts_with("/watch-bad") && r->stage == 1) {
            r->out += "}\n";
            r->stage = -1;
            break;
          }
          r->out += R"({"type":"ADDED","object":{"kind":"Status","apiVersion":"v1","message":"e)" +
                    std::to_string(r->stage++) + "\"}}\n";
        }
        size_t n = std::min(len, r->out.size());
        std::memcpy(buf, r->out.data(), n);
        r->out.erase(0, n);
        r->off += n;
        // The end is flagged only after the malformed frame has been sent in full, even if a small
        // window cut it. "/watch-flood" never gets a negative stage, so it has no end of its own.
        if (r->stage < 0 && r->out.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
      }
      // Here `off` is the position in `out`. The 3 MiB of "/big" leave over many calls, and EOF
      // goes with the last bytes rather than in an empty frame after them.
      size_t n = std::min(len, r->out.size() - r->off);
      std::memcpy(buf, r->out.data() + r->off, n);
      r->off += n;
      if (r->off == r->out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    void Answer(nghttp2_session* s, int32_t id) {
      Req* r = reqs_.at(id).get();
      if (r->path == "/refuse") {
        // A last stream id of 0 declares that no stream was processed, so the client may safely
        // send this request again elsewhere. No response is submitted.
        nghttp2_submit_goaway(s, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
        return;
      }
      if (r->path == "/goaway") {
        r->out = "bye";
      } else if (r->path.starts_with("/watch-")) {
        r->out.clear();
      } else if (r->path == "/big") {
        r->out = std::string(3 << 20, 'y');
      } else {
        r->out = "fixed:" + r->method + ":" + r->body;
      }
      // nghttp2_nv holds bare pointers to names and values, so the strings behind them have to
      // outlive the entries; static strings do.
      static const std::string kStatus = ":status", k200 = "200", kType = "content-type", kText = "text/plain";
      std::vector<nghttp2_nv> nva = {h2::NV(kStatus, k200), h2::NV(kType, kText)};
      // 400 copies of one 3,000-byte field: each copy after the first is a
      // byte or two of HPACK, the whole 1.2 MB once decoded.
      static const std::string kBigName = "x-big", kBigValue(3000, 'h');
      // 400 values of 3,000 bytes make 1,200,000 bytes, just past 1 MiB (1,048,576).
      if (r->path == "/huge-header") nva.insert(nva.end(), 400, h2::NV(kBigName, kBigValue));
      nghttp2_data_provider prd{};
      // The Req sits behind a unique_ptr, so its address holds while reqs_ gains and loses other
      // streams. It stays valid for Read() until OnClose erases it.
      prd.source.ptr = r;
      prd.read_callback = Read;
      nghttp2_submit_response(s, id, nva.data(), nva.size(), &prd);
      if (r->path == "/goaway") {
        // The last processed id covers this stream and the ones opened before it, so "bye" and a
        // "/stream" still in progress are completed; only new streams are turned away.
        nghttp2_submit_goaway(s, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(s), NGHTTP2_NO_ERROR,
                              nullptr, 0);
      }
    }

    H2Server* srv_;
    std::map<int32_t, std::unique_ptr<Req>> reqs_;  // under mu
  };

  // The client's list is a run of names, each preceded by its length byte: for "h2" then
  // "http/1.1" the loop looks at index 0 and then at 0 + 1 + 2 = 3. On a match `out` points into
  // the client's list. With NOACK the handshake goes on without a chosen protocol, which Accept()
  // sees as n == 0.
  static int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void*) {
    for (unsigned int i = 0; i < inlen; i += 1 + in[i]) {
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) == "h2") {
        *out = in + i + 1;
        *outlen = in[i];
        return SSL_TLSEXT_ERR_OK;
      }
    }
    return SSL_TLSEXT_ERR_NOACK;
  }

  // Handshakes and HTTP/1.1 answers are handled here one after the other. An HTTP/2 connection is
  // handed over to a Conn with its socket and SSL, which is why that path frees neither. A failed
  // handshake drops only its own connection, whereas a failed accept ends the loop.
  void Accept() {
    for (;;) {
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx_->native_handle());
      h2::SetSocket(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ::close(fd);
        continue;
      }
      const unsigned char* p = nullptr;
      unsigned int n = 0;
      SSL_get0_alpn_selected(ssl, &p, &n);
      if (n == 0) {
        ServeHTTP1(ssl);
        SSL_free(ssl);
        ::close(fd);
        continue;
      }
      {
        // Counted before the connection's thread can answer on it: a
        // client that has its answer sees the connection counted.
        base::MutexLock l(mu_);
        h2_conns_++;
      }
      // Constructed before mu_ is taken, which keeps to the lock order given at mu_.
      auto conn = std::make_unique<Conn>(fd, ssl, this);
      base::MutexLock l(mu_);
      conns_.push_back(std::move(conn));
    }
  }

  // One request head, one answer, then the connection is closed.
  void ServeHTTP1(SSL* ssl) {
    std::string in;
    char buf[4096];
    // Reads up to the blank line that ends the head; a request body is not looked at. A client
    // that leaves earlier gets no answer.
    while (in.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, n);
    }
    std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nh1";
    SSL_write(ssl, out.data(), static_cast<int>(out.size()));
    SSL_shutdown(ssl);
    base::MutexLock l(mu_);
    h1_conns_++;
  }

  std::unique_ptr<base::http::internal::ssl::context> ctx_;
  int lfd_ = -1;
  std::thread accept_;
  // Taken by a connection's thread inside that connection's mu: never held
  // while taking a connection's mu.
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::unique_ptr<Conn>> conns_;
  int h2_conns_ = 0, h1_conns_ = 0, cancelled_ = 0;
  bool released_ = false;
};

// A status other than 200 becomes an error, so a test that compares value_or("?") with the
// expected body checks both at once. The body is read to its end before this returns.
base::Result<std::string> Fetch(HTTPClient& c, const std::string& url, std::string method = "GET",
                                std::shared_ptr<const std::string> body = nullptr) {
  HTTPRequest req{.method = std::move(method), .url = url, .body = std::move(body)};
  UNICORV_ASSIGN_OR_RETURN(HTTPResponse res, c.Do(req));
  if (res.status != 200) return base::Internal("status " + std::to_string(res.status));
  return ReadAll(*res.body);
}

TEST(HTTP2, FixedBodiesAndRequestBodiesOverOneConnection) {
  H2Server srv;
  auto c = NewTLSTransport(srv.Options());
  EXPECT_EQ(Fetch(*c, srv.URL("/fixed")).value_or("?"), "fixed:GET:");
  auto big = std::make_shared<const std::string>(3 << 20, 'x');  // beyond every flow-control window
  EXPECT_EQ(Fetch(*c, srv.URL("/fixed?a=b"), "PUT", big).value_or("?"), "fixed:PUT:" + *big);
  // Three answers of 3 MiB on one connection pass only if the client keeps reopening the
  // connection's window as well as each stream's.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Fetch(*c, srv.URL("/big")).value_or("?"), std::string(3 << 20, 'y'));
  EXPECT_EQ(srv.H2Conns(), 1);
  EXPECT_EQ(srv.H1Conns(), 0);
}

TEST(HTTP2, HundredConcurrentRequestsShareOneConnection) {
  H2Server srv;
  auto c = NewTLSTransport(srv.Options());
  constexpr int kN = 100;
  // Sized before the threads start, so each one writes its own element without a lock. The
  // distinct bodies would reveal an answer delivered to the wrong stream.
  std::vector<std::string> got(kN);
  std::vector<std::thread> ts;
  for (int i = 0; i < kN; ++i) {
    ts.emplace_back([&, i] {
      auto body = std::make_shared<const std::string>("n" + std::to_string(i));
      got[i] = Fetch(*c, srv.URL("/fixed"), "POST", body).value_or("failed");
    });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < kN; ++i) EXPECT_EQ(got[i], "fixed:POST:n" + std::to_string(i));
  // The threads start with no connection open, so this also checks that simultaneous first
  // requests share a single dial.
  EXPECT_EQ(srv.H2Conns(), 1);
}

TEST(HTTP2, StreamedBodyArrivesPieceByPiece) {
  H2Server srv;
  auto c = NewTLSTransport(srv.Options());
  auto res = c->Do(HTTPRequest{.method = "GET", .url = srv.URL("/stream")});
  ASSERT_TRUE(res.ok()) << res.status().ToString();
  char buf[64];
  // The first piece comes while the server still holds back the second.
  auto first = res->body->Read(buf);
  ASSERT_TRUE(first.status.ok()) << first.status.ToString();
  EXPECT_EQ(std::string(buf, first.n), "one\n");
  srv.Release();
  // Only the second piece is left, since the read above already consumed "one\n".
  EXPECT_EQ(ReadAll(*res->body).value_or("?"), "two\n");
}

TEST(HTTP2, CancellationResetsTheStreamAndLeavesTheConnection) {
  H2Server srv;
  auto c = NewTLSTransport(srv.Options());
  std::stop_source stop;
  // Do() returns once the header is there, so the stop below acts on the body and not on the
  // request. Whether it comes before or during the Read, the result must be kCancelled.
  auto res = c->Do(HTTPRequest{.method = "GET", .url = srv.URL("/slow"), .cancel = stop.get_token()});
  ASSERT_TRUE(res.ok()) << res.status().ToString();
  std::thread reader([&] {
    char buf[16];
    auto r = res->body->Read(buf);
    EXPECT_EQ(r.status.code(), base::Code::kCancelled) << r.status.ToString();
  });
  stop.request_stop();
  reader.join();
  srv.WaitCancelled(1);
  // Closing a body before its end resets that stream only.
  auto res2 = c->Do(HTTPRequest{.method = "GET", .url = srv.URL("/slow")});
  ASSERT_TRUE(res2.ok());
  (void)res2->body->Close();
  srv.WaitCancelled(2);
  EXPECT_EQ(Fetch(*c, srv.URL("/fixed")).value_or("?"), "fixed:GET:");
  // A count of 1 shows that neither the cancelled read nor the early Close() cost the connection
  // the two streams shared.
  EXPECT_EQ(srv.H2Conns(), 1);
}

TEST(HTTP2, CancellationEndsADialThatNeverCompletes) {
  // The kernel completes TCP connects to the backlog; TLS never answers.
  int lfd = *base::http::Listen("127.0.0.1:0");
  base::http::TlsFiles f;
  f.insecure_skip_verify = true;
  auto c = NewTLSTransport({.tls = f});
  std::stop_source stop;
  base::Status got;
  std::thread t([&] {
    got = c->Do(HTTPRequest{.method = "GET", .url = "https://" + base::http::LocalAddress(lfd) + "/",
                            .cancel = stop.get_token()})
              .status();
  });
  // The stop may arrive before the dial starts or during the handshake; the expected status is the
  // same.
  stop.request_stop();
  t.join();
  EXPECT_EQ(got.code(), base::Code::kCancelled) << got.ToString();
  ::close(lfd);
}

// A server that never answers the ClientHello: the dialled connection
// keeps alive, and the handshake ends at its own 10 s, well before the
// dial's 30 s (a stop at 25 s would end it as cancelled).
TEST(HTTP2, AStalledHandshakeEndsAtItsOwnLimitOnAConnectionThatKeepsAlive) {
  base::http::testing::StalledListener stalled;
  base::http::TlsFiles f;
  f.insecure_skip_verify = true;
  auto c = NewTLSTransport({.tls = f});
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] {
    return c->Do(HTTPRequest{.method = "GET", .url = "https://" + stalled.addr + "/", .cancel = stop.get_token()})
        .status();
  });
  stalled.WaitGreeted();
  base::http::testing::KeepAliveSetting k = base::http::testing::KeepAliveTowards(stalled.addr);
  EXPECT_EQ(k.on, 1);
  EXPECT_EQ(k.idle, 30);
  EXPECT_EQ(k.interval, 30);
  if (done.wait_for(std::chrono::seconds(25)) != std::future_status::ready) stop.request_stop();
  base::Status got = done.get();
  EXPECT_EQ(got.code(), base::Code::kDeadlineExceeded) << got.ToString();
  EXPECT_NE(got.message().find("TLS handshake with " + stalled.addr), std::string::npos) << got.ToString();
}

TEST(HTTP2, ACallerWaitingForAnothersDialIsCancelledOnItsOwn) {
  int lfd = *base::http::Listen("127.0.0.1:0");
  const std::string url = "https://" + base::http::LocalAddress(lfd) + "/";
  base::http::TlsFiles f;
  f.insecure_skip_verify = true;
  auto c = NewTLSTransport({.tls = f});
  std::stop_source first_stop, second_stop;
  // Atomic because this thread reads it while the dialler may still be running. `first` and
  // `second` are plain and are read only after their threads are joined.
  std::atomic<bool> first_done = false;
  base::Status first, second;
  std::thread dialler([&] {
    first = c->Do(HTTPRequest{.method = "GET", .url = url, .cancel = first_stop.get_token()}).status();
    first_done = true;
  });
  // The first caller's connect has arrived: it is dialling, and TLS never answers.
  int accepted = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  std::thread waiter([&] {
    second = c->Do(HTTPRequest{.method = "GET", .url = url, .cancel = second_stop.get_token()}).status();
  });
  second_stop.request_stop();
  waiter.join();
  EXPECT_EQ(second.code(), base::Code::kCancelled) << second.ToString();
  EXPECT_FALSE(first_done) << "the second caller waited for the first one's dial to end";
  first_stop.request_stop();
  dialler.join();
  EXPECT_EQ(first.code(), base::Code::kCancelled) << first.ToString();
  ::close(accepted);
  ::close(lfd);
}

TEST(HTTP2, TimeOutCoversTheBody) {
  H2Server srv;
  base::clock::FakeClock clock;
  HTTPClientOptions o = srv.Options();
  o.timeout = std::chrono::seconds(5);
  o.clock = &clock;
  auto c = NewTLSTransport(o);
  auto res = c->Do(HTTPRequest{.method = "GET", .url = srv.URL("/slow")});
  ASSERT_TRUE(res.ok()) << res.status().ToString();
  // The step comes after the header has arrived and before the body is read, so only a limit that
  // also covers the body can expire here. The fake clock spares the test a real wait of five
  // seconds.
  clock.Step(std::chrono::seconds(5));
  char buf[16];
  auto r = res->body->Read(buf);
  EXPECT_EQ(r.status.code(), base::Code::kDeadlineExceeded) << r.status.ToString();
  srv.WaitCancelled(1);
}

TEST(HTTP2, GoawaySendsNewRequestsToANewConnectionAndInFlightOnesFinish) {
  H2Server srv;
  auto c = NewTLSTransport(srv.Options());
  // Opened first, so that it is in flight on the first connection when "/goaway" ends that
  // connection for new requests. None of it is read until Release(), which is why the last check
  // expects both pieces.
  auto streamed = c->Do(HTTPRequest{.method = "GET", .url = srv.URL("/stream")});
  ASSERT_TRUE(streamed.ok()) << streamed.status().ToString();
  EXPECT_EQ(Fetch(*c, srv.URL("/goaway")).value_or("?"), "bye");
  EXPECT_EQ(Fetch(*c, srv.URL("/fixed")).value_or("?"), "fixed:GET:");
  EXPECT_EQ(srv.H2Conns(), 2);
  srv.Release();
  EXPECT_EQ(ReadAll(*streamed->body).value_or("?"), "one\ntwo\n");
}

TEST(HTTP2, RefusedStreamIsSentOnceMoreThenFailsAsRetryable) {
  H2Server srv;
  auto c = NewTLSTransport(srv.Options());
  auto res = c->Do(HTTPRequest{.method = "GET", .url = srv.URL("/refuse")});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(base::Is(res.status(), kErrConnectionReset)) << res.status().ToString();
  // Two connections stand for the first attempt and the single repeat; a further repeat would have
  // made it three.
  EXPECT_EQ(srv.H2Conns(), 2);
  EXPECT_EQ(Fetch(*c, srv.URL("/fixed")).value_or("?"), "fixed:GET:");
}

// An independent client agrees that the test server speaks HTTP/2.
TEST(HTTP2, AnswerHeaderPastOneMiBFailsItsRequestAndTheConnectionGoesOn) {
  H2Server srv;
  auto c = NewTLSTransport(srv.Options());
  auto big = c->Do({.method = "GET", .url = srv.URL("/huge-header")});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.status().code(), base::Code::kResourceExhausted) << big.status().ToString();
  auto next = Fetch(*c, srv.URL("/fixed"));
  ASSERT_TRUE(next.ok()) << next.status().ToString();
  EXPECT_EQ(*next, "fixed:GET:");
  // HPACK state is shared by all streams of a connection. The client therefore has to decode the
  // oversized block to its end, even though it rejects it, for the next answer's header to be
  // readable on the same connection.
  EXPECT_EQ(srv.H2Conns(), 1);
}

TEST(HTTP2, CurlSpeaksHTTP2ToTheTestServer) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  H2Server srv;
  std::string cmd = "curl -s --http2 --cacert " + srv.pki.ca.cert_file + " -w ' %{http_version}' " + srv.URL("/fixed");
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  // The body is followed by what -w prints: a space and the HTTP version. Since curl is given the
  // CA and not told to skip verification, its exit status of 0 also vouches for the certificate.
  EXPECT_EQ(out, "fixed:GET: 2");
}

TEST(HTTP2, DisabledByTheEnvironmentFallsBackToHTTP1) {
  H2Server srv;
  ::setenv("DISABLE_HTTP2", "1", 1);
  // The variable is read in this call, so it can be unset before the request is sent and does not
  // reach later tests in the same process.
  auto c = NewTLSTransport(srv.Options());
  ::unsetenv("DISABLE_HTTP2");
  EXPECT_EQ(Fetch(*c, srv.URL("/fixed")).value_or("?"), "h1");
  EXPECT_EQ(srv.H2Conns(), 0);
  EXPECT_EQ(srv.H1Conns(), 1);
}

TEST(HTTP2, ServerOfOnlyHTTP1StillWorks) {
  TestPki pki;
  base::http::testing::TestServer srv(
      [](base::http::ServerRequest&, base::http::ResponseWriter& w) {
        base::http::Response res{base::http::bh::status::ok, 11};
        res.body() = "old";
        (void)w.Send(std::move(res));
      },
      {.tls = pki.ServerFiles(false)});
  ASSERT_TRUE(srv.error.ok()) << srv.error.ToString();
  base::http::TlsFiles f;
  f.trusted_ca_file = pki.ca.cert_file;
  auto c = NewTLSTransport({.tls = f});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Fetch(*c, srv.Url("/x", true)).value_or("?"), "old");
}

TEST(HTTP2, RESTClientDoEndToEnd) {
  H2Server srv;
  Config cfg;
  cfg.Host = "https://" + srv.addr;
  cfg.APIPath = "/apis";
  cfg.CAFile = srv.pki.ca.cert_file;
  // Static because the codec factory is handed a pointer to it.
  static machinery::runtime::Scheme scheme;
  cfg.NegotiatedSerializer = std::make_shared<machinery::runtime::serializer::CodecFactory>(&scheme);
  auto client = UnversionedRESTClientFor(cfg);
  ASSERT_TRUE(client.ok()) << client.status().ToString();
  auto [body, err] = (*client)->Get().AbsPath({"/fixed"}).DoRaw();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(body, "fixed:GET:");
  EXPECT_EQ(srv.H2Conns(), 1);
}


// A REST client of the test server that decodes watch events of Status
// objects.
std::shared_ptr<RESTClient> WatchClient(H2Server& srv) {
  // Built once, shared by all clients and never freed, so no codec can be left with a dangling
  // scheme at exit. Status is registered under "v1" to match the kind and apiVersion of the events
  // the server writes.
  static machinery::runtime::Scheme& scheme = *[] {
    auto* s = new machinery::runtime::Scheme;
    s->AddUnversionedTypes<machinery::apis::meta::v1::Status>(machinery::runtime::GroupVersion("", "v1"));
    machinery::apis::meta::v1::AddToGroupVersion(s, machinery::runtime::GroupVersion("g", "v1"));
    return s;
  }();
  Config cfg;
  cfg.Host = "https://" + srv.addr;
  cfg.APIPath = "/apis";
  cfg.GroupVersion = machinery::runtime::GroupVersion("g", "v1");
  cfg.CAFile = srv.pki.ca.cert_file;
  cfg.NegotiatedSerializer = std::make_shared<machinery::runtime::serializer::CodecFactory>(&scheme);
  auto client = RESTClientFor(cfg);
  EXPECT_TRUE(client.ok()) << client.status().ToString();
  // Null on failure, which each caller must check before using the client.
  return client.ok() ? *client : nullptr;
}

int ThreadsOfThisProcess() {
  std::string status = base::ReadFile("/proc/self/status").value_or("");
  size_t at = status.find("Threads:");
  // The 8 skips "Threads:" itself, and atoi skips the blanks after it. Without /proc or that line
  // the result is -1.
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
}

constexpr auto kWithin = std::chrono::seconds(30);

using WatchEvent = machinery::watch::Event;
using TakeStatus = machinery::watch::Queue<WatchEvent>::TakeStatus;

// The watch's next event, or its end, within 30 s (kTimeout: neither came).
TakeStatus TakeWithin(machinery::watch::Interface& w, std::optional<WatchEvent>* ev) {
  return w.ResultChan().TakeUntil(std::chrono::steady_clock::now() + kWithin, ev);
}

std::shared_ptr<machinery::watch::Interface> OpenWatch(RESTClient& client, const std::string& path) {
  // The parameter puts a query on the path, so the server sees "/watch-flood?watch=true" and not
  // the bare path.
  auto [w, err] = client.Get().AbsPath({path}).Param("watch", "true").Watch();
  EXPECT_FALSE(err) << err.Text();
  return w;
}

TEST(HTTP2Watch, AReaderThatStopsReadingHoldsTheServerBackThenEventsFlowInOrder) {
  H2Server srv;
  auto client = WatchClient(srv);
  ASSERT_NE(client, nullptr);
  auto w = OpenWatch(*client, "/watch-flood");
  ASSERT_NE(w, nullptr);
  // Nobody reads: the server fills the stream's window and waits, and the
  // client holds at most that window, its frame buffer and two events.
  auto deadline = std::chrono::steady_clock::now() + kWithin;
  std::pair<size_t, bool> flood;
  // The comma takes a fresh reading before each test. Both halves are needed: before the stream
  // exists Flood() reports {0, true}, which is not yet a stall.
  while ((flood = srv.Flood()), !(flood.first > 0 && flood.second)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server never waited for the window; sent "
                                                          << flood.first;
    std::this_thread::yield();
  }
  // 1,048,576 + 65,536 = 1,114,112 bytes is the most the server may have sent while nobody reads.
  EXPECT_LE(flood.first, size_t{(1 << 20) + (64 << 10)});
  // An event takes 76 bytes plus the digits of its number, so 20,000 of them come to 1,608,890
  // bytes. The later ones can arrive only if reading reopens the window.
  constexpr int kN = 20000;  // beyond one window
  for (int i = 0; i < kN; ++i) {
    std::optional<WatchEvent> ev;
    ASSERT_EQ(TakeWithin(*w, &ev), TakeStatus::kItem) << "event " << i << " did not come within 30 s";
    ASSERT_EQ(ev->type, "ADDED");
    auto* st = ev->object->As<machinery::apis::meta::v1::Status>();
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(st->Message, "e" + std::to_string(i));
  }
  w->Stop();
  // The flood has no end of its own, so this returns only if Stop() resets the stream.
  srv.WaitCancelled(1);
}

TEST(HTTP2Watch, AMalformedFrameEndsTheWatchWithOneErrorEvent) {
  H2Server srv;
  auto client = WatchClient(srv);
  ASSERT_NE(client, nullptr);
  auto w = OpenWatch(*client, "/watch-bad");
  ASSERT_NE(w, nullptr);
  std::vector<std::string> types;
  // Collects until the watch closes instead of stopping at the error, so a second ERROR or any
  // event after it would fail the comparison.
  for (;;) {
    std::optional<WatchEvent> ev;
    TakeStatus got = TakeWithin(*w, &ev);
    ASSERT_NE(got, TakeStatus::kTimeout) << "neither an event nor the end within 30 s";
    if (got == TakeStatus::kClosed) break;
    types.push_back(ev->type);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"ADDED", "ERROR"}));
}

TEST(HTTP2Watch, IdleWatchesHoldNoThreadEach) {
  H2Server srv;
  auto client = WatchClient(srv);
  ASSERT_NE(client, nullptr);
  // One watch first: the connection and its loop thread are there.
  auto first = OpenWatch(*client, "/slow");
  ASSERT_NE(first, nullptr);
  int before = ThreadsOfThisProcess();
  constexpr int kWatches = 200;
  std::vector<std::shared_ptr<machinery::watch::Interface>> watches;
  for (int i = 0; i < kWatches; ++i) {
    watches.push_back(OpenWatch(*client, "/slow"));
    ASSERT_NE(watches.back(), nullptr);
  }
  // The delivery pool may have grown by its limit of 64 threads at most.
  EXPECT_LT(ThreadsOfThisProcess() - before, kWatches / 2);
  for (auto& w : watches) {
    w->Stop();
    // "/slow" sends no body, so the channel must end without having delivered an event.
    EXPECT_EQ(w->ResultChan().Take(), std::nullopt);
  }
  first->Stop();
  // The 200 watches and the first one each reset their own stream, 201 in all.
  srv.WaitCancelled(kWatches + 1);
}

}  // namespace
}  // namespace unicorv::client::rest
