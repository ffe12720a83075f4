/*
 * Turns calls on the members API into HTTP requests and their JSON answers into members or errors.
 * Each call wraps its verb, path suffix and body in a MembersAction, hands that to the HTTPClient,
 * checks the status against the codes it accepts, and only then looks at the body, if it needs it.
 * The two public decoders work on plain text and are also what the API methods use. Decoding
 * problems come back as a status, not as an exception.
 */
#include "hoard/client/members.h"

#include <rapidjson/document.h>
#include <strings.h>

#include <fmt/format.h>
#include <utility>

#include "base/strings/url.h"
#include "hoard/pkg/types/types.h"

namespace unicorv::hoard::client {

namespace bh = base::http::bh;

namespace {

constexpr std::string_view kMembersPrefix = "/v2/members";

using JsonValue = rapidjson::Value;

// Appends to `out` and never clears it, so a field that occurs twice in one member adds up both
// lists. Null counts as no strings. On an error `out` may already hold the strings before the bad
// one.
base::Status DecodeStrings(const JsonValue& v, std::string_view name, std::vector<std::string>* out) {
  if (v.IsNull()) return base::OkStatus();
  if (!v.IsArray()) return base::InvalidArgument(fmt::format("json: cannot decode {} into a list of strings", name));
  for (const auto& e : v.GetArray()) {
    if (!e.IsString()) return base::InvalidArgument(fmt::format("json: cannot decode {} into a list of strings", name));
    // Passes the length along, because a JSON string may contain a zero byte that would otherwise
    // cut it short.
    out->emplace_back(e.GetString(), e.GetStringLength());
  }
  return base::OkStatus();
}

// Field names must match exactly, and unknown ones are skipped so that a server may add more. A
// null value or null field leaves the member as it was. On an error `m` may be half filled; both
// callers then drop it.
base::Status DecodeMemberValue(const JsonValue& v, Member* m) {
  if (v.IsNull()) return base::OkStatus();
  if (!v.IsObject()) return base::InvalidArgument("json: cannot decode a member from a non-object");
  for (auto& f : v.GetObject()) {
    std::string_view k(f.name.GetString(), f.name.GetStringLength());
    const JsonValue& x = f.value;
    if (k == "id" || k == "name") {
      if (x.IsNull()) continue;
      if (!x.IsString()) return base::InvalidArgument(fmt::format("json: cannot decode {} into a string", k));
      (k == "id" ? m->ID : m->Name).assign(x.GetString(), x.GetStringLength());
    } else if (k == "peerURLs") {
      UNICORV_RETURN_IF_ERROR(DecodeStrings(x, k, &m->PeerURLs));
    } else if (k == "clientURLs") {
      UNICORV_RETURN_IF_ERROR(DecodeStrings(x, k, &m->ClientURLs));
    }
  }
  return base::OkStatus();
}

base::Result<rapidjson::Document> Parse(std::string_view json) {
  rapidjson::Document doc;
  // The iterative parser keeps its nesting state on the heap, so deeply nested input cannot
  // exhaust the call stack as the default recursive one could.
  doc.Parse<rapidjson::kParseIterativeFlag>(json.data(), json.size());
  if (doc.HasParseError()) return base::InvalidArgument("json: invalid JSON in the answer");
  return doc;
}

// Yields a failure either way: the server's error if the body can be read, otherwise the reason
// why it cannot. A missing or null message still gives a MembersError, with empty text.
Failure DecodeMembersError(std::string_view json) {
  auto doc = Parse(json);
  if (!doc.ok()) return doc.status();
  MembersError e;
  if (!doc->IsObject()) return base::InvalidArgument("json: cannot decode an error from a non-object");
  if (auto it = std::as_const(*doc).FindMember("message"); it != std::as_const(*doc).MemberEnd() && !it->value.IsNull()) {
    if (!it->value.IsString()) return base::InvalidArgument("json: cannot decode message into a string");
    e.Message.assign(it->value.GetString(), it->value.GetStringLength());
  }
  return e;
}

// Does not abort, despite the name: the caller gets an error such as "unexpected status code 500"
// to return.
base::Status AssertStatusCode(unsigned got, std::initializer_list<unsigned> want) {
  for (unsigned w : want) {
    if (got == w) return base::OkStatus();
  }
  return base::UnknownError(fmt::format("unexpected status code {}", got));
}

types::URL MembersURL(const types::URL& ep, std::string_view suffix) {
  types::URL u = ep;
  u.Path = base::strings::JoinPath(ep.Path, kMembersPrefix);
  // Without a suffix the URL names the collection itself, as List and Add need.
  if (!suffix.empty()) u.Path = base::strings::JoinPath(u.Path, suffix);
  // The copied RawPath belongs to the endpoint's old path and would no longer agree with Path.
  u.RawPath.clear();
  return u;
}

std::string EncodePeerURLs(const types::URLs& urls) {
  std::string out = "{\"peerURLs\":[";
  bool first = true;
  for (const auto& u : urls) {
    if (!first) out += ',';
    first = false;
    out += '"';
    for (char c : u.String()) {
      // A bare quote would end the JSON string early, and a bare backslash would start an escape.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]}";
}

// Owns its suffix and body and builds a fresh message on each call, so one action can produce
// requests for several endpoints.
class MembersAction : public HTTPAction {
 public:
  MembersAction(bh::verb method, std::string suffix, std::optional<std::string> body)
      : method_(method), suffix_(std::move(suffix)), body_(std::move(body)) {}
  base::Result<ActionRequest> HTTPRequest(const types::URL& ep) const override {
    base::http::Request m;
    m.method(method_);
    m.version(11);
    if (body_) {
      m.set(bh::field::content_type, "application/json");
      m.body() = *body_;
    }
    return ActionRequest{MembersURL(ep, suffix_), std::move(m)};
  }

 private:
  bh::verb method_;
  std::string suffix_;
  // Unset means no body and no content type, which differs from an empty body.
  std::optional<std::string> body_;
};

class HTTPMembersAPI : public MembersAPI {
 public:
  explicit HTTPMembersAPI(HTTPClient* client) : client_(client) {}

  Outcome<std::vector<Member>> List(const Context& ctx) override {
    auto res = client_->Do(ctx, MembersAction(bh::verb::get, "", std::nullopt));
    // Comes first in each method: after a failed exchange there is no answer whose status could be
    // read.
    if (!res.ok()) return res.failure();
    if (auto e = AssertStatusCode(res->result_int(), {200}); !e.ok()) return e;
    auto list = DecodeMemberCollection(res->body());
    if (!list.ok()) return list.status();
    return std::move(*list);
  }

  Outcome<Member> Leader(const Context& ctx) override {
    auto res = client_->Do(ctx, MembersAction(bh::verb::get, "leader", std::nullopt));
    if (!res.ok()) return res.failure();
    if (auto e = AssertStatusCode(res->result_int(), {200}); !e.ok()) return e;
    auto m = DecodeMember(res->body());
    if (!m.ok()) return m.status();
    return std::move(*m);
  }

  Outcome<Member> Add(const Context& ctx, std::string_view peer_url) override {
    // A list of one, so that a single URL passes the same checks as the list in Update, before any
    // request is made.
    auto urls = types::NewURLs({std::string(peer_url)});
    if (!urls.ok()) return urls.status();
    auto res = client_->Do(ctx, MembersAction(bh::verb::post, "", EncodePeerURLs(*urls)));
    if (!res.ok()) return res.failure();
    if (auto e = AssertStatusCode(res->result_int(), {201, 409}); !e.ok()) return e;
    // Must come before DecodeMember, which skips unknown fields: {"message":"..."} would pass
    // there as an empty member, and the conflict would look like success.
    if (res->result_int() == 409) return DecodeMembersError(res->body());
    auto m = DecodeMember(res->body());
    if (!m.ok()) return m.status();
    return std::move(*m);
  }

  Done Update(const Context& ctx, std::string_view id, const std::vector<std::string>& peer_urls) override {
    auto urls = types::NewURLs(peer_urls);
    if (!urls.ok()) return urls.status();
    auto res = client_->Do(ctx, MembersAction(bh::verb::put, std::string(id), EncodePeerURLs(*urls)));
    if (!res.ok()) return res.failure();
    if (auto e = AssertStatusCode(res->result_int(), {204, 404, 409}); !e.ok()) return e;
    // Returns before any decoding, since a 204 answer has no body to parse.
    if (res->result_int() == 204) return {};
    return DecodeMembersError(res->body());
  }

  Done Remove(const Context& ctx, std::string_view id) override {
    auto res = client_->Do(ctx, MembersAction(bh::verb::delete_, std::string(id), std::nullopt));
    if (!res.ok()) return res.failure();
    // Here 404 is an unexpected status, not a MembersError as in Update. The body is not read in
    // either case.
    if (auto e = AssertStatusCode(res->result_int(), {204, 410}); !e.ok()) return e;
    return {};
  }

 private:
  HTTPClient* client_;
};

}  // namespace

// The strings are copied out of the parsed document, so the member outlives it. JSON null gives an
// empty member, not an error.
base::Result<Member> DecodeMember(std::string_view json) {
  UNICORV_ASSIGN_OR_RETURN(auto doc, Parse(json));
  Member m;
  UNICORV_RETURN_IF_ERROR(DecodeMemberValue(doc, &m));
  return m;
}

base::Result<std::vector<Member>> DecodeMemberCollection(std::string_view json) {
  UNICORV_ASSIGN_OR_RETURN(auto doc, Parse(json));
  std::vector<Member> out;
  if (doc.IsNull()) return out;
  if (!doc.IsObject()) return base::InvalidArgument("json: cannot decode the member list from a non-object");
  for (auto& f : std::as_const(doc).GetObject()) {
    if (strcasecmp(f.name.GetString(), "members") != 0) continue;
    if (f.value.IsNull()) continue;
    if (!f.value.IsArray()) return base::InvalidArgument("json: cannot decode members into a list");
    // If the list occurs twice, say as "members" and "MEMBERS", the last one wins. A later null
    // does not count, because it is skipped above.
    out.clear();
    for (const auto& e : f.value.GetArray()) {
      Member m;
      // One bad element fails the whole list, while a null element becomes an empty member.
      UNICORV_RETURN_IF_ERROR(DecodeMemberValue(e, &m));
      out.push_back(std::move(m));
    }
  }
  return out;
}

std::unique_ptr<MembersAPI> NewMembersAPI(HTTPClient* client) { return std::make_unique<HTTPMembersAPI>(client); }

}  // namespace unicorv::hoard::client
