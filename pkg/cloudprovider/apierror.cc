/*
 * Carries a cloud API's error through a base::Status as plain text. One function writes the HTTP
 * status and the reason words into a bracketed prefix of the message, and another finds that
 * prefix and reads it back. The two predicates go through the same reader, so the written layout
 * and the parsing have to change together.
 */
#include "pkg/cloudprovider/apierror.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace unicorv::pkg::cloudprovider {
namespace {

// The marker that starts the machine-readable part of the message.
constexpr std::string_view kMark = "[cloud api http=";

// The listed codes match first; another status of 500 or more, such as 503, becomes kUnavailable,
// and one like 302 or 418 becomes kUnknown.
base::Code CodeFor(int http) {
  switch (http) {
    case 400: return base::Code::kInvalidArgument;
    case 401: return base::Code::kUnauthenticated;
    case 403: return base::Code::kPermissionDenied;
    case 404: return base::Code::kNotFound;
    case 409: return base::Code::kAlreadyExists;
    case 412: return base::Code::kFailedPrecondition;
    case 429: return base::Code::kResourceExhausted;
    default: return http >= 500 ? base::Code::kUnavailable : base::Code::kUnknown;
  }
}

}  // namespace

base::Status MakeApiError(const ApiError& e) {
  std::string reasons;
  for (const auto& r : e.reasons) reasons += (reasons.empty() ? "" : ",") + r;
  // Code 404 with reasons a and b gives "[cloud api http=404 reasons=a,b] " followed by the
  // message.
  return base::Status(CodeFor(e.http_code), fmt::format("{}{} reasons={}] {}", kMark, e.http_code, reasons, e.message));
}

std::optional<ApiError> AsApiError(const base::Status& s) {
  const std::string& m = s.message();
  // The marker may stand anywhere in the message, so context put in front of it does not hide the
  // error.
  size_t at = m.find(kMark);
  if (s.ok() || at == std::string::npos) return std::nullopt;
  ApiError e;
  const char* p = m.data() + at + kMark.size();
  auto [end, ec] = std::from_chars(p, m.data() + m.size(), e.http_code);
  if (ec != std::errc()) return std::nullopt;
  std::string_view rest(end, m.data() + m.size() - end);
  constexpr std::string_view kReasons = " reasons=";
  if (!rest.starts_with(kReasons)) return std::nullopt;
  rest.remove_prefix(kReasons.size());
  // The first "] " ends the list, so a reason reads back whole only if it holds neither that pair
  // nor a comma.
  size_t close = rest.find("] ");
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view list = rest.substr(0, close);
  while (!list.empty()) {
    size_t comma = list.find(',');
    e.reasons.emplace_back(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  e.message = std::string(rest.substr(close + 2));
  return e;
}

bool IsHttpCode(const base::Status& s, int code) {
  auto e = AsApiError(s);
  return e && e->http_code == code;
}

bool HasReason(const base::Status& s, std::string_view reason) {
  auto e = AsApiError(s);
  return e && std::find(e->reasons.begin(), e->reasons.end(), reason) != e->reasons.end();
}

}  // namespace unicorv::pkg::cloudprovider
