// What every API group version shares: the watch event records, the request
// option kinds, the unversioned status and discovery kinds, and the common
// conversions. Each group version calls AddToGroupVersion while it installs
// itself into a scheme at start-up.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/runtime/parameter_codec.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/types.h"
#include "machinery/watch/watch.h"

namespace unicorv::machinery::apis::meta::v1 {

inline constexpr char kGroupName[] = "meta.cvz.internal";
inline constexpr char kWatchEventKind[] = "WatchEvent";
// Kinds registered here are the same in every group.
inline runtime::GroupVersion Unversioned() { return runtime::GroupVersion("", "v1"); }
inline runtime::GroupVersion SchemeGroupVersion() { return runtime::GroupVersion(kGroupName, "v1"); }

// The wire form of one watch event.
struct WatchEvent {
  std::string Type;
  runtime::RawExtension Object;
  bool operator==(const WatchEvent&) const = default;
};
UNICORV_DECLARE_RECORD(WatchEvent);

// The in-memory form, registered in the internal version; no wire form.
struct InternalEvent {
  std::string Type;
  runtime::Object Object;
  bool operator==(const InternalEvent&) const = default;
};
UNICORV_DECLARE_RECORD(InternalEvent);

// Registers the shared kinds and conversions for `gv`. Conflicting kind
// registrations end the process, as the scheme makes them.
void AddToGroupVersion(runtime::Scheme* scheme, const runtime::GroupVersion& gv);
// The conversions of common value types that every group version shares:
// type metadata ignored, query-parameter lists to a time and to port numbers,
// label maps to and from a label selector record. Part of AddToGroupVersion.
base::Status AddConversionFuncs(runtime::Scheme* scheme);

// The query-parameter codec of the meta group's v1 options (ListOptions,
// ExportOptions, GetOptions, DeleteOptions, unversioned kinds of its own
// private scheme). Built at first use.
const runtime::ParameterCodec& ParameterCodec();

// Event to wire: the type is copied; an Unknown gives its raw bytes only (its
// real content type is dropped with the envelope); no object leaves the raw
// extension unchanged; any other object is put in for the serializer.
base::Status Convert_watch_Event_to_versioned_Event(const watch::Event& in, WatchEvent* out);
// Wire to event: a decoded object is used; raw bytes become an Unknown whose
// content type is `content_type` (the stream's real one), "application/json"
// when not given.
base::Status Convert_versioned_Event_to_watch_Event(const WatchEvent& in, watch::Event* out,
                                                    std::string_view content_type = runtime::kContentTypeJSON);

// Common conversions, usable directly and registered by AddToGroupVersion.
base::Status Convert_Slice_string_To_Time(const std::vector<std::string>& in, Time* out);
// Splits at commas; every piece a decimal 0..65535; entries appended before
// a failure stay.
base::Status Convert_Slice_string_To_Slice_int32(const std::vector<std::string>& in, std::vector<int32_t>* out);
void Convert_map_to_unversioned_LabelSelector(const std::optional<std::map<std::string, std::string>>& in,
                                              LabelSelector* out);
base::Status Convert_unversioned_LabelSelector_to_map(const LabelSelector& in,
                                                      std::map<std::string, std::string>* out);

}  // namespace unicorv::machinery::apis::meta::v1
