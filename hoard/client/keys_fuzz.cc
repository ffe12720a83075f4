// Answers of the keys and members APIs come from the network: any bytes must
// decode to a value or an error, never a crash.
#include <cstddef>
#include <cstdint>

#include "hoard/client/keys.h"
#include "hoard/client/members.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace unicorv::hoard::client;
  if (size == 0) return 0;
  static const unsigned kStatus[] = {200, 201, 404, 500};
  HTTPResponse r;
  r.result(kStatus[data[0] % 4]);
  if (data[0] & 4) r.set("X-Hoard-Index", "12");
  r.body().assign(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)UnmarshalHTTPResponse(r);
  (void)DecodeMember(r.body());
  (void)DecodeMemberCollection(r.body());
  return 0;
}
