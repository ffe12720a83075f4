/*
 * Writes TLS records with send() and MSG_NOSIGNAL through a copy of the stock socket method,
 * adding MSG_MORE while the calling thread's flag, set and restored by MoreFollows, is true.
 */
#include "base/http/socket_bio.h"

#include <sys/socket.h>

#include <cerrno>

namespace unicorv::base::http {

namespace {

thread_local bool more_follows = false;

int WriteNoSignal(BIO* b, const char* data, int len) {
  // A send() that returns 0 leaves errno alone, and BIO_sock_should_retry reads it then too: an
  // old EAGAIN would pass for a retry.
  errno = 0;
  int n = static_cast<int>(::send(static_cast<int>(BIO_get_fd(b, nullptr)), data, static_cast<size_t>(len),
                                  MSG_NOSIGNAL | (more_follows ? MSG_MORE : 0)));
  BIO_clear_retry_flags(b);
  if (n <= 0 && BIO_sock_should_retry(n)) BIO_set_retry_write(b);
  return n;
}

}  // namespace

MoreFollows::MoreFollows(bool more) : prev_(more_follows) { more_follows = more; }
MoreFollows::~MoreFollows() { more_follows = prev_; }

BIO_METHOD* NoSignalSocketMethod() {
  static BIO_METHOD* m = [] {
    const BIO_METHOD* s = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    BIO_meth_set_write(m, WriteNoSignal);
    BIO_meth_set_read(m, BIO_meth_get_read(s));
    BIO_meth_set_puts(m, BIO_meth_get_puts(s));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(s));
    BIO_meth_set_create(m, BIO_meth_get_create(s));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(s));
    return m;
  }();
  return m;
}

void SetNoSignalSocket(SSL* ssl, int fd) {
  BIO* bio = BIO_new(NoSignalSocketMethod());
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  // The same BIO serves both directions, and ssl takes over the one reference.
  SSL_set_bio(ssl, bio, bio);
}

}  // namespace unicorv::base::http
