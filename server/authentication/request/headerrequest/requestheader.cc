/*
 * Reads a user from configured request headers and, through NewSecure, puts that reader behind a
 * client certificate verifier. New trims and checks the names, and the reader then collects user,
 * groups and extra values before it strips the headers. The reader strips only when it found a
 * user, so NewSecure also gives the verifier a callback that does the same strip. Both must work
 * from the same trimmed names.
 */
#include "server/authentication/request/headerrequest/requestheader.h"

#include <memory>
#include <utility>

#include "base/file.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "server/authentication/request/x509/x509.h"

namespace unicorv::server::authentication::request::headerrequest {
namespace {

using authenticator::Response;

// The length check comes first, so a name shorter than the prefix never matches. A name equal to
// the prefix does.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         base::strings::ToLower(s.substr(0, prefix.size())) == base::strings::ToLower(prefix);
}

class RequestHeaderAuthRequestHandler final : public authenticator::Request {
 public:
  explicit RequestHeaderAuthRequestHandler(HeaderNames names) : names_(std::move(names)) {}

  Response AuthenticateRequest(const endpoints::request::Context&,
                               base::http::ServerRequest& req) const override {
    std::string name = HeaderValue(req.msg, names_.name_headers);
    // Without a user name the groups and extra values count for nothing, and the reader itself
    // leaves the headers in place.
    if (name.empty()) return Response::NotRecognised();
    std::vector<std::string> groups = AllHeaderValues(req.msg, names_.group_headers);
    user::ExtraMap extra = NewExtra(req.msg, names_.extra_header_prefixes);
    // Must come after all three reads, which return owned strings, so erasing the fields does not
    // touch the collected values.
    StripHeaders(req.msg, names_);
    return Response::Authenticated(
        user::MakeInfo(std::move(name), std::string(), std::move(groups), std::move(extra)));
  }

 private:
  const HeaderNames names_;
};

}  // namespace

base::Result<std::vector<std::string>> TrimHeaders(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& n : names) {
    std::string_view t = base::strings::TrimSpace(n);
    // One blank name fails the whole list. This matters most for prefixes: an empty one would
    // match every header, and StripHeaders would then empty the message.
    if (t.empty()) return base::InvalidArgument("empty header " + base::strings::Quote(n));
    out.emplace_back(t);
  }
  return out;
}

std::string HeaderValue(const base::http::Request& msg, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    auto it = msg.find(n);
    // A name that is absent or has an empty value falls through to the next, so the order of the
    // configured names is their priority.
    if (it != msg.end() && !it->value().empty()) return std::string(authenticator::HeaderView(it->value()));
  }
  return {};
}

std::vector<std::string> AllHeaderValues(const base::http::Request& msg,
                                         const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    auto [b, e] = msg.equal_range(n);
    // Walks repeated headers too: values "one", "two" and "" under the same name give the groups
    // "one" and "two".
    for (auto it = b; it != e; ++it) {
      if (!it->value().empty()) out.emplace_back(authenticator::HeaderView(it->value()));
    }
  }
  return out;
}

user::ExtraMap NewExtra(const base::http::Request& msg, const std::vector<std::string>& prefixes) {
  user::ExtraMap extra;
  for (const std::string& p : prefixes) {
    for (const auto& f : msg) {
      std::string_view name = authenticator::HeaderView(f.name_string());
      if (!HasPrefixFold(name, p)) continue;
      // With the prefix "X-Remote-Extra-" (15 characters), "X-Remote-Extra-Scopes" gets the key
      // "scopes". Headers that differ only in letter case share a key and add to its list; empty
      // values are kept, unlike for groups.
      extra[base::strings::ToLower(name.substr(p.size()))].emplace_back(authenticator::HeaderView(f.value()));
    }
  }
  return extra;
}

void StripHeaders(base::http::Request& msg, const HeaderNames& names) {
  for (const std::string& n : names.name_headers) msg.erase(n);
  for (const std::string& n : names.group_headers) msg.erase(n);
  for (const std::string& p : names.extra_header_prefixes) {
    for (auto it = msg.begin(); it != msg.end();) {
      if (HasPrefixFold(authenticator::HeaderView(it->name_string()), p)) {
        // Erasing invalidates the iterator, so the loop goes on from the one erase returns and
        // steps forward only when nothing was removed.
        it = msg.erase(it);
      } else {
        ++it;
      }
    }
  }
}

base::Result<authenticator::RequestPtr> New(HeaderNames names) {
  UNICORV_ASSIGN_OR_RETURN(names.name_headers, TrimHeaders(names.name_headers));
  UNICORV_ASSIGN_OR_RETURN(names.group_headers, TrimHeaders(names.group_headers));
  UNICORV_ASSIGN_OR_RETURN(names.extra_header_prefixes, TrimHeaders(names.extra_header_prefixes));
  return authenticator::RequestPtr(
      std::make_shared<const RequestHeaderAuthRequestHandler>(std::move(names)));
}

base::Result<authenticator::RequestPtr> NewSecure(const std::string& client_ca_file,
                                                  std::set<std::string> allowed_names,
                                                  HeaderNames names) {
  // Takes a copy of the names, which are needed again below. Its success also proves that all
  // three lists trim without error, which is what allows the unchecked dereferences of TrimHeaders
  // further down.
  UNICORV_ASSIGN_OR_RETURN(authenticator::RequestPtr headers, New(names));
  if (client_ca_file.empty()) return base::InvalidArgument("missing clientCA file");
  base::Result<std::string> pem = base::ReadFile(client_ca_file);
  if (!pem.ok()) {
    return base::Status(pem.status().code(),
                        "error reading " + client_ca_file + ": " + pem.status().message());
  }
  base::Result<x509::VerifyOptions> opts = x509::OptionsFromPEM(*pem);
  if (!opts.ok()) {
    return base::Status(opts.status().code(), "error loading certs from  " + client_ca_file +
                                                  ": " + opts.status().message());
  }
  // Trimmed names, so the strip matches what the reader reads.
  HeaderNames trimmed{*TrimHeaders(names.name_headers), *TrimHeaders(names.group_headers),
                      *TrimHeaders(names.extra_header_prefixes)};
  // The callback holds its own copy of the trimmed names, because the verifier outlives this call.
  return x509::NewVerifier(std::move(*opts), std::move(headers), std::move(allowed_names),
                           [trimmed](base::http::ServerRequest& req) { StripHeaders(req.msg, trimmed); });
}

}  // namespace unicorv::server::authentication::request::headerrequest
