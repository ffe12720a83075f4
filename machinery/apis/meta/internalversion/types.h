// The internal form of list options: the wire ListOptions with both selectors
// parsed, so a request's selectors are parsed once, when its query parameters
// are read, and a malformed selector is refused there.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/status.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/fields/fields.h"
#include "machinery/labels/labels.h"
#include "machinery/reflect/leaf.h"
#include "machinery/reflect/leaves/leaves.h"
#include "machinery/runtime/codec.h"
#include "machinery/runtime/parameter_codec.h"
#include "machinery/runtime/scheme.h"
#include "machinery/util/errors/errors.h"


namespace unicorv::machinery::apis::meta::internalversion {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;

struct ListOptions {
  metav1::TypeMeta TypeMeta;
  std::optional<labels::Selector> LabelSelector;  // absent: not given
  std::optional<fields::Selector> FieldSelector;
  bool IncludeUninitialized = false;
  bool Watch = false;
  std::string ResourceVersion;
  std::optional<int64_t> TimeoutSeconds;
  bool operator==(const ListOptions&) const = default;
};
UNICORV_DECLARE_RECORD(ListOptions);

// Internal to wire: each present selector's text; an absent one leaves the
// text as it was.
base::Status Convert_internalversion_ListOptions_To_v1_ListOptions(const ListOptions& in, metav1::ListOptions* out);

// Wire to internal: the field selector is parsed first and its error returned
// at once (nothing written), then the label selector (plain fields not
// written on error), then the plain fields.
base::Status Convert_v1_ListOptions_To_internalversion_ListOptions(const metav1::ListOptions& in, ListOptions* out);

// An absent map leaves `out` as it was; entries with an empty key are skipped.
void Convert_map_to_v1_LabelSelector(const std::optional<std::map<std::string, std::string>>& in,
                                     metav1::LabelSelector* out);

// `out` receives the map, also the partial one beside an error; the error is an
// Invalid field error at "labelSelector".
util::errors::Error Convert_v1_LabelSelector_to_map(const metav1::LabelSelector* in,
                                                    std::optional<std::map<std::string, std::string>>* out);

// Registers the meta group's internal kinds and conversions into `scheme`.
base::Status AddToGroupVersion(runtime::Scheme* scheme);

// The meta group's private registry, built at first use: its scheme (also the
// object copier) and a parameter codec over it. The codec factory over the
// scheme belongs to the response writer that serves tables and partial
// metadata. Ends the process when the registration fails.
const runtime::Scheme& Scheme();
const runtime::ParameterCodec& ParameterCodec();

}  // namespace unicorv::machinery::apis::meta::internalversion
