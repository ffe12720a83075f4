// Multiplexed byte streams over one upgraded HTTP connection: the contracts
// of a connection and its streams, of the client that upgrades and of the
// server side that answers an upgrade, the test whether a request asks for
// one, and the handshake that picks the protocol version spoken over the
// streams.
//
// Thread safety: a Connection and its Streams may be used from any thread;
// one thread may read a stream while another writes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "base/status.h"
#include "base/stop.h"
#include "machinery/util/net/http.h"

namespace unicorv::machinery::util::httpstream {

using net::Header;

inline constexpr char kHeaderConnection[] = "Connection";
inline constexpr char kHeaderUpgrade[] = "Upgrade";
inline constexpr char kHeaderProtocolVersion[] = "X-Stream-Protocol-Version";
inline constexpr char kHeaderAcceptedProtocolVersions[] = "X-Accepted-Stream-Protocol-Versions";

// Remote-command protocol versions, as sent in X-Stream-Protocol-Version.
inline constexpr char kStreamProtocolV1Name[] = "channel.cvz.internal";
inline constexpr char kStreamProtocolV2Name[] = "v2.channel.cvz.internal";
inline constexpr char kStreamProtocolV3Name[] = "v3.channel.cvz.internal";
inline constexpr char kStreamProtocolV4Name[] = "v4.channel.cvz.internal";
// What the node agent's streaming server offers, most preferred first.
const std::vector<std::string>& SupportedStreamingProtocols();

// One byte stream of a connection.
class Stream {
 public:
  virtual ~Stream() = default;
  // Ends this side's writing; the peer reads to its end, and may go on
  // writing.
  virtual base::Status Close() = 0;
  // The headers the stream was opened with.
  virtual const Header& Headers() const = 0;
  virtual uint32_t Identifier() const = 0;
  // Bytes the peer sent; 0 once it closed its side. Fails once the stream
  // or its connection was reset or closed.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  // Tears the stream down both ways at once.
  virtual base::Status Reset() = 0;
  // All of data, or an error.
  virtual base::Result<size_t> Write(std::string_view data) = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Resets every stream and closes the connection.
  virtual base::Status Close() = 0;
  // Notified once the connection has closed.
  virtual const base::Notification& CloseChan() const = 0;
  // Opens a stream with these headers and waits for the peer to accept it.
  virtual base::Result<std::shared_ptr<Stream>> CreateStream(const Header& headers) = 0;
  // Closes the connection after this long without any frame; 0: never.
  virtual void SetIdleTimeout(std::chrono::milliseconds d) = 0;
};

// Called for every stream the peer opens; `reply_sent` is notified once the
// acceptance went out; it lives as long as `stream`, so whoever waits on it
// later holds the stream meanwhile. An error refuses (resets) the stream.
// It must not wait for reply_sent itself.
using NewStreamHandler = std::function<base::Status(std::shared_ptr<Stream> stream, base::Notification& reply_sent)>;
base::Status NoOpNewStreamHandler(std::shared_ptr<Stream> stream, base::Notification& reply_sent);

// Turns an upgrade answer into a connection (client side).
class UpgradeRoundTripper {
 public:
  virtual ~UpgradeRoundTripper() = default;
  // Sends the upgrade request and reads the answer head; keeps the network
  // connection for NewConnection.
  virtual base::Result<net::Response> RoundTrip(net::Request& req) = 0;
  // The connection for a 101 answer, or the refusal as an error (a status
  // error when the body is a Status).
  virtual errors::Error NewConnection(const net::Response& resp, std::unique_ptr<Connection>* out) = 0;
};

// Answers an upgrade request (server side).
class ResponseUpgrader {
 public:
  virtual ~ResponseUpgrader() = default;
  // The server side of the connection, or null after having answered the
  // request with the error. `extra` are headers for the 101 (the negotiated
  // version).
  virtual std::unique_ptr<Connection> UpgradeResponse(base::http::ResponseWriter& w, const base::http::ServerRequest& r,
                                                      const base::http::bh::fields& extra,
                                                      NewStreamHandler handler) = 0;
};

// Any Connection value contains "upgrade", in any case.
bool IsUpgradeRequest(const base::http::Request& req);

// Picks the first of the client's X-Stream-Protocol-Version lines that the
// server speaks and adds it to `answer` (headers of the upgrade answer to
// come). Without client versions or server protocols: "" and OK, nothing
// touched. Without a match: answers 403 on `w` with the accepted versions
// and returns the error; with `body_with_error` the answer's body is
// followed by the error's own text (what exec and attach answer).
base::Result<std::string> Handshake(const base::http::Request& req, base::http::ResponseWriter& w,
                                    base::http::bh::fields& answer, const std::vector<std::string>& server_protocols,
                                    bool body_with_error = false);

}  // namespace unicorv::machinery::util::httpstream
