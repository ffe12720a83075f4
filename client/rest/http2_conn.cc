#include "base/mutex.h"
#include "client/rest/http2_conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include "base/http/socket_bio.h"

namespace unicorv::client::rest::h2 {

Conn::Conn(int fd, SSL* ssl) : fd_(fd), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), ssl_(ssl) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

Conn::~Conn() {
  Stop();
  {
    base::MutexLock l(mu);
    if (session) nghttp2_session_del(session);
    session = nullptr;
  }
  SSL_free(ssl_);
  ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Conn::Start(nghttp2_session* s) {
  {
    base::MutexLock l(mu);
    session = s;
  }
  thread_ = std::thread([this] { Loop(); });
}

void Conn::Stop() {
  stop_ = true;
  Wake();
  if (!thread_.joinable()) return;
  if (thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
  } else {
    // The loop dropped the last reference itself: it returns right after
    // this, so let it end on its own (a joinable thread must not be destroyed).
    thread_.detach();
  }
}

void Conn::Wake() {
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

nghttp2_nv NV(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

namespace {

std::string SslError(int err) {
  std::string text = "tls error " + std::to_string(err);
  if (unsigned long e = ERR_get_error(); e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}
}  // namespace

void SetSocket(SSL* ssl, int fd) {
  base::http::SetNoSignalSocket(ssl, fd);
}

// Under mu: everything the socket has into the session, then everything the
// session has out to the socket, as far as neither blocks.
base::Status Conn::Pump(bool& want_out) {
  want_out = false;
  char buf[16 << 10];
  for (;;) {
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      ssize_t rv = nghttp2_session_mem_recv(session, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n));
      if (rv < 0) return base::Unavailable(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ) break;
    if (err == SSL_ERROR_WANT_WRITE) {
      want_out = true;
      break;
    }
    if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
      ERR_clear_error();
      return base::Unavailable("http2: connection closed by the peer");
    }
    return base::Unavailable("http2: read: " + SslError(err));
  }
  for (;;) {
    if (out_pos_ == out_.size()) {
      out_.clear();
      out_pos_ = 0;
      while (out_.size() < (64 << 10)) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session, &data);
        if (n < 0) return base::Unavailable(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
        if (n == 0) break;
        out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (out_.empty()) break;
    }
    int n = SSL_write(ssl_, out_.data() + out_pos_, static_cast<int>(out_.size() - out_pos_));
    if (n > 0) {
      out_pos_ += static_cast<size_t>(n);
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_WRITE) {
      want_out = true;
      break;
    }
    if (err == SSL_ERROR_WANT_READ) break;
    return base::Unavailable("http2: write: " + SslError(err));
  }
  if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session) && out_pos_ == out_.size()) {
    return base::Unavailable("http2: connection finished");
  }
  return base::OkStatus();
}

void Conn::Loop() {
  base::Status end = base::Unavailable("http2: connection closed");
  for (;;) {
    bool want_out = false;
    {
      base::MutexLock l(mu);
      if (stop_) break;
      base::Status st = Pump(want_out);
      cv.NotifyAll();
      if (!st.ok()) {
        end = st;
        break;
      }
    }
    pollfd p[2] = {{fd_, static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) {
      end = base::Unavailable("http2: poll failed");
      break;
    }
    if (p[1].revents & POLLIN) {
      uint64_t v;
      (void)!::read(wake_fd_, &v, sizeof v);
    }
  }
  ::shutdown(fd_, SHUT_RDWR);
  base::MutexLock l(mu);
  ended = true;
  OnEnded(end);
  cv.NotifyAll();
}

}  // namespace unicorv::client::rest::h2
