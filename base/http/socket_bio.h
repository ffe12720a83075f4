// The socket BIO every TLS connection of ours reads and writes through: the
// stock one with its write replaced, so a peer that has gone fails the write
// instead of raising SIGPIPE in the whole process.
#pragma once

#include <openssl/ssl.h>

namespace unicorv::base::http {

// One method for the process; OpenSSL owns nothing of it.
BIO_METHOD* NoSignalSocketMethod();

// Puts `fd` under `ssl` through that BIO, both ways; the descriptor stays ours.
void SetNoSignalSocket(SSL* ssl, int fd);

// While one lives, the records this thread writes through that BIO go with
// MSG_MORE: the kernel holds a record back to leave with the next ones (a
// burst of records is a few large segments, not one each), until a write
// made without it. The last record of a batch is written without it.
class MoreFollows {
 public:
  explicit MoreFollows(bool more);
  ~MoreFollows();
  MoreFollows(const MoreFollows&) = delete;
  MoreFollows& operator=(const MoreFollows&) = delete;

 private:
  const bool prev_;
};

}  // namespace unicorv::base::http
