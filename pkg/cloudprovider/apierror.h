// The error a cloud API answers with: its HTTP status, its message and the
// reasons (or error codes) it lists, carried inside a base::Status so that
// it survives added context and callers can decide by code or reason.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/status.h"

namespace unicorv::pkg::cloudprovider {

struct ApiError {
  int http_code = 0;
  std::string message;
  std::vector<std::string> reasons;  // the API's reason or error-code words
};

// A Status whose code follows the HTTP status (404 NotFound, 409
// AlreadyExists, 429 ResourceExhausted, 5xx Unavailable, ...).
base::Status MakeApiError(const ApiError& e);
// The API error inside `s`, if it is one.
std::optional<ApiError> AsApiError(const base::Status& s);
bool IsHttpCode(const base::Status& s, int code);
bool HasReason(const base::Status& s, std::string_view reason);

}  // namespace unicorv::pkg::cloudprovider
