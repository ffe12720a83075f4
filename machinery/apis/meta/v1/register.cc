/*
 * Converts watch events between their wire record and in-memory forms, parses query-parameter
 * lists, turns label maps into selectors and back, and registers the shared kinds and conversions
 * in a scheme. The plain Convert functions do the value work; AddConversionFuncs wraps four of
 * them in lambdas that ignore the conversion scope. AddToGroupVersion registers kinds under the
 * caller's group version, adds its own pair of event conversions, and ends by calling
 * AddConversionFuncs. ParameterCodec stands apart, with a scheme of its own that lives as long as
 * the process.
 */
#include "machinery/apis/meta/v1/register.h"

#include "base/strings/quote.h"
#include "fmt/format.h"
#include "machinery/apis/meta/v1/helpers.h"

namespace unicorv::machinery::apis::meta::v1 {

// These tables fix the JSON names and protobuf numbers, so a change to a WatchEvent entry changes
// what goes over the wire. The fields of InternalEvent are marked as having no protobuf form.
UNICORV_RECORD(WatchEvent, UNICORV_FIELD(Type, "type").Proto(1), UNICORV_FIELD(Object, "object").Proto(2))
UNICORV_RECORD(InternalEvent, UNICORV_FIELD(Type, "Type").NoProto(), UNICORV_FIELD(Object, "Object").NoProto())

base::Status Convert_watch_Event_to_versioned_Event(const watch::Event& in, WatchEvent* out) {
  out->Type = in.type;
  // Returns after the type is set. Since out is not cleared here, it needs to be a fresh record
  // for each event if it is to describe this event alone.
  if (!in.object || in.object->empty()) return base::OkStatus();
  if (const runtime::Unknown* u = in.object->As<runtime::Unknown>()) {
    out->Object.Raw = u->Raw;
    return base::OkStatus();
  }
  out->Object.Object = *in.object;
  return base::OkStatus();
}

base::Status Convert_versioned_Event_to_watch_Event(const WatchEvent& in, watch::Event* out,
                                                    std::string_view content_type) {
  out->type = in.Type;
  // A decoded object takes precedence over raw bytes. With neither, out->object keeps what it
  // held.
  if (!in.Object.Object.empty()) {
    out->object = std::make_shared<runtime::Object>(in.Object.Object);
  } else if (!in.Object.Raw.is_null) {
    runtime::Unknown u;
    u.Raw = in.Object.Raw;
    // An explicitly empty content type also falls back to JSON. The view is copied into a string,
    // so the Unknown does not depend on the caller's buffer.
    u.ContentType = content_type.empty() ? std::string(runtime::kContentTypeJSON) : std::string(content_type);
    out->object = runtime::MakeObject(std::move(u));
  }
  return base::OkStatus();
}

base::Status Convert_Slice_string_To_Time(const std::vector<std::string>& in, Time* out) {
  // Values after the first are ignored. An empty list is parsed as an empty parameter, which
  // yields the zero time.
  return out->UnmarshalQueryParameter(in.empty() ? std::string_view() : std::string_view(in[0]));
}

// Results are appended to out, which is not cleared first.
base::Status Convert_Slice_string_To_Slice_int32(const std::vector<std::string>& in, std::vector<int32_t>* out) {
  for (const std::string& s : in) {
    size_t start = 0;
    for (;;) {
      // For "80,8080" the first pass finds the comma at 2 and takes "80"; the second starts at 3,
      // finds none and takes the rest. An empty string or a trailing comma gives an empty piece,
      // which is refused.
      size_t comma = s.find(',', start);
      std::string_view piece = std::string_view(s).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      // Decimal digits of any length (leading zeros too); the value, not the
      // length, decides whether the port is in range.
      int64_t v = 0;
      bool ok = !piece.empty();
      for (char c : piece) {
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        // Growth stops once v passes 65535, so v is at most 655359 and cannot overflow however
        // long the input. The loop still reads on, so "123456x" is reported as bad syntax and not
        // as out of range.
        if (v <= 65535) v = v * 10 + (c - '0');
      }
      if (!ok || v > 65535) {
        return base::InvalidArgument(fmt::format("cannot convert to []int32: parsing {}: {}",
                                                 base::strings::Quote(piece), ok ? "value out of range" : "invalid syntax"));
      }
      out->push_back(static_cast<int32_t>(v));
      // Tested after the push, so the last piece is counted too.
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return base::OkStatus();
}

void Convert_map_to_unversioned_LabelSelector(const std::optional<std::map<std::string, std::string>>& in,
                                              LabelSelector* out) {
  // An absent map leaves out alone, while a present but empty one resets it, match expressions
  // included.
  if (!in) return;
  *out = LabelSelector{};
  for (const auto& [k, v] : *in) {
    if (!k.empty()) out->MatchLabels[k] = v;
  }
}

base::Status Convert_unversioned_LabelSelector_to_map(const LabelSelector& in, std::map<std::string, std::string>* out) {
  LabelMapResult r = LabelSelectorAsMap(&in);
  *out = r.map.value_or(std::map<std::string, std::string>{});
  // The map is written before the status is returned, so on failure out holds the entries
  // converted so far, and earlier contents are gone either way.
  return r.status;
}

const runtime::ParameterCodec& ParameterCodec() {
  struct Registry {
    runtime::Scheme scheme;
    std::unique_ptr<runtime::ParameterCodec> codec;
    Registry() {
      scheme.AddUnversionedTypes<ListOptions, ExportOptions, GetOptions, DeleteOptions>(SchemeGroupVersion());
      codec = runtime::NewParameterCodec(&scheme);
    }
  };
  // Initialised once, even with concurrent first calls, and never deleted, so the returned
  // reference stays valid until the process ends. The codec is given the address of the scheme
  // beside it, so the two must stay together in one place.
  static Registry* r = new Registry();
  return *r->codec;
}

void AddToGroupVersion(runtime::Scheme* scheme, const runtime::GroupVersion& gv) {
  scheme->AddKnownTypeWithName<WatchEvent>(gv.WithKind(kWatchEventKind));
  // The same kind name maps to a different type in the internal version: for group "apps",
  // WatchEvent there means InternalEvent.
  scheme->AddKnownTypeWithName<InternalEvent>(
      runtime::GroupVersion(gv.Group, runtime::kAPIVersionInternal).WithKind(kWatchEventKind));
  scheme->AddKnownTypeWithName<ListOptions>(gv.WithKind("ListOptions"));
  scheme->AddKnownTypeWithName<ExportOptions>(gv.WithKind("ExportOptions"));
  scheme->AddKnownTypeWithName<GetOptions>(gv.WithKind("GetOptions"));
  scheme->AddKnownTypeWithName<DeleteOptions>(gv.WithKind("DeleteOptions"));

  // Watch events between the wire and the internal version.
  scheme->AddConversionFunc<WatchEvent, InternalEvent>(
      [](const WatchEvent& in, InternalEvent& out, conversion::Scope&) {
        out.Type = in.Type;
        if (!in.Object.Object.empty()) {
          out.Object = in.Object.Object;
        } else if (!in.Object.Raw.is_null) {
          runtime::Unknown u;
          u.Raw = in.Object.Raw;
          // This conversion is not told the stream's content type, so raw bytes are labelled JSON.
          // Where the type is known, Convert_versioned_Event_to_watch_Event can carry it.
          u.ContentType = runtime::kContentTypeJSON;
          out.Object = runtime::Object::From(std::move(u));
        }
        return base::OkStatus();
      });
  scheme->AddConversionFunc<InternalEvent, WatchEvent>(
      [](const InternalEvent& in, WatchEvent& out, conversion::Scope&) {
        out.Type = in.Type;
        if (in.Object.empty()) return base::OkStatus();
        if (const runtime::Unknown* u = in.Object.As<runtime::Unknown>()) {
          out.Object.Raw = u->Raw;
        } else {
          out.Object.Object = in.Object;
        }
        return base::OkStatus();
      });

  // The group version here does not depend on gv, so calls for several groups register the same
  // types under the same kinds again.
  scheme->AddUnversionedTypes<Status, APIVersions, APIGroupList, APIGroup, APIResourceList>(Unversioned());
  (void)AddConversionFuncs(scheme);
}

// The sole return is OkStatus, so AddToGroupVersion loses nothing by dropping the result.
base::Status AddConversionFuncs(runtime::Scheme* scheme) {
  // Type metadata is never carried across versions.
  scheme->AddIgnoredConversionType(reflect::TypeOf<TypeMeta>(), reflect::TypeOf<TypeMeta>());
  scheme->AddConversionFunc<std::vector<std::string>, Time>(
      [](const std::vector<std::string>& in, Time& out, conversion::Scope&) {
        return Convert_Slice_string_To_Time(in, &out);
      });
  scheme->AddConversionFunc<std::vector<std::string>, std::vector<int32_t>>(
      [](const std::vector<std::string>& in, std::vector<int32_t>& out, conversion::Scope&) {
        return Convert_Slice_string_To_Slice_int32(in, &out);
      });
  scheme->AddConversionFunc<std::map<std::string, std::string>, LabelSelector>(
      [](const std::map<std::string, std::string>& in, LabelSelector& out, conversion::Scope&) {
        // The map is wrapped in an optional that is set, so the early return for an absent map is
        // not taken here and an empty map clears the selector.
        Convert_map_to_unversioned_LabelSelector(in, &out);
        return base::OkStatus();
      });
  scheme->AddConversionFunc<LabelSelector, std::map<std::string, std::string>>(
      [](const LabelSelector& in, std::map<std::string, std::string>& out, conversion::Scope&) {
        return Convert_unversioned_LabelSelector_to_map(in, &out);
      });
  return base::OkStatus();
}

}  // namespace unicorv::machinery::apis::meta::v1
