// Telling the protocols of one client port apart by the first bytes of a
// connection, read ahead without consuming them: the HTTP/2 client preface
// (gRPC in the clear), an HTTP/1 request line, or a TLS handshake, whose
// ClientHello says by its offered application protocols whether a gRPC
// client or an HTTP/1 client is knocking.
//
// Thread safety: free functions without shared state.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace unicorv::hoard::embed {

enum class ConnKind {
  kUndecided,  // more bytes are needed
  kHTTP2,      // the HTTP/2 client preface
  kHTTP1,      // a request line: an upper-case method and a space
  kTLS,        // a TLS handshake record
  kOther,
};

ConnKind Classify(std::string_view head);

// The application protocols a TLS ClientHello at the start of `head`
// offers; nullopt while the first record is incomplete. A record that is
// not a ClientHello, or cannot be parsed, offers none.
std::optional<std::vector<std::string>> OfferedProtocols(std::string_view head);

// A TLS client that offers "h2" but not "http/1.1" speaks gRPC; browsers
// and HTTP/1 tools offer "http/1.1" (or nothing).
bool SpeaksGRPC(const std::vector<std::string>& protocols);

// Peeks at the connection until Classify decides (and, for TLS, until the
// whole first record is there), for at most `limit_ms`, or until `stop`.
// Returns the bytes seen.
std::string PeekHead(int fd, std::stop_token stop, int limit_ms);

// Copies bytes both ways between two sockets until both directions have
// ended (an end in one direction is passed on as a write shutdown), one
// fails, or `stop`. Closes neither.
void Pipe(int a, int b, std::stop_token stop);

}  // namespace unicorv::hoard::embed
