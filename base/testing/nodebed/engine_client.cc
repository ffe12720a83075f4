/*
 * Talks HTTP/1.1 to a container engine over its unix socket. EngineRequest builds the request
 * text, Exchange sends it on a fresh connection and collects bytes until the engine closes, and
 * Beast's parser turns them into a status and a body. RunContainer chains such requests (create,
 * start, wait, logs, delete) and passes the logs through Demux. An HTTP error status is not an
 * error of EngineRequest, so callers must check it themselves.
 */
#include "base/testing/nodebed/engine_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/testing/nodebed/bed.h"

namespace unicorv::base::testing::nodebed {
namespace {

namespace http = boost::beast::http;

// Closes the socket on every return path of Exchange. It must not be copied, or the descriptor
// would be closed twice.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

base::Result<std::string> Exchange(const std::string& socket, const std::string& request,
                                   std::chrono::milliseconds timeout) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // An equal size is refused too, as the path needs its closing null, which the zeroed `sa`
  // supplies: with Linux's 108-byte sun_path, 107 characters fit and 108 don't.
  if (socket.size() >= sizeof(sa.sun_path)) return base::InvalidArgument("socket path too long: " + socket);
  std::memcpy(sa.sun_path, socket.c_str(), socket.size());
  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return base::ErrnoStatus(errno, "socket");
  // Split into seconds and microseconds: 1500 ms gives 1 and 500000. A timeout of 0 would mean no
  // limit to the socket.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    return base::ErrnoStatus(errno, "connecting to " + socket);
  }
  for (size_t off = 0; off < request.size();) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error here instead of a SIGPIPE that could
    // end the test process.
    ssize_t n = ::send(s.fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::ErrnoStatus(errno, "writing to " + socket);
    off += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(s.fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoStatus(errno, "reading from " + socket);
    // The engine closing the connection marks the end of the answer, which is why the request must
    // carry "Connection: close".
    if (n == 0) return answer;
    answer.append(buf, static_cast<size_t>(n));
  }
}

std::string Json(const rapidjson::Value& v) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  v.Accept(w);
  return sb.GetString();
}

}  // namespace

base::Result<EngineResponse> EngineRequest(const std::string& socket, std::string_view method,
                                           std::string_view target, std::string_view body,
                                           std::chrono::milliseconds timeout) {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: engine\r\n";
  req += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\n";
  req += "\r\n";
  req += body;
  UNICORV_ASSIGN_OR_RETURN(auto raw, Exchange(socket, req, timeout));
  http::response_parser<http::string_body> parser;
  // 64 MiB, above Beast's default limit for responses, so that long container logs still parse.
  parser.body_limit(64 << 20);
  // Without eager, put would stop after the header and leave the body unparsed.
  parser.eager(true);
  boost::beast::error_code ec;
  size_t used = parser.put(boost::asio::buffer(raw), ec);
  // A body with neither a length nor chunks ends with the connection, so the parser has to be told
  // of that end. If a declared length was not reached, put_eof sets `ec` instead.
  if (!ec && !parser.is_done()) {
    parser.put_eof(ec);
  }
  if (ec || !parser.is_done()) {
    return base::DataLoss(std::string(method) + " " + std::string(target) + ": unreadable answer (" +
                          ec.message() + ") after " + std::to_string(used) + " of " + std::to_string(raw.size()) +
                          " bytes");
  }
  auto res = parser.release();
  return EngineResponse{static_cast<int>(res.result_int()), std::move(res.body())};
}

// Example: the bytes 1 0 0 0 0 0 0 3 followed by "abc" append "abc" to `out` and take 11 bytes off
// the front. Stream 2 goes to `err`, any other number to `out`; the order between the two streams
// is lost. An empty stream gives two empty strings.
base::Result<Demuxed> Demux(std::string_view s) {
  Demuxed d;
  while (!s.empty()) {
    if (s.size() < 8) return base::DataLoss("log stream: a frame header cut short");
    // Each byte goes through uint8_t first, since a plain char may be signed and 0x80 would
    // otherwise spread ones over the higher bits. The bytes 0 0 1 2 give 258.
    auto len = (uint32_t(uint8_t(s[4])) << 24) | (uint32_t(uint8_t(s[5])) << 16) | (uint32_t(uint8_t(s[6])) << 8) |
               uint32_t(uint8_t(s[7]));
    // The subtraction can't wrap, as at least 8 bytes were checked above.
    if (s.size() - 8 < len) return base::DataLoss("log stream: a frame cut short");
    (s[0] == 2 ? d.err : d.out).append(s.substr(8, len));
    s.remove_prefix(8 + len);
  }
  return d;
}

// A non-zero exit code of the command is a result, not an error.
base::Result<ContainerRun> RunContainer(const Engine& engine, const std::vector<std::string>& cmd,
                                        std::string image, std::string_view host_config) {
  if (image.empty()) image = engine.info().busybox_image;
  rapidjson::Document config(rapidjson::kObjectType);
  auto& a = config.GetAllocator();
  rapidjson::Value args(rapidjson::kArrayType);
  // Passing the allocator copies the string into the document.
  for (const auto& c : cmd) args.PushBack(rapidjson::Value(c.c_str(), a), a);
  config.AddMember("Image", rapidjson::Value(image.c_str(), a), a);
  config.AddMember("Cmd", args, a);
  std::string body = Json(config);
  body.pop_back();  // the HostConfig goes in as text, extra members included
  // `host_config` must be bare members, without braces or a leading comma. With
  // "\"OomScoreAdj\":5" the body ends in "HostConfig":{"NetworkMode":"none","OomScoreAdj":5}},
  // where the last brace replaces the one popped above.
  body += ",\"HostConfig\":{\"NetworkMode\":\"none\"";
  if (!host_config.empty()) body += "," + std::string(host_config);
  body += "}}";

  const auto& sock = engine.socket();
  UNICORV_ASSIGN_OR_RETURN(auto created, EngineRequest(sock, "POST", "/containers/create", body));
  if (created.status != 201) return base::Internal("creating the container: " + created.body);
  rapidjson::Document cj;
  cj.Parse(created.body.c_str());
  if (cj.HasParseError() || !cj.IsObject() || !cj.HasMember("Id") || !cj["Id"].IsString()) {
    return base::Internal("creating the container: " + created.body);
  }
  std::string id = cj["Id"].GetString();
  // A lambda, so that an early return from any of its steps still reaches the removal below.
  auto run = [&]() -> base::Result<ContainerRun> {
    UNICORV_ASSIGN_OR_RETURN(auto started, EngineRequest(sock, "POST", "/containers/" + id + "/start"));
    if (started.status != 204) return base::Internal("starting the container: " + started.body);
    UNICORV_ASSIGN_OR_RETURN(auto waited, EngineRequest(sock, "POST", "/containers/" + id + "/wait"));
    rapidjson::Document wj;
    wj.Parse(waited.body.c_str());
    if (waited.status != 200 || wj.HasParseError() || !wj.IsObject() || !wj.HasMember("StatusCode") ||
        !wj["StatusCode"].IsInt()) {
      return base::Internal("waiting for the container: " + waited.body);
    }
    // Asked for after the wait, when the command has ended and its output is complete.
    UNICORV_ASSIGN_OR_RETURN(auto logs, EngineRequest(sock, "GET", "/containers/" + id + "/logs?stdout=1&stderr=1"));
    if (logs.status != 200) return base::Internal("reading the container's output: " + logs.body);
    UNICORV_ASSIGN_OR_RETURN(auto d, Demux(logs.body));
    return ContainerRun{wj["StatusCode"].GetInt(), std::move(d.out), std::move(d.err)};
  };
  auto res = run();
  // The force flag also removes a container that still runs, as after a wait that timed out.
  auto removed = EngineRequest(sock, "DELETE", "/containers/" + id + "?force=1");
  // A failed removal spoils a good run, but never hides the error of a failed one.
  if (res.ok() && (!removed.ok() || removed->status != 204)) {
    return base::Internal("removing the container: " + (removed.ok() ? removed->body : removed.status().ToString()));
  }
  return res;
}

}  // namespace unicorv::base::testing::nodebed
