// Token expiry texts: RFC 3339 (fraction of up to nine digits, "Z" or a
// numeric offset) read and written in the token's own offset, and other
// layouts in strptime notation ("%Y-%m-%d %H:%M:%S%z"; without %z the text
// is taken as UTC).
#pragma once

#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/status.h"

namespace unicorv::client::plugin::pkg::client::auth::gcp {

struct Expiry {
  base::clock::Time at;
  int offset_seconds = 0;  // east of UTC, as written
};

base::Result<Expiry> ParseRFC3339(std::string_view text);
// Nine fraction digits at most, trailing zeros dropped; "Z" for offset 0.
std::string FormatRFC3339(const Expiry& e);
base::Result<Expiry> ParseLayout(std::string_view layout, std::string_view text);

}  // namespace unicorv::client::plugin::pkg::client::auth::gcp
