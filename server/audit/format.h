// The one-line text form of an audit event (log backend, error reports).
#pragma once

#include <string>
#include <vector>

#include "machinery/apis/meta/v1/time.h"
#include "server/apis/audit/types.h"

namespace unicorv::server::audit {

// `<time> AUDIT: id="..." stage="..." ip="..." method="..." user="..."
// groups="..." as="..." asgroups="..." namespace="..." uri="..."
// response="..."`, without a line end.
std::string EventString(const apis::audit::Event& e);

// Every text quoted, joined by "," (no blank).
std::string AuditStringSlice(const std::vector<std::string>& list);

// RFC 3339 with nanoseconds (trailing zeros of the fraction dropped, no
// fraction when it is zero) in the time's zone: "Z" for UTC, else the local
// numeric offset.
std::string FormatRFC3339Nano(const machinery::apis::meta::v1::Time& t);

}  // namespace unicorv::server::audit
