#include "base/http/ready.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <thread>

#include "base/http/http.h"
#include "base/http/test_util.h"
#include "base/mutex.h"
#include "base/stop.h"

namespace unicorv::base::http {
namespace {

using testing::RawConn;
using testing::TestPki;
using testing::TestServer;

// Echoes on the connection's loop through a buffer of at most kRoom bytes:
// it reads only while there is room, so a client that stops reading stops
// the echo without a thread waiting anywhere.
class LoopEcho : public std::enable_shared_from_this<LoopEcho> {
 public:
  static constexpr size_t kRoom = 16 << 10;
  LoopEcho(std::unique_ptr<HijackedConn> c, base::Notification& done) : conn_(std::move(c)), done_(done) {}

  void Start() { Step(); }

 private:
  // Reads while there is room, writes what is held; waits for whichever
  // blocked. Runs on the loop (or once in the handler).
  void Step() {
    ReadyConn& r = *AsReady(*conn_);
    for (;;) {
      bool progressed = false;
      if (!held_.empty()) {
        auto n = r.TryWrite(held_);
        if (n.ok()) {
          held_.erase(0, *n);
          progressed = true;
        } else if (!base::Is(n.status(), kErrWouldBlock)) {
          return End();
        }
      }
      if (!eof_ && held_.size() < kRoom) {
        char buf[kRoom];
        auto n = r.TryRead(buf, kRoom - held_.size());
        if (n.ok() && *n == 0) {
          eof_ = true;
        } else if (n.ok()) {
          held_.append(buf, *n);
          progressed = true;
        } else if (!base::Is(n.status(), kErrWouldBlock)) {
          return End();
        }
      }
      if (eof_ && held_.empty()) {
        conn_->CloseWrite();
        return End();
      }
      if (progressed) continue;
      auto self = shared_from_this();
      if (!held_.empty() && held_.size() >= kRoom) {
        r.WhenWritable([self] { self->Step(); });
      } else if (!held_.empty()) {
        // Both ways may go on; whichever comes first steps (the other's
        // wait finds nothing to do and waits again).
        auto once = std::make_shared<std::atomic<bool>>(false);
        r.WhenWritable([self, once] {
          if (!once->exchange(true)) self->Step();
        });
        r.WhenReadable([self, once] {
          if (!once->exchange(true)) self->Step();
        });
      } else {
        r.WhenReadable([self] { self->Step(); });
      }
      return;
    }
  }
  void End() {
    conn_->Close();
    done_.Notify();
  }

  std::unique_ptr<HijackedConn> conn_;
  base::Notification& done_;
  std::string held_;
  bool eof_ = false;
};

struct Echoing {
  base::Notification done;
  Handler handler = [this](ServerRequest&, ResponseWriter& w) {
    auto conn = w.Hijack();
    ASSERT_TRUE(conn.ok()) << conn.status().ToString();
    ASSERT_NE(AsReady(**conn), nullptr);
    ASSERT_TRUE((*conn)->Write("go").ok());
    // The handler returns at once: the loop carries the echo.
    std::make_shared<LoopEcho>(std::move(*conn), done)->Start();
  };
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// Megabytes pass through a buffer of 16 KiB on the loop, over plain TCP
// and TLS, while the client writes everything before it reads much: the
// echo must stop reading when full and go on when the client drains.
TEST(ReadyConnTest, EchoesMoreThanItsBufferBothWaysWithoutAThread) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Echoing e;
    TestPki pki;
    ServerOptions o;
    if (tls) o.tls = pki.ServerFiles(false);
    TestServer ts(e.handler, o);
    ASSERT_TRUE(ts.error.ok());
    RawConn c(ts.addr);
    const std::string data = Pattern(4 << 20);
    std::string got;
    if (!tls) {
      c.Write("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
      std::thread writer([&] {
        c.Write(data);
        c.CloseWrite();
      });
      got = c.ReadToEnd();
      writer.join();
    } else {
      SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, c.fd());
      ASSERT_EQ(SSL_connect(ssl), 1);
      std::string req = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
      ASSERT_GT(SSL_write(ssl, req.data(), static_cast<int>(req.size())), 0);
      // One TLS session is not for two threads: interleave writes and reads.
      size_t sent = 0;
      char buf[32 << 10];
      while (got.size() < data.size() + 2) {
        if (sent < data.size() && sent < got.size() + (256 << 10)) {
          int k = SSL_write(ssl, data.data() + sent, static_cast<int>(std::min<size_t>(16 << 10, data.size() - sent)));
          ASSERT_GT(k, 0);
          sent += static_cast<size_t>(k);
          continue;
        }
        int n = SSL_read(ssl, buf, sizeof(buf));
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
      }
      SSL_free(ssl);
      SSL_CTX_free(ctx);
    }
    ASSERT_EQ(got.size(), data.size() + 2);
    EXPECT_EQ(got.substr(0, 2), "go");
    EXPECT_TRUE(got.substr(2) == data) << "the echo differs";
    if (!tls) e.done.Wait();
  }
}

// A wait pending on a quiet peer runs once the connection is closed from
// another thread (a time-out, the server stopping), and the next try fails.
TEST(ReadyConnTest, CloseRunsAPendingWaitAndLaterTriesFail) {
  base::Notification ran;
  std::shared_ptr<HijackedConn> held;
  base::Notification taken;
  TestServer ts([&](ServerRequest&, ResponseWriter& w) {
    auto conn = w.Hijack();
    ASSERT_TRUE(conn.ok());
    held = std::move(*conn);
    ReadyConn& r = *AsReady(*held);
    char buf[8];
    auto n = r.TryRead(buf, sizeof(buf));
    EXPECT_TRUE(base::Is(n.status(), kErrWouldBlock)) << n.status().ToString();
    r.WhenReadable([&ran, &r] {
      char b[8];
      auto k = r.TryRead(b, sizeof(b));
      EXPECT_FALSE(k.ok());
      EXPECT_FALSE(base::Is(k.status(), kErrWouldBlock));
      ran.Notify();
    });
    taken.Notify();
  });
  ASSERT_TRUE(ts.error.ok());
  RawConn c(ts.addr);
  c.Write("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  taken.Wait();
  EXPECT_FALSE(ran.HasBeenNotified());
  held->Close();
  ran.Wait();
  EXPECT_FALSE(AsReady(*held)->TryWrite("x").ok());
}

}  // namespace
}  // namespace unicorv::base::http
