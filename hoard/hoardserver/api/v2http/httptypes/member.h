// JSON records of the v2 members endpoint and the small error object every
// v2 handler answers with when the failure is not a store error.
//
// Thread safety: plain values.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "hoard/pkg/types/types.h"

namespace unicorv::hoard::hoardserver::api::v2http::httptypes {

using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// {"id":..,"name":..,"peerURLs":[..],"clientURLs":[..]}, every member always
// written. ID is lower-case hexadecimal without leading zeros.
struct Member {
  std::string ID;
  std::string Name;
  std::vector<std::string> PeerURLs;
  std::vector<std::string> ClientURLs;
  bool operator==(const Member&) const = default;
};

std::string MemberToJson(const Member& m);

// The body of a member add request: its "peerURLs", checked and sorted.
struct MemberCreateRequest {
  types::URLs PeerURLs;

  // Reads {"peerURLs":[...]} (other keys ignored) and checks the URLs. On
  // error the request keeps its previous URLs.
  base::Status UnmarshalJSON(std::string_view json);
};

// The body of a member update request; read like MemberCreateRequest.
struct MemberUpdateRequest {
  types::URLs PeerURLs;

  base::Status UnmarshalJSON(std::string_view json);
};

// {"members":[...]} in the order held; [] when empty.
struct MemberCollection {
  std::vector<Member> Members;

  std::string MarshalJSON() const;
};

struct HTTPError {
  std::string Message;
  int Code = 0;  // the HTTP status; not part of the JSON

  const std::string& Error() const { return Message; }
  // Sets the JSON content type and status Code and writes {"message":..}
  // with no trailing newline.
  void WriteTo(HttpResponse& res) const;
};

}  // namespace unicorv::hoard::hoardserver::api::v2http::httptypes
