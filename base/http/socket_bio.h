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

}  // namespace unicorv::base::http
