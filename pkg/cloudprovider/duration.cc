/*
 * Lets the API's Duration type parse the text and hands back its nanosecond count, or the parse
 * error.
 */
#include "pkg/cloudprovider/duration.h"

#include "machinery/apis/meta/v1/time.h"

namespace unicorv::pkg::cloudprovider {

base::Result<std::chrono::nanoseconds> ParseDurationText(std::string_view text) {
  UNICORV_ASSIGN_OR_RETURN(auto d, machinery::apis::meta::v1::Duration::Parse(text));
  return std::chrono::nanoseconds(d.nanos);
}

}  // namespace unicorv::pkg::cloudprovider
