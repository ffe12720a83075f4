/*
 * Turns errors into API Status values and gives short plain-text answers that need no serializer.
 * ErrorToAPIStatus is the common path from an error to a status code, while Forbidden,
 * InternalError and NotFound compose their own text and send it through SendText.
 */
#include "server/endpoints/handlers/responsewriters/errors.h"

#include <fmt/format.h>

#include "base/strings/quote.h"
#include "machinery/api/errors/errors.h"
#include "machinery/util/runtime/runtime.h"
#include "server/storage/errors.h"

namespace unicorv::server::endpoints::handlers::responsewriters {

namespace bh = base::http::bh;
using base::strings::Quote;

metav1::Status ErrorToAPIStatus(const Error& err) {
  if (const auto* s = dynamic_cast<const machinery::api::errors::APIStatus*>(err.value())) {
    metav1::Status st = s->Status();
    // The text is filled in first because the code depends on it: an empty text with code 0
    // becomes "Failure" and then 500. Any other text with code 0 keeps the 0, which SafeCode later
    // makes 500.
    if (st.Status_.empty()) st.Status_ = "Failure";
    if (st.Code == 0) {
      if (st.Status_ == "Success") st.Code = 200;
      else if (st.Status_ == "Failure") st.Code = 500;
    }
    return st;
  }
  // Conflicts are reported to the error handlers too; only their code differs.
  int32_t code = storage::IsResourceVersionConflict(err) ? 409 : 500;
  machinery::util::runtime::HandleError(
      base::Internal("apiserver received an error that is not an metav1.Status: " + err.Text()));
  metav1::Status st;
  st.Status_ = "Failure";
  st.Code = code;
  st.Message = err.Text();
  return st;
}

// Works in one pass, so the "&" of an inserted entity is not escaped again: "a<b&c" becomes
// "a&lt;b&amp;c". A second call on that result would escape it again.
std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string RequestURI(const base::http::ServerRequest& req) {
  auto t = req.msg.target();
  return std::string(t.data(), t.size());
}

// Keeps three-digit codes: 100 and 999 pass, 99 and 1000 become 500.
int SafeCode(int code) { return code < 100 || code > 999 ? 500 : code; }

namespace {
// Casts `code` without SafeCode, so callers must pass a valid one. With `typed` false no
// Content-Type is set.
void SendText(base::http::ResponseWriter& w, int code, std::string body, bool typed) {
  base::http::Response res{static_cast<bh::status>(code), 11};
  if (typed) {
    res.set(bh::field::content_type, "text/plain");
    res.set("X-Content-Type-Options", "nosniff");
  }
  res.body() = std::move(body);
  (void)w.Send(std::move(res));
}
}  // namespace

void Forbidden(const authorization::authorizer::Attributes& a, base::http::ResponseWriter& w,
               const base::http::ServerRequest&, std::string_view reason) {
  std::string user = a.GetUser() ? a.GetUser()->GetName() : "";
  std::string msg;
  if (!a.IsResourceRequest()) {
    msg = fmt::format("User {} cannot {} path {}.", Quote(user), a.GetVerb(), Quote(a.GetPath()));
  } else {
    std::string resource = a.GetResource();
    // The group comes before the subresource: "deployments", "apps" and "scale" give
    // "deployments.apps/scale".
    if (!a.GetAPIGroup().empty()) resource += "." + a.GetAPIGroup();
    if (!a.GetSubresource().empty()) resource += "/" + a.GetSubresource();
    if (!a.GetNamespace().empty()) {
      msg = fmt::format("User {} cannot {} {} in the namespace {}.", Quote(user), a.GetVerb(), resource,
                        Quote(a.GetNamespace()));
    } else {
      msg = fmt::format("User {} cannot {} {} at the cluster scope.", Quote(user), a.GetVerb(), resource);
    }
  }
  // Escapes the finished sentence once, so its parts must not be escaped earlier.
  msg = Sanitize(msg);
  SendText(w, 403, reason.empty() ? msg : msg + ": " + Quote(reason), true);
}

void InternalError(base::http::ResponseWriter& w, const base::http::ServerRequest& req, const Error& err) {
  SendText(w, 500, "Internal Server Error: " + Quote(Sanitize(RequestURI(req))) + ": " + err.Text(), true);
  machinery::util::runtime::HandleError(err.ToStatus());
}

void NotFound(base::http::ResponseWriter& w, const base::http::ServerRequest& req) {
  SendText(w, 404, "Not Found: " + Quote(Sanitize(RequestURI(req))), false);
}

}  // namespace unicorv::server::endpoints::handlers::responsewriters
