// Field tables of the metadata records and the leaf forms of the time values.
#include "machinery/apis/meta/v1/types.h"

#include "fmt/format.h"
#include "machinery/reflect/json.h"
#include "machinery/reflect/json_io.h"
#include "machinery/reflect/proto_wire.h"

namespace unicorv::machinery::apis::meta::v1 {
namespace {

namespace wire = reflect::wire;
using reflect::JsonReader;
using reflect::JsonToken;
using reflect::JsonWriter;

// Reads a JSON value that should be a string; any other value is skipped and
// counts as the empty text.
base::Status ReadText(JsonReader& r, std::string* out) {
  if (r.Peek() == JsonToken::kString) return r.ReadString(out);
  out->clear();
  return r.Skip();
}

size_t TimeBodySize(const Time& t) {
  if (t.IsZero()) return 0;
  return wire::VarintFieldSize(1, static_cast<uint64_t>(t.UnixSeconds())) +
         wire::VarintFieldSize(2, static_cast<uint64_t>(static_cast<int64_t>(t.Nanos())));
}

uint8_t* PutTimeBody(const Time& t, uint8_t* p) {
  if (t.IsZero()) return p;
  p = wire::PutVarintField(p, 1, static_cast<uint64_t>(t.UnixSeconds()));
  return wire::PutVarintField(p, 2, static_cast<uint64_t>(static_cast<int64_t>(t.Nanos())));
}

template <typename T>
base::Status ReadTimeJSON(JsonReader& r, T* t, base::Result<T> (*parse)(std::string_view)) {
  if (r.Peek() == JsonToken::kNull) {
    UNICORV_RETURN_IF_ERROR(r.ReadNull());
    *t = T();
    return base::OkStatus();
  }
  std::string text;
  UNICORV_RETURN_IF_ERROR(ReadText(r, &text));
  UNICORV_ASSIGN_OR_RETURN(T parsed, parse(text));
  *t = parsed;
  return base::OkStatus();
}

base::Result<Time> ParseTime(std::string_view s) { return Time::ParseRFC3339(s); }
base::Result<MicroTime> ParseMicro(std::string_view s) { return MicroTime::ParseRFC3339Micro(s); }

const reflect::LeafOps kTimeOps = {
    .write_json = [](const void* v, JsonWriter& w) {
      const auto& t = *static_cast<const Time*>(v);
      if (t.IsZero()) {
        w.Null();
      } else {
        w.String(t.FormatRFC3339());
      }
    },
    .read_json = [](JsonReader& r, void* v) { return ReadTimeJSON<Time>(r, static_cast<Time*>(v), &ParseTime); },
    .proto_size = [](const void* v) { return TimeBodySize(*static_cast<const Time*>(v)); },
    .proto_write = [](const void* v, uint8_t* p) { return PutTimeBody(*static_cast<const Time*>(v), p); },
    .proto_read = [](std::string_view body, void* v) { return static_cast<Time*>(v)->UnmarshalProto(body); },
    .parse_text = [](std::string_view t, void* v) { return static_cast<Time*>(v)->UnmarshalQueryParameter(t); },
    .format_text = [](const void* v) { return static_cast<const Time*>(v)->MarshalQueryParameter(); },
};

const reflect::LeafOps kMicroTimeOps = {
    .write_json = [](const void* v, JsonWriter& w) {
      const auto& t = *static_cast<const MicroTime*>(v);
      if (t.IsZero()) {
        w.Null();
      } else {
        w.String(t.FormatRFC3339Micro());
      }
    },
    .read_json = [](JsonReader& r, void* v) {
      return ReadTimeJSON<MicroTime>(r, static_cast<MicroTime*>(v), &ParseMicro);
    },
    .proto_size = [](const void* v) { return TimeBodySize(*static_cast<const MicroTime*>(v)); },
    .proto_write = [](const void* v, uint8_t* p) { return PutTimeBody(*static_cast<const MicroTime*>(v), p); },
    .proto_read = [](std::string_view body, void* v) { return static_cast<MicroTime*>(v)->UnmarshalProto(body); },
    .parse_text = [](std::string_view t, void* v) { return static_cast<MicroTime*>(v)->UnmarshalQueryParameter(t); },
    .format_text = [](const void* v) { return static_cast<const MicroTime*>(v)->MarshalQueryParameter(); },
};

const reflect::LeafOps kDurationOps = {
    .write_json = [](const void* v, JsonWriter& w) { w.String(static_cast<const Duration*>(v)->String()); },
    .read_json = [](JsonReader& r, void* v) -> base::Status {
      std::string text;
      UNICORV_RETURN_IF_ERROR(ReadText(r, &text));
      UNICORV_ASSIGN_OR_RETURN(Duration d, Duration::Parse(text));
      *static_cast<Duration*>(v) = d;
      return base::OkStatus();
    },
    .proto_size = [](const void* v) {
      return wire::VarintFieldSize(1, static_cast<uint64_t>(static_cast<const Duration*>(v)->nanos));
    },
    .proto_write = [](const void* v, uint8_t* p) {
      return wire::PutVarintField(p, 1, static_cast<uint64_t>(static_cast<const Duration*>(v)->nanos));
    },
    .proto_read = [](std::string_view body, void* v) -> base::Status {
      wire::Reader r(body);
      int64_t n = 0;
      while (!r.done()) {
        int32_t f;
        wire::WireType wt;
        UNICORV_RETURN_IF_ERROR(r.Tag(&f, &wt));
        if (f == 1) {
          if (wt != wire::kVarint) return base::InvalidArgument(fmt::format("proto: wrong wireType = {} for field Duration", static_cast<int>(wt)));
          uint64_t u;
          UNICORV_RETURN_IF_ERROR(r.Varint(&u));
          n = static_cast<int64_t>(u);
        } else {
          UNICORV_RETURN_IF_ERROR(r.Skip(wt));
        }
      }
      static_cast<Duration*>(v)->nanos = n;
      return base::OkStatus();
    },
    .parse_text = [](std::string_view t, void* v) -> base::Status {
      UNICORV_ASSIGN_OR_RETURN(Duration d, Duration::Parse(t));
      *static_cast<Duration*>(v) = d;
      return base::OkStatus();
    },
    .format_text = [](const void* v) { return static_cast<const Duration*>(v)->String(); },
};

const reflect::LeafOps kVerbsOps = {
    .write_json = [](const void* v, JsonWriter& w) {
      w.BeginArray();
      for (const auto& s : static_cast<const Verbs*>(v)->items) w.String(s);
      w.EndArray();
    },
    .read_json = [](JsonReader& r, void* v) {
      return reflect::ReadJson(reflect::TypeOf<std::vector<std::string>>(), &static_cast<Verbs*>(v)->items, r);
    },
    .proto_size = [](const void* v) {
      size_t n = 0;
      for (const auto& s : static_cast<const Verbs*>(v)->items) n += wire::BytesFieldSize(1, s.size());
      return n;
    },
    .proto_write = [](const void* v, uint8_t* p) {
      for (const auto& s : static_cast<const Verbs*>(v)->items) p = wire::PutBytesField(p, 1, s);
      return p;
    },
    .proto_read = [](std::string_view body, void* v) -> base::Status {
      auto& items = static_cast<Verbs*>(v)->items;
      wire::Reader r(body);
      while (!r.done()) {
        int32_t f;
        wire::WireType wt;
        UNICORV_RETURN_IF_ERROR(r.Tag(&f, &wt));
        if (f == 1) {
          if (wt != wire::kLengthDelimited) return base::InvalidArgument(fmt::format("proto: wrong wireType = {} for field Items", static_cast<int>(wt)));
          std::string_view s;
          UNICORV_RETURN_IF_ERROR(r.Bytes(&s));
          items.emplace_back(s);
        } else {
          UNICORV_RETURN_IF_ERROR(r.Skip(wt));
        }
      }
      return base::OkStatus();
    },
};

}  // namespace

UNICORV_LEAF(Time, kTimeOps)
UNICORV_LEAF(MicroTime, kMicroTimeOps)
UNICORV_LEAF(Duration, kDurationOps)
UNICORV_LEAF(Verbs, kVerbsOps)

std::string APIVersions::String() const { return fmt::format("{}", fmt::join(versions, ",")); }
std::string Verbs::String() const { return "[" + fmt::format("{}", fmt::join(items, " ")) + "]"; }

UNICORV_RECORD(TypeMeta,
    UNICORV_FIELD(kind, "kind,omitempty").Proto(1),
    UNICORV_FIELD(apiVersion, "apiVersion,omitempty").Proto(2))

UNICORV_RECORD(ListMeta,
    UNICORV_FIELD(selfLink, "selfLink,omitempty").Proto(1),
    UNICORV_FIELD(resourceVersion, "resourceVersion,omitempty").Proto(2))

UNICORV_RECORD(StatusCause,
    UNICORV_FIELD(type, "reason,omitempty").Proto(1),
    UNICORV_FIELD(message, "message,omitempty").Proto(2),
    UNICORV_FIELD(field, "field,omitempty").Proto(3))

UNICORV_RECORD(StatusDetails,
    UNICORV_FIELD(name, "name,omitempty").Proto(1),
    UNICORV_FIELD(group, "group,omitempty").Proto(2),
    UNICORV_FIELD(kind, "kind,omitempty").Proto(3),
    UNICORV_FIELD(uid, "uid,omitempty").Proto(6),
    UNICORV_FIELD(causes, "causes,omitempty").Proto(4),
    UNICORV_FIELD(retryAfterSeconds, "retryAfterSeconds,omitempty").Proto(5))

UNICORV_RECORD(Status,
    UNICORV_INLINE(typeMeta),
    UNICORV_FIELD(metadata, "metadata,omitempty").Proto(1),
    UNICORV_FIELD(status, "status,omitempty").Proto(2),
    UNICORV_FIELD(message, "message,omitempty").Proto(3),
    UNICORV_FIELD(reason, "reason,omitempty").Proto(4),
    UNICORV_FIELD(details, "details,omitempty").Proto(5),
    UNICORV_FIELD(code, "code,omitempty").Proto(6))

UNICORV_RECORD(OwnerReference,
    UNICORV_FIELD(apiVersion, "apiVersion").Proto(5),
    UNICORV_FIELD(kind, "kind").Proto(1),
    UNICORV_FIELD(name, "name").Proto(3),
    UNICORV_FIELD(uid, "uid").Proto(4),
    UNICORV_FIELD(controller, "controller,omitempty").Proto(6),
    UNICORV_FIELD(blockOwnerDeletion, "blockOwnerDeletion,omitempty").Proto(7))

UNICORV_RECORD(Initializer, UNICORV_FIELD(name, "name").Proto(1))

UNICORV_RECORD(Initializers,
    UNICORV_FIELD(pending, "pending").Proto(1).Patch("merge", "name"),
    UNICORV_FIELD(result, "result,omitempty").Proto(2))

UNICORV_RECORD(ObjectMeta,
    UNICORV_FIELD(name, "name,omitempty").Proto(1),
    UNICORV_FIELD(generateName, "generateName,omitempty").Proto(2),
    UNICORV_FIELD(namespace_, "namespace,omitempty").Proto(3),
    UNICORV_FIELD(selfLink, "selfLink,omitempty").Proto(4),
    UNICORV_FIELD(uid, "uid,omitempty").Proto(5),
    UNICORV_FIELD(resourceVersion, "resourceVersion,omitempty").Proto(6),
    UNICORV_FIELD(generation, "generation,omitempty").Proto(7),
    UNICORV_FIELD(creationTimestamp, "creationTimestamp,omitempty").Proto(8),
    UNICORV_FIELD(deletionTimestamp, "deletionTimestamp,omitempty").Proto(9),
    UNICORV_FIELD(deletionGracePeriodSeconds, "deletionGracePeriodSeconds,omitempty").Proto(10),
    UNICORV_FIELD(labels, "labels,omitempty").Proto(11),
    UNICORV_FIELD(annotations, "annotations,omitempty").Proto(12),
    UNICORV_FIELD(ownerReferences, "ownerReferences,omitempty").Proto(13).Patch("merge", "uid"),
    UNICORV_FIELD(initializers, "initializers,omitempty").Proto(16),
    UNICORV_FIELD(finalizers, "finalizers,omitempty").Proto(14).Patch("merge"),
    UNICORV_FIELD(clusterName, "clusterName,omitempty").Proto(15))

UNICORV_RECORD(ListOptions,
    UNICORV_INLINE(typeMeta),
    UNICORV_FIELD(labelSelector, "labelSelector,omitempty").Proto(1),
    UNICORV_FIELD(fieldSelector, "fieldSelector,omitempty").Proto(2),
    UNICORV_FIELD(includeUninitialized, "includeUninitialized,omitempty").Proto(6),
    UNICORV_FIELD(watch, "watch,omitempty").Proto(3),
    UNICORV_FIELD(resourceVersion, "resourceVersion,omitempty").Proto(4),
    UNICORV_FIELD(timeoutSeconds, "timeoutSeconds,omitempty").Proto(5))

UNICORV_RECORD(GetOptions,
    UNICORV_INLINE(typeMeta),
    UNICORV_FIELD(resourceVersion, "resourceVersion,omitempty").Proto(1),
    UNICORV_FIELD(includeUninitialized, "includeUninitialized,omitempty").Proto(2))

UNICORV_RECORD(ExportOptions,
    UNICORV_INLINE(typeMeta),
    UNICORV_FIELD(export_, "export").Proto(1),
    UNICORV_FIELD(exact, "exact").Proto(2))

UNICORV_RECORD(Preconditions, UNICORV_FIELD(uid, "uid,omitempty").Proto(1))

UNICORV_RECORD(DeleteOptions,
    UNICORV_INLINE(typeMeta),
    UNICORV_FIELD(gracePeriodSeconds, "gracePeriodSeconds,omitempty").Proto(1),
    UNICORV_FIELD(preconditions, "preconditions,omitempty").Proto(2),
    UNICORV_FIELD(orphanDependents, "orphanDependents,omitempty").Proto(3),
    UNICORV_FIELD(propagationPolicy, "propagationPolicy,omitempty").Proto(4))

UNICORV_RECORD(ServerAddressByClientCIDR,
    UNICORV_FIELD(clientCIDR, "clientCIDR").Proto(1),
    UNICORV_FIELD(serverAddress, "serverAddress").Proto(2))

UNICORV_RECORD(APIVersions,
    UNICORV_INLINE(typeMeta),
    UNICORV_FIELD(versions, "versions").Proto(1),
    UNICORV_FIELD(serverAddressByClientCIDRs, "serverAddressByClientCIDRs").Proto(2))

UNICORV_RECORD(GroupVersionForDiscovery,
    UNICORV_FIELD(groupVersion, "groupVersion").Proto(1),
    UNICORV_FIELD(version, "version").Proto(2))

UNICORV_RECORD(APIGroup,
    UNICORV_INLINE(typeMeta),
    UNICORV_FIELD(name, "name").Proto(1),
    UNICORV_FIELD(versions, "versions").Proto(2),
    UNICORV_FIELD(preferredVersion, "preferredVersion,omitempty").Proto(3),
    UNICORV_FIELD(serverAddressByClientCIDRs, "serverAddressByClientCIDRs").Proto(4))

UNICORV_RECORD(APIGroupList,
    UNICORV_INLINE(typeMeta),
    UNICORV_FIELD(groups, "groups").Proto(1))

UNICORV_RECORD(APIResource,
    UNICORV_FIELD(name, "name").Proto(1),
    UNICORV_FIELD(singularName, "singularName").Proto(6),
    UNICORV_FIELD(namespaced, "namespaced").Proto(2),
    UNICORV_FIELD(kind, "kind").Proto(3),
    UNICORV_FIELD(verbs, "verbs").Proto(4),
    UNICORV_FIELD(shortNames, "shortNames,omitempty").Proto(5),
    UNICORV_FIELD(categories, "categories,omitempty").Proto(7))

UNICORV_RECORD(APIResourceList,
    UNICORV_INLINE(typeMeta),
    UNICORV_FIELD(groupVersion, "groupVersion").Proto(1),
    UNICORV_FIELD(resources, "resources").Proto(2))

UNICORV_RECORD(RootPaths, UNICORV_FIELD(paths, "paths").Proto(1))

UNICORV_EMPTY_RECORD(Patch)

UNICORV_RECORD(LabelSelectorRequirement,
    UNICORV_FIELD(key, "key").Proto(1).Patch("merge", "key"),
    UNICORV_FIELD(operator_, "operator").Proto(2),
    UNICORV_FIELD(values, "values,omitempty").Proto(3))

UNICORV_RECORD(LabelSelector,
    UNICORV_FIELD(matchLabels, "matchLabels,omitempty").Proto(1),
    UNICORV_FIELD(matchExpressions, "matchExpressions,omitempty").Proto(2))

UNICORV_RECORD(GroupResource,
    UNICORV_FIELD(group, "group").Proto(1),
    UNICORV_FIELD(resource, "resource").Proto(2))

UNICORV_RECORD(GroupVersionResource,
    UNICORV_FIELD(group, "group").Proto(1),
    UNICORV_FIELD(version, "version").Proto(2),
    UNICORV_FIELD(resource, "resource").Proto(3))

UNICORV_RECORD(GroupKind,
    UNICORV_FIELD(group, "group").Proto(1),
    UNICORV_FIELD(kind, "kind").Proto(2))

UNICORV_RECORD(GroupVersionKind,
    UNICORV_FIELD(group, "group").Proto(1),
    UNICORV_FIELD(version, "version").Proto(2),
    UNICORV_FIELD(kind, "kind").Proto(3))

}  // namespace unicorv::machinery::apis::meta::v1
