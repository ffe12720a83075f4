// Answers, error writing, paths, forms and the routing helpers shared by the
// version-2 handlers.

#include <cctype>
#include <cstdlib>
#include <set>

#include "base/http/bounded_parser.h"
#include "base/http/redirect.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "base/strings/url.h"
#include "hoard/hoardserver/api/capability.h"
#include "hoard/hoardserver/api/v2http/handlers.h"
#include "hoard/hoardserver/api/v2http/http.h"
#include "hoard/hoardserver/errors.h"
#include "hoard/hoardserver/membership/cluster.h"

namespace unicorv::hoard::hoardserver::api::v2http {

// Beast writes HTTP/1.1 as the number 11. The status is cast without a check, so it must be a
// valid HTTP status code.
http::Response NewResponse(int status) { return http::Response{static_cast<http::bh::status>(status), 11}; }

// The payload headers are derived from the body, so the body must be complete before this call. A
// failed send is only logged at debug level, as no second answer can be given.
void Finish(http::ResponseWriter& w, http::Response res) {
  res.prepare_payload();
  base::Status st = w.Send(std::move(res));
  if (!st.ok()) base::LogDebug("error writing answer ({})", st.message());
}

std::string EscapeHTML(std::string json) {
  size_t extra = 0;
  // Each of these grows from one byte to six, hence 5 extra.
  for (char c : json) extra += (c == '<' || c == '>' || c == '&') ? 5 : 0;
  // The usual text needs no change and is returned without a copy. The two-byte test is broader
  // than the separators themselves, so other punctuation with this prefix takes the loop and comes
  // out unchanged.
  if (extra == 0 && json.find("\xe2\x80") == std::string::npos) return json;
  std::string out;
  out.reserve(json.size() + extra);
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
      out += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Returns true without writing anything, or false after sending 405, so the caller must return on
// false. When the loop ends without a match, allow holds the complete list, for example
// "GET,HEAD".
bool AllowMethod(const http::ServerRequest& r, http::ResponseWriter& w,
                 std::initializer_list<std::string_view> methods) {
  std::string_view m(r.msg.method_string().data(), r.msg.method_string().size());
  std::string allow;
  for (std::string_view a : methods) {
    if (a == m) return true;
    if (!allow.empty()) allow += ",";
    allow += a;
  }
  http::Response res = http::PlainError(405, "Method Not Allowed");
  res.set(http::bh::field::allow, allow);
  Finish(w, std::move(res));
  return false;
}

// Keeps the concrete error type, because WriteError chooses the answer's format and status by it.
HandlerError FromFailure(const auth::Failure& f) {
  if (const auto* a = std::get_if<auth::Error>(&f)) return *a;
  if (const auto* e = std::get_if<error::Error>(&f)) return *e;
  return std::get<base::Status>(f);
}

pkg::logutil::MergeLogger& MergeLog() {
  static auto* log = [] {
    // The process log is made first, so that it outlives this logger's
    // thread, which is stopped at exit before the log goes.
    base::LogDebug("v2http: merged log starting");
    // Never deleted: at exit the logger is stopped but the object remains, so a reference obtained
    // from MergeLog stays valid.
    auto* l = new pkg::logutil::MergeLogger(pkg::logutil::ProcessLogSink("hoardserver/api/v2http"));
    std::atexit([] { MergeLog().Stop(); });
    return l;
  }();
  return *log;
}

// Sends exactly one answer, chosen by the type held in e. The response is taken by value and moved
// out on sending. r is used only for the log line and may be null.
void WriteError(http::ResponseWriter& w, http::Response res, const http::ServerRequest* r, const HandlerError& e) {
  auto write_http_error = [&](const HTTPError& he) {
    he.WriteTo(res);
    res.body() = EscapeHTML(std::move(res.body()));
    res.prepare_payload();
    base::Status st = w.Send(std::move(res));
    if (!st.ok()) {
      base::LogDebug("error writing HTTPError ({}) to {}", st.message(), r ? r->conn.remote_addr : "");
    }
  };
  if (const auto* a = std::get_if<auth::Error>(&e)) {
    write_http_error(HTTPError{a->Errmsg, a->Status});
  } else if (const auto* he = std::get_if<HTTPError>(&e)) {
    write_http_error(*he);
  } else if (const auto* te = std::get_if<error::Error>(&e)) {
    te->WriteTo(res);
    res.body() = EscapeHTML(std::move(res.body()));
    Finish(w, std::move(res));
  } else {
    // A plain status is internal: its text goes to the merged log and the client sees only a
    // general 500. The four known cluster troubles are logged as they are, anything else is marked
    // as unexpected.
    const base::Status& st = std::get<base::Status>(e);
    if (base::Is(st, kErrTimedOutLeaderFailure) || base::Is(st, kErrTimedOutConnectionLost) ||
        base::Is(st, kErrNotEnoughStartedMembers) || base::Is(st, kErrUnhealthyCluster)) {
      MergeLog().MergeErrorf("{}", st.message());
    } else {
      MergeLog().MergeErrorf("got unexpected response error ({})", st.message());
    }
    write_http_error(HTTPError{"Internal Server Error", 500});
  }
}

void SetClusterID(http::Response& res, uint64_t cluster_id) {
  res.set("X-Hoard-Cluster-ID", membership::IDString(cluster_id));
}

// ---- Paths and forms -------------------------------------------------------

std::string CleanPath(std::string_view p) { return base::strings::CleanPath(p); }

base::Status ParseQuery(std::string_view query, Form& form) { return base::strings::ParseQuery(query, form); }

namespace {

bool IsTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Returns i itself when no token starts there; callers detect a missing token by that.
size_t TokenEnd(std::string_view s, size_t i) {
  while (i < s.size() && IsTokenChar(s[i])) ++i;
  return i;
}

size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// The end of the quoted string that starts at s[i], or npos when it is not
// closed.
size_t QuotedEnd(std::string_view s, size_t i) {
  // s[i] must be the opening quote, which the loop steps over. A backslash skips the character
  // after it, so in "a\"b" the inner quote at index 3 does not close the string, and the result is
  // 6, one past the last quote.
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// A Content-Type must be a media type ("type/subtype", or a bare type)
// followed by "; name=value" parameters (value a token or quoted string),
// trailing semicolons aside: a sender whose form type is garbled learns so
// rather than having its body ignored.
base::Status CheckMediaType(std::string_view ct) {
  // Each step leaves j at the end or on a ';'. For "a/b; c=d" the type ends at j = 3, the name is
  // at 5, the '=' at 6, and the value ends at 8, the size, which ends the loop.
  size_t i = SkipBlanks(ct, 0);
  size_t j = TokenEnd(ct, i);
  if (j == i) return base::InvalidArgument("mime: no media type");
  j = SkipBlanks(ct, j);
  if (j < ct.size() && ct[j] == '/') {
    size_t k = TokenEnd(ct, SkipBlanks(ct, j + 1));
    if (k == SkipBlanks(ct, j + 1)) return base::InvalidArgument("mime: expected token after slash");
    j = SkipBlanks(ct, k);
  }
  if (j < ct.size() && ct[j] != ';') return base::InvalidArgument("mime: unexpected content after media subtype");
  std::set<std::string> names;
  while (j < ct.size()) {  // at a ';'
    j = SkipBlanks(ct, j + 1);
    // Here j is at the end or at the next ';', so the loop either stops or moves on; "a/b;" and
    // "a/b;;" are both accepted.
    if (j == ct.size() || ct[j] == ';') continue;  // an empty parameter
    size_t k = TokenEnd(ct, j);
    if (k == j) return base::InvalidArgument("mime: invalid media parameter");
    std::string name = base::strings::ToLower(ct.substr(j, k - j));
    k = SkipBlanks(ct, k);
    if (k == ct.size() || ct[k] != '=') return base::InvalidArgument("mime: invalid media parameter");
    k = SkipBlanks(ct, k + 1);
    size_t end = k < ct.size() && ct[k] == '"' ? QuotedEnd(ct, k) : TokenEnd(ct, k);
    // end == k is a missing bare value, as in "a=". An empty quoted value passes, since its end
    // lies two past k.
    if (end == std::string_view::npos || end == k) return base::InvalidArgument("mime: invalid media parameter");
    // Names were lowered above, so "A=1; a=2" counts as a duplicate.
    if (!names.insert(name).second) return base::InvalidArgument("mime: duplicate parameter name");
    j = SkipBlanks(ct, end);
    if (j < ct.size() && ct[j] != ';') return base::InvalidArgument("mime: invalid media parameter");
  }
  return base::OkStatus();
}

}  // namespace

// Merges body and query into one form. Only PUT and POST bodies are considered, and only those of
// the form type; another well-formed type leaves the body unread and still yields the query
// values. Any parse error refuses the whole request.
base::Result<Form> ParseForm(const http::ServerRequest& r) {
  Form form;
  auto m = r.msg.method();
  if (m == http::bh::verb::put || m == http::bh::verb::post) {
    std::string_view ct(r.msg[http::bh::field::content_type].data(), r.msg[http::bh::field::content_type].size());
    // No type at all is an opaque body.
    if (!ct.empty()) UNICORV_RETURN_IF_ERROR(CheckMediaType(ct));
    std::string media = base::strings::ToLower(base::strings::Trim(ct.substr(0, ct.find(';')), " \t"));
    if (media == "application/x-www-form-urlencoded") {
      // The limit is repeated here because RequestLogger exempts the keys paths.
      if (r.msg.body().size() > kMaxRequestBodyBytes) return base::InvalidArgument("http: POST too large");
      UNICORV_RETURN_IF_ERROR(ParseQuery(r.msg.body(), form));
    }
  }
  Form query;
  UNICORV_RETURN_IF_ERROR(ParseQuery(r.raw_query, query));
  // Query values are appended after the body's, and FormValue returns the first, so the body wins:
  // value=1 in the body and value=2 in the query give {"1", "2"} and thus "1".
  for (auto& [k, vs] : query) {
    auto& dst = form[k];
    dst.insert(dst.end(), std::make_move_iterator(vs.begin()), std::make_move_iterator(vs.end()));
  }
  return form;
}

// A missing key and an empty value both give "", so a caller that must tell them apart has to look
// in the form itself.
std::string FormValue(const Form& f, const std::string& key) {
  auto it = f.find(key);
  if (it == f.end() || it->second.empty()) return "";
  return it->second.front();
}

// ---- Routing ---------------------------------------------------------------

namespace {

}  // namespace

http::Handler CleanPathRedirect(std::shared_ptr<http::Mux> mux) {
  return [mux](http::ServerRequest& r, http::ResponseWriter& w) {
    // "/v2/keys//a" becomes "/v2/keys/a" and is redirected. "/v2/keys/" loses its slash in
    // cleaning, gets it back below, and so equals the original and goes on to the mux.
    std::string clean = CleanPath(r.path);
    // A trailing slash is part of the route ("/v2/keys/"), so it stays.
    if (r.path.size() > 1 && r.path.back() == '/' && clean != "/") clean += "/";
    if (!r.path.empty() && r.path[0] == '/' && clean != r.path) {
      // The path was decoded: escaped again, a "?" or line break it held
      // stays part of the path instead of starting a query or a header.
      std::string location = base::strings::PathEscape(clean);
      // The query is added as received, after the path was escaped; escaping the two together
      // would turn the "?" into part of the path.
      if (!r.raw_query.empty()) location += "?" + r.raw_query;
      if (http::FieldTooLarge(std::string_view("Location").size(), location.size())) {
        Finish(w, http::RedirectTo(301, location));  // 414: too long for its field
        return;
      }
      http::Response res = NewResponse(301);
      res.set(http::bh::field::location, location);
      res.set(http::bh::field::content_type, "text/html; charset=utf-8");
      // The location may contain quotes from the raw query, which would end the href attribute
      // early if they were not escaped.
      res.body() = "<a href=\"" + base::strings::HTMLEscape(location) + "\">Moved Permanently</a>.\n\n";
      Finish(w, std::move(res));
      return;
    }
    mux->Serve(r, w);
  };
}

namespace {

void NotCapable(http::ResponseWriter& w, const http::ServerRequest& r, const std::string& capability) {
  WriteError(w, NewResponse(500), &r,
             HTTPError{"Not capable of accessing " + capability + " feature during rolling upgrades.", 500});
}

}  // namespace

// The capability is looked up on every request rather than when the route is built, so a feature
// becomes reachable once the cluster supports it, without building the handler again.
http::Handler CapabilityHandler(std::shared_ptr<Server> s, std::string capability, http::Handler h) {
  return [s = std::move(s), capability = std::move(capability), h = std::move(h)](http::ServerRequest& r,
                                                                                 http::ResponseWriter& w) {
    if (s->IsCapabilityEnabled(capability)) {
      h(r, w);
      return;
    }
    NotCapable(w, r, capability);
  };
}

}  // namespace unicorv::hoard::hoardserver::api::v2http
