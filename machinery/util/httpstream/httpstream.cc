/*
 * Decides whether a request asks for an upgrade and settles which protocol version both ends
 * speak. Handshake works from the request's header fields and ends in one of three ways: a version
 * added to `answer`, an empty string when there is nothing to negotiate, or a 403 sent through
 * `w`. The caller goes on to its own answer only after an OK result.
 */
#include "machinery/util/httpstream/httpstream.h"

#include <algorithm>
#include <cctype>

#include "base/strings/text.h"

namespace unicorv::machinery::util::httpstream {
namespace {

std::string List(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

}  // namespace

const std::vector<std::string>& SupportedStreamingProtocols() {
  // Never deleted, so the reference handed out stays valid during static destruction at exit.
  static const auto* v = new std::vector<std::string>{kStreamProtocolV4Name, kStreamProtocolV3Name,
                                                      kStreamProtocolV2Name, kStreamProtocolV1Name};
  return *v;
}

base::Status NoOpNewStreamHandler(std::shared_ptr<Stream>, base::Notification&) { return base::OkStatus(); }

bool IsUpgradeRequest(const base::http::Request& req) {
  for (const auto& f : req) {
    if (f.name() != base::http::bh::field::connection) continue;
    std::string_view value(f.value().data(), f.value().size());
    if (base::strings::ToLower(value).find("upgrade") != std::string::npos) return true;
  }
  return false;
}

base::Result<std::string> Handshake(const base::http::Request& req, base::http::ResponseWriter& w,
                                    base::http::bh::fields& answer, const std::vector<std::string>& server_protocols,
                                    bool body_with_error) {
  std::vector<std::string> client;
  for (const auto& f : req) {
    // One header line is one version name, not split at commas: "a, b" stays a single entry.
    if (boost::beast::iequals(f.name_string(), kHeaderProtocolVersion)) client.emplace_back(f.value());
  }
  if (client.empty() || server_protocols.empty()) return std::string();
  // The client's order decides: client v4, v3 against server v3, v4 gives v4.
  for (const std::string& c : client) {
    if (std::find(server_protocols.begin(), server_protocols.end(), c) != server_protocols.end()) {
      answer.insert(kHeaderProtocolVersion, c);
      return c;
    }
  }
  base::http::Response res{base::http::bh::status::forbidden, 11};
  // insert keeps one line per version, where set would leave only the last.
  for (const std::string& s : server_protocols) res.insert(kHeaderAcceptedProtocolVersions, s);
  res.set(base::http::bh::field::content_type, "text/plain; charset=utf-8");
  res.body() = "unable to upgrade: unable to negotiate protocol: client supports " + List(client) +
               ", server accepts " + List(server_protocols);
  std::string err = "unable to upgrade: unable to negotiate protocol: client supports " + List(client) +
                    ", server supports " + List(server_protocols);
  if (body_with_error) res.body() += err;
  (void)w.Send(std::move(res));
  // Returned whether or not the send worked.
  return base::PermissionDenied(err);
}

}  // namespace unicorv::machinery::util::httpstream
