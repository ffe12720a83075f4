// Stored alarm keys come from the database file: decoding any bytes must
// fail cleanly or give a record that encodes and decodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "hoard/alarm/alarms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace unicorv::hoard::alarm;
  auto m = DecodeAlarmMember(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m.ok()) return 0;
  auto again = DecodeAlarmMember(EncodeAlarmMember(*m));
  if (!again.ok() || !(*again == *m)) abort();
  return 0;
}
