// Encoding helpers for the store's protocol-buffer records. A record type T
// has `std::string Marshal() const` and `base::Status Unmarshal(string_view)`
// (the raft, log and snapshot records all do).
//
// MustMarshal / MustUnmarshal are for records the store encoded itself or
// that passed a checksum: a failure there is a broken invariant and ends the
// process.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "base/log.h"
#include "base/status.h"

namespace unicorv::hoard::pkg::pbutil {

template <typename T>
std::string MustMarshal(const T& v) {
  if constexpr (std::is_same_v<decltype(v.Marshal()), std::string>) {
    return v.Marshal();
  } else {
    auto r = v.Marshal();
    if (!r.ok()) base::LogFatal("marshal should never fail ({})", r.status().message());
    return std::move(r).value();
  }
}

template <typename T>
void MustUnmarshal(T* v, std::string_view data) {
  base::Status s = v->Unmarshal(data);
  if (!s.ok()) base::LogFatal("unmarshal should never fail ({})", s.message());
}

// True when `data` decodes into *v; never ends the process.
template <typename T>
bool MaybeUnmarshal(T* v, std::string_view data) {
  return v->Unmarshal(data).ok();
}

}  // namespace unicorv::hoard::pkg::pbutil
