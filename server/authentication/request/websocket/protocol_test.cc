/*
 * Runs the protocol authenticator over a table of requests and checks both the response and what
 * remains of the protocol header. Each row gets a fresh request, because a success edits the
 * header in place.
 */
#include "server/authentication/request/websocket/protocol.h"

#include <gtest/gtest.h>

#include "base/http/http.h"
#include "machinery/reflect/json.h"

namespace unicorv::server::authentication::request::websocket {
namespace {

using authenticator::Response;

// Does the reverse of the decoder: "good/token" encodes to "Z29vZC90b2tlbg==" and loses its
// padding, leaving 14 characters, to which the decoder adds two '=' again.
std::string Proto(std::string_view token) {
  std::string s = machinery::reflect::Base64Encode(token);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return std::string(kBearerProtocolPrefix) + s;
}

TEST(WebSocketProtocolTest, TokenInTheProtocolList) {
  // The fake answers not recognised for any other token, so the error expected for the unknown
  // token has to come from the protocol authenticator.
  auto auth = NewProtocolAuthenticator(authenticator::MakeTokenFunc([](const endpoints::request::Context&,
                                                                      std::string_view t) {
    if (t == "good/token") return Response::Authenticated(user::MakeInfo("alice", "", std::vector<std::string>{}));
    return Response::NotRecognised();
  }));
  struct Case {
    const char* label;
    bool upgrade;
    std::string protocols;  // "" : no header
    bool ok;
    bool error;
    const char* left;  // the header afterwards; nullptr: gone
  } cases[] = {
      {"token and a subprotocol", true, "v4.channel.corvane.internal, " + Proto("good/token"), true, false,
       "v4.channel.corvane.internal"},
      {"token alone", true, Proto("good/token"), true, false, nullptr},
      {"unknown token", true, Proto("other"), false, true, ""},
      {"two tokens", true, Proto("good/token") + "," + Proto("good/token"), false, true, ""},
      {"bad base64url", true, std::string(kBearerProtocolPrefix) + "a+b", false, true, ""},
      {"no token protocol", true, "v4.channel.corvane.internal", false, false, ""},
      {"not an upgrade", false, Proto("good/token"), false, false, ""},
      {"no header", true, "", false, false, nullptr},
  };
  for (const Case& c : cases) {
    base::http::ServerRequest req;
    if (c.upgrade) {
      req.msg.set(base::http::bh::field::connection, "Upgrade");
      req.msg.set(base::http::bh::field::upgrade, "websocket");
    }
    if (!c.protocols.empty()) req.msg.set(base::http::bh::field::sec_websocket_protocol, c.protocols);
    Response r = auth->AuthenticateRequest(endpoints::request::Context(), req);
    EXPECT_EQ(r.Succeeded(), c.ok) << c.label;
    // Checked apart from success because a failed row may be a refusal with an error or a request
    // that simply was not recognised.
    EXPECT_EQ(!r.error.ok(), c.error) << c.label << ": " << r.error.message();
    auto it = req.msg.find(base::http::bh::field::sec_websocket_protocol);
    // The expected header has three forms: a null pointer means absent, text means exactly that
    // value, and an empty text means the original list is unchanged. The last covers refused
    // tokens as well as requests that were not recognised.
    if (c.left == nullptr) {
      EXPECT_EQ(it, req.msg.end()) << c.label;
    } else if (*c.left != '\0') {
      ASSERT_NE(it, req.msg.end()) << c.label;
      EXPECT_EQ(authenticator::HeaderView(it->value()), c.left) << c.label;
    } else {
      EXPECT_EQ(authenticator::HeaderView(it->value()), c.protocols) << c.label << ": left alone";
    }
  }
}

}  // namespace
}  // namespace unicorv::server::authentication::request::websocket
