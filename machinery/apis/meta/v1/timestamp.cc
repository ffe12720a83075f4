/*
 * Gives Timestamp its field table: JSON member names and protobuf field numbers.
 */
#include "machinery/apis/meta/v1/timestamp.h"

namespace unicorv::machinery::apis::meta::v1 {

UNICORV_RECORD(Timestamp, UNICORV_FIELD(Seconds, "seconds").Proto(1), UNICORV_FIELD(Nanos, "nanos").Proto(2))

}  // namespace unicorv::machinery::apis::meta::v1
