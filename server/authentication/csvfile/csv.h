// Comma-separated records (RFC 4180 quoting), as the token and password
// files hold them: any number of fields per record, no comments, fields not
// trimmed, blank lines passed over, "\n" or "\r\n" line ends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace unicorv::server::authentication::csvfile {

using Record = std::vector<std::string>;

// Every record of `text`; a syntax error names its line and column.
base::Result<std::vector<Record>> Parse(std::string_view text);

}  // namespace unicorv::server::authentication::csvfile
