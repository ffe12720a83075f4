/*
 * Connects a loopback client to a real listener and reads the keep-alive options back from the
 * accepted socket, once with KeepAliveAccepted applied and once without.
 */
#include "server/server/keepalive.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/http/http.h"

namespace unicorv::server::server {
namespace {

int IntOption(int fd, int level, int name) {
  // Starts at -1 so that a failed read cannot pass for an option that is off, which reads 0.
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

// What the listener is given, each connection it accepts has; a listener
// without it hands out connections that never probe.
TEST(KeepAlive, AcceptedConnectionsProbeAfterThePeriod) {
  for (bool set : {true, false}) {
    SCOPED_TRACE(set);
    auto lfd = base::http::Listen("127.0.0.1:0");
    ASSERT_TRUE(lfd.ok()) << lfd.status().ToString();
    // Must come before the connect, since the accepted socket takes its options from the listener.
    if (set) ASSERT_TRUE(KeepAliveAccepted(*lfd, kServingKeepAlivePeriod).ok());
    std::string addr = base::http::LocalAddress(*lfd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    int conn = ::accept(*lfd, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    EXPECT_EQ(IntOption(conn, SOL_SOCKET, SO_KEEPALIVE), set ? 1 : 0);
    if (set) {
      EXPECT_EQ(IntOption(conn, IPPROTO_TCP, TCP_KEEPIDLE), 180);
      EXPECT_EQ(IntOption(conn, IPPROTO_TCP, TCP_KEEPINTVL), 180);
    }
    ::close(conn);
    ::close(client);
    ::close(*lfd);
  }
  // An invalid descriptor must come back as an error status.
  EXPECT_FALSE(KeepAliveAccepted(-1, kServingKeepAlivePeriod).ok());
}

}  // namespace
}  // namespace unicorv::server::server
