// Telling the protocols of one client port apart by the first bytes of a
// connection, read ahead without consuming them: the HTTP/2 client preface
// (HTTP/2 in the clear, and then what its first request asks for), an
// HTTP/1 request line, or a TLS handshake and the protocols its ClientHello
// offers.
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

// What the first request of a connection that opened with the HTTP/2
// preface asks for, by its Content-Type.
enum class FirstRequest {
  kUndecided,  // its header block has not come yet
  kGRPC,
  kOther,
  kUnknown,  // cannot be told (a header block in several frames, bad bytes)
};
FirstRequest ClassifyFirstRequest(std::string_view head);

// Peeks at the connection until Classify decides (and, for TLS, until the
// whole first record is there; with `first_request`, for the HTTP/2
// preface, until ClassifyFirstRequest decides), for at most `limit_ms`, or
// until `stop`. Returns the bytes seen.
std::string PeekHead(int fd, std::stop_token stop, int limit_ms, bool first_request = false);

}  // namespace unicorv::hoard::embed
