// Errors as answers: any error turned into an API Status with its HTTP code,
// and the three plain-text answers filters give before a serializer is known.
#pragma once

#include <string_view>

#include "base/http/http.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/util/errors/errors.h"
#include "server/authorization/authorizer/authorizer.h"

namespace unicorv::server::endpoints::handlers::responsewriters {

namespace metav1 = machinery::apis::meta::v1;
using Error = machinery::util::errors::Error;

// A status error keeps its status (an empty status text becomes "Failure";
// a zero code 200 for "Success", 500 for "Failure"). Any other error is
// reported to the error handlers and becomes "Failure" with its message and
// 500 (409 for a storage resource-version conflict).
metav1::Status ErrorToAPIStatus(const Error& err);

// "&", "<" and ">" as HTML entities, for texts plain-text answers echo back.
std::string Sanitize(std::string_view s);

// 403 text/plain: "User %q cannot %s ..." from the attributes, then
// ": %q" with the reason when there is one.
void Forbidden(const authorization::authorizer::Attributes& attrs, base::http::ResponseWriter& w,
               const base::http::ServerRequest& req, std::string_view reason);
// 500 text/plain "Internal Server Error: %q: %v" (the request URI); the
// error goes to the error handlers.
void InternalError(base::http::ResponseWriter& w, const base::http::ServerRequest& req, const Error& err);
// 404 "Not Found: %q" (the request URI).
void NotFound(base::http::ResponseWriter& w, const base::http::ServerRequest& req);

// The request URI as the client sent it.
std::string RequestURI(const base::http::ServerRequest& req);
// An HTTP code fit for a status line: codes outside 100..999 become 500.
int SafeCode(int code);

}  // namespace unicorv::server::endpoints::handlers::responsewriters
