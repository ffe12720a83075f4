// Image references and the check that an inspected image is the one asked
// for; the engine's time stamps; container names of the older scheme.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "pkg/corvlet/devedaruza/libdocker/types.h"

namespace unicorv::pkg::corvlet::devedaruza::libdocker {

struct Digest {
  std::string algorithm;
  std::string hex;
};

// An image reference: [host[:port]/]path[:tag][@algorithm:hex].
struct ImageReference {
  std::string name;  // host and path
  std::string tag;
  std::optional<Digest> digest;
  // The path's first component when it names a registry ('.' or ':' in it,
  // or "localhost"); empty otherwise.
  std::string Domain() const;
};

// A reference of any form that has a name; fails with the reason.
base::Result<ImageReference> ParseImageReference(std::string_view ref);
// "algorithm:hex", with the hex length the algorithm asks for.
base::Result<Digest> ParseDigest(std::string_view text);

// Whether the record the engine found for `ref` is that image: a bare name
// matches any; a tag matches a tag of the record by suffix either way; a
// digest matches a repository digest or the id of the same digest.
bool MatchImageTagOrSHA(const EngineImageDetails& image, std::string_view ref);
// Whether `ref` is the record's id, or a reference pinned to that digest.
bool MatchImageIDOnly(const EngineImageDetails& image, std::string_view ref);

// The engine's time stamps: RFC 3339, fraction to the nanosecond, "Z" or
// an offset.
struct Timestamp {
  int64_t unix_seconds = 0;
  int64_t nanos = 0;
  // The engine's unset time, midnight of 1 January of year 1, UTC.
  bool IsUnset() const { return unix_seconds == kUnsetSeconds && nanos == 0; }
  // Nanoseconds since the epoch, wrapping at 64 bits.
  int64_t UnixNano() const;
  static constexpr int64_t kUnsetSeconds = -62135596800;
};
base::Result<Timestamp> ParseDockerTimestamp(std::string_view text);
// The form the in-memory engine writes: trailing zeros of the fraction
// dropped, "Z" for UTC.
std::string FormatDockerTimestamp(const Timestamp& t);

// A container name of the older scheme: cvz_<name>[.<hash>]_<pod>_<ns>_<uid>_...
struct CorvletContainerName {
  std::string PodFullName;  // pod name "_" namespace
  std::string PodUID;
  std::string ContainerName;
};
struct ParsedDockerName {
  CorvletContainerName name;
  uint64_t hash = 0;
};
base::Result<ParsedDockerName> ParseDockerName(std::string_view name);

}  // namespace unicorv::pkg::corvlet::devedaruza::libdocker
