// Field tables of the metadata records and the leaf forms of the time values.
#include "machinery/apis/meta/v1/types.h"

#include <algorithm>

#include "fmt/format.h"
#include "machinery/runtime/schema/group_version.h"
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
  // Peek only looks at the next token, so the value is still there for ReadString or Skip to
  // consume.
  if (r.Peek() == JsonToken::kString) return r.ReadString(out);
  out->clear();
  // The value has to be consumed even though it is not used; otherwise the reader would still
  // stand on it when the caller goes on to the next member.
  return r.Skip();
}

// Gives the length of the protobuf body that PutTimeBody writes: seconds in field 1, nanoseconds
// in field 2. The two functions must treat the zero time and both fields alike, or the announced
// length would not fit the bytes.
size_t TimeBodySize(const Time& t) {
  if (t.IsZero()) return 0;
  // Times before 1970 have negative seconds. The cast keeps their two's complement bits, so -1
  // becomes the largest 64-bit value and takes a ten-byte varint, as protobuf does for a negative
  // int64.
  return wire::VarintFieldSize(1, static_cast<uint64_t>(t.UnixSeconds())) +
         wire::VarintFieldSize(2, static_cast<uint64_t>(static_cast<int64_t>(t.Nanos())));
}

// Writes at p and returns the position after the last byte. The zero time writes nothing and
// returns p unchanged, matching the size 0 above.
uint8_t* PutTimeBody(const Time& t, uint8_t* p) {
  if (t.IsZero()) return p;
  p = wire::PutVarintField(p, 1, static_cast<uint64_t>(t.UnixSeconds()));
  return wire::PutVarintField(p, 2, static_cast<uint64_t>(static_cast<int64_t>(t.Nanos())));
}

// Shared JSON reader of Time and MicroTime, which differ only in the parser passed in. null gives
// the zero value, the counterpart of the writers, which write null for a zero time. Any other
// value that is not a string reaches the parser as empty text.
template <typename T>
base::Status ReadTimeJSON(JsonReader& r, T* t, base::Result<T> (*parse)(std::string_view)) {
  if (r.Peek() == JsonToken::kNull) {
    // Consumes the null before the target is reset, so a reader error leaves the target as it was.
    UNICORV_RETURN_IF_ERROR(r.ReadNull());
    *t = T();
    return base::OkStatus();
  }
  std::string text;
  UNICORV_RETURN_IF_ERROR(ReadText(r, &text));
  // Returns early when the text does not parse, so the target is assigned only from a complete
  // value.
  UNICORV_ASSIGN_OR_RETURN(T parsed, parse(text));
  *t = parsed;
  return base::OkStatus();
}

// These two give the parsers the plain function type that ReadTimeJSON expects.
base::Result<Time> ParseTime(std::string_view s) { return Time::ParseRFC3339(s); }
base::Result<MicroTime> ParseMicro(std::string_view s) { return MicroTime::ParseRFC3339Micro(s); }

// The codec hands each function an untyped pointer, and the casts rely on it pointing to a Time.
// JSON and query text have separate functions, so changing one form does not change the other.
const reflect::LeafOps kTimeOps = {
    .write_json = [](const void* v, JsonWriter& w) {
      const auto& t = *static_cast<const Time*>(v);
      // The zero time stands for "not set" and is written as null rather than as a date in year 1;
      // ReadTimeJSON turns it back into the zero value.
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

// Uses the same protobuf body as Time, through TimeBodySize and PutTimeBody. The JSON text is what
// differs: it is written by FormatRFC3339Micro and read by ParseMicro.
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

// A duration is its String text in JSON and in query parameters, but a plain count of nanoseconds
// in protobuf: 1.5 seconds is 1500000000 in field 1. Unlike the times, a zero duration has no null
// form and is written as text.
const reflect::LeafOps kDurationOps = {
    .write_json = [](const void* v, JsonWriter& w) { w.String(static_cast<const Duration*>(v)->String()); },
    .read_json = [](JsonReader& r, void* v) -> base::Status {
      std::string text;
      // null is not treated specially here: ReadText turns it into empty text, and Duration::Parse
      // decides what becomes of that.
      UNICORV_RETURN_IF_ERROR(ReadText(r, &text));
      UNICORV_ASSIGN_OR_RETURN(Duration d, Duration::Parse(text));
      *static_cast<Duration*>(v) = d;
      return base::OkStatus();
    },
    .proto_size = [](const void* v) {
      // A negative duration passes through the unsigned cast with its bits unchanged, and
      // proto_read casts it back to the same number.
      return wire::VarintFieldSize(1, static_cast<uint64_t>(static_cast<const Duration*>(v)->nanos));
    },
    .proto_write = [](const void* v, uint8_t* p) {
      return wire::PutVarintField(p, 1, static_cast<uint64_t>(static_cast<const Duration*>(v)->nanos));
    },
    .proto_read = [](std::string_view body, void* v) -> base::Status {
      wire::Reader r(body, "Duration");
      // Starts at zero, so a body without field 1 sets the duration to zero instead of keeping the
      // old value. If field 1 occurs more than once, the last one counts.
      int64_t n = 0;
      while (!r.done()) {
        int32_t f;
        wire::WireType wt;
        UNICORV_RETURN_IF_ERROR(r.Tag(&f, &wt));
        if (f == 1) {
          // A known field with the wrong wire type is an error, because its bytes cannot be read
          // as the nanosecond count.
          if (wt != wire::kVarint) return base::InvalidArgument(fmt::format("proto: wrong wireType = {} for field Duration", static_cast<int>(wt)));
          uint64_t u;
          UNICORV_RETURN_IF_ERROR(r.Varint(&u));
          n = static_cast<int64_t>(u);
        } else {
          // Unknown fields are stepped over by wire type, so a body with additional fields still
          // reads. Without the skip, the next Tag call would take the field's content for a tag.
          UNICORV_RETURN_IF_ERROR(r.Skip(wt));
        }
      }
      // Stored only after the whole body has been read, so a broken body leaves the duration
      // unchanged.
      static_cast<Duration*>(v)->nanos = n;
      return base::OkStatus();
    },
    .parse_text = [](std::string_view t, void* v) -> base::Status {
      // Takes the same texts as the JSON form, except that the text comes without quotes.
      UNICORV_ASSIGN_OR_RETURN(Duration d, Duration::Parse(t));
      *static_cast<Duration*>(v) = d;
      return base::OkStatus();
    },
    .format_text = [](const void* v) { return static_cast<const Duration*>(v)->String(); },
};

// In JSON the verbs are a bare array, with no object around it, while in protobuf they are a
// message that repeats field 1 once for each verb.
const reflect::LeafOps kVerbsOps = {
    .write_json = [](const void* v, JsonWriter& w) {
      // The array is opened and closed even without items, so an empty list is written as [] and
      // not as null.
      w.BeginArray();
      for (const auto& s : static_cast<const Verbs*>(v)->Items) w.String(s);
      w.EndArray();
    },
    .read_json = [](JsonReader& r, void* v) {
      // Hands over to the reader for a list of strings, so null and wrong element types are
      // treated as in any other string list.
      return reflect::ReadJson(reflect::TypeOf<std::vector<std::string>>(), &static_cast<Verbs*>(v)->Items, r);
    },
    .proto_size = [](const void* v) {
      // Adds up tag, length and text of each item: "get" takes 1+1+3 and "list" 1+1+4 bytes, 11
      // together. No items give an empty body.
      size_t n = 0;
      for (const auto& s : static_cast<const Verbs*>(v)->Items) n += wire::BytesFieldSize(1, s.size());
      return n;
    },
    .proto_write = [](const void* v, uint8_t* p) {
      // Each call returns the position after its item, where the next one starts; the order of the
      // items is kept.
      for (const auto& s : static_cast<const Verbs*>(v)->Items) p = wire::PutBytesField(p, 1, s);
      return p;
    },
    .proto_read = [](std::string_view body, void* v) -> base::Status {
      // Appends to the items already there, as protobuf does when it merges a repeated field, so a
      // caller who wants only the body's verbs must pass an empty value. Items read before an
      // error stay in the list.
      auto& items = static_cast<Verbs*>(v)->Items;
      wire::Reader r(body, "Verbs");
      while (!r.done()) {
        int32_t f;
        wire::WireType wt;
        UNICORV_RETURN_IF_ERROR(r.Tag(&f, &wt));
        if (f == 1) {
          if (wt != wire::kLengthDelimited) return base::InvalidArgument(fmt::format("proto: wrong wireType = {} for field Items", static_cast<int>(wt)));
          std::string_view s;
          UNICORV_RETURN_IF_ERROR(r.Bytes(&s));
          // Copies the text out of the view, so the list does not depend on the body's memory.
          items.emplace_back(s);
        } else {
          UNICORV_RETURN_IF_ERROR(r.Skip(wt));
        }
      }
      return base::OkStatus();
    },
};

// A text with more than one slash cannot be read back as a group version.
base::Status CheckGroupVersionText(const std::string& s) {
  // Counts in the joined text, so it does not matter which part brought the slash: "apps/v1" has
  // one and passes, while group "a/b" with version "c" gives "a/b/c" and fails.
  if (std::count(s.begin(), s.end(), '/') > 1) {
    return base::InvalidArgument(fmt::format("illegal GroupVersion {}: contains more than one /", s));
  }
  return base::OkStatus();
}

// A group version is one string in JSON, such as "apps/v1beta1", but two separate fields in
// protobuf, where a slash inside a part causes no doubt. Of the two JSON writers, only
// write_json_checked can report an error.
const reflect::LeafOps kGroupVersionOps = {
    .write_json = [](const void* v, JsonWriter& w) { w.String(static_cast<const GroupVersion*>(v)->String()); },
    .read_json = [](JsonReader& r, void* v) -> base::Status {
      std::string text;
      // Calls ReadString directly, without ReadText's rule that other values count as empty text.
      UNICORV_RETURN_IF_ERROR(r.ReadString(&text));
      // The parser returns the runtime schema's own type, so the two parts are then copied over
      // into this package's record.
      UNICORV_ASSIGN_OR_RETURN(runtime::schema::GroupVersion gv, runtime::schema::ParseGroupVersion(text));
      *static_cast<GroupVersion*>(v) = GroupVersion{gv.Group, gv.Version};
      return base::OkStatus();
    },
    .proto_size = [](const void* v) {
      const auto& gv = *static_cast<const GroupVersion*>(v);
      // Must list the same fields as proto_write: the group in field 1 and the version in field 2.
      return wire::BytesFieldSize(1, gv.Group.size()) + wire::BytesFieldSize(2, gv.Version.size());
    },
    .proto_write = [](const void* v, uint8_t* p) {
      const auto& gv = *static_cast<const GroupVersion*>(v);
      // The inner call writes the group and returns the position at which the outer call writes
      // the version.
      return wire::PutBytesField(wire::PutBytesField(p, 1, gv.Group), 2, gv.Version);
    },
    .proto_read = [](std::string_view body, void* v) -> base::Status {
      // Filled apart from the target and assigned at the end: a failed read changes nothing, and a
      // field missing from the body comes out empty rather than keeping its old text.
      GroupVersion gv;
      wire::Reader r(body, "GroupVersion");
      while (!r.done()) {
        int32_t f;
        wire::WireType wt;
        UNICORV_RETURN_IF_ERROR(r.Tag(&f, &wt));
        // Field 1 or 2 with another wire type goes to the skip branch like an unknown field,
        // whereas the readers of Duration and Verbs refuse such a mismatch.
        if ((f == 1 || f == 2) && wt == wire::kLengthDelimited) {
          std::string_view s;
          UNICORV_RETURN_IF_ERROR(r.Bytes(&s));
          (f == 1 ? gv.Group : gv.Version).assign(s);
        } else {
          UNICORV_RETURN_IF_ERROR(r.Skip(wt));
        }
      }
      *static_cast<GroupVersion*>(v) = gv;
      return base::OkStatus();
    },
    .write_json_checked = [](const void* v, JsonWriter& w) -> base::Status {
      std::string s = static_cast<const GroupVersion*>(v)->String();
      // Checked before anything is written, so a refused group version adds no text of its own to
      // the output.
      UNICORV_RETURN_IF_ERROR(CheckGroupVersionText(s));
      w.String(s);
      return base::OkStatus();
    },
};

}  // namespace

// The core group has an empty name and shows only its version: {"", "v1"} gives "v1" and {"apps",
// "v1"} gives "apps/v1". A group without a version keeps the slash, as in "apps/".
std::string GroupVersion::String() const {
  if (Group.empty() && Version.empty()) return "";
  if (Group.empty()) return Version;
  return Group + "/" + Version;
}

// Applies the same check as write_json_checked, so the record alone and the record inside another
// one fail with the same message.
base::Result<std::string> GroupVersion::MarshalJSON() const {
  std::string s = String();
  UNICORV_RETURN_IF_ERROR(CheckGroupVersionText(s));
  std::string out;
  // Adds the quotes and escapes the text where JSON needs it.
  reflect::AppendJsonString(&out, s);
  return out;
}

// Reads into a fresh value through the leaf table and assigns it only on success, so "a/b/c"
// returns an error and leaves this object as it was.
base::Status GroupVersion::UnmarshalJSON(std::string_view json) {
  GroupVersion gv;
  UNICORV_RETURN_IF_ERROR(reflect::FromJson(json, &gv));
  *this = gv;
  return base::OkStatus();
}

// Ties each type to its table. The functions cast from void pointers, so the compiler cannot
// notice a type paired with the wrong table.
UNICORV_LEAF(GroupVersion, kGroupVersionOps)
UNICORV_LEAF(Time, kTimeOps)
UNICORV_LEAF(MicroTime, kMicroTimeOps)
UNICORV_LEAF(Duration, kDurationOps)
UNICORV_LEAF(Verbs, kVerbsOps)

std::string APIVersions::String() const { return fmt::format("{}", fmt::join(Versions, ",")); }
// Puts spaces between the verbs and brackets around them, so get and list give "[get list]"; this
// is display text, not the JSON form.
std::string Verbs::String() const { return "[" + fmt::format("{}", fmt::join(Items, " ")) + "]"; }

// Each entry below ties a member to its JSON name and protobuf number. The numbers identify fields
// in encoded data, so they must stay unique within a record and keep their meaning; they need not
// follow the listed order, as uid with 6 before causes with 4 in StatusDetails shows. JSON names
// may differ from the members: StatusCause's Type is "reason". Inlined TypeMeta entries carry no
// number. Patch("merge", "uid") names the key that tells owner references apart in a merge, while
// finalizers merge without a key.
UNICORV_RECORD(TypeMeta,
    UNICORV_FIELD(Kind, "kind,omitempty").Proto(1),
    UNICORV_FIELD(APIVersion, "apiVersion,omitempty").Proto(2))

UNICORV_RECORD(ListMeta,
    UNICORV_FIELD(SelfLink, "selfLink,omitempty").Proto(1),
    UNICORV_FIELD(ResourceVersion, "resourceVersion,omitempty").Proto(2))

UNICORV_RECORD(StatusCause,
    UNICORV_FIELD(Type, "reason,omitempty").Proto(1),
    UNICORV_FIELD(Message, "message,omitempty").Proto(2),
    UNICORV_FIELD(Field, "field,omitempty").Proto(3))

UNICORV_RECORD(StatusDetails,
    UNICORV_FIELD(Name, "name,omitempty").Proto(1),
    UNICORV_FIELD(Group, "group,omitempty").Proto(2),
    UNICORV_FIELD(Kind, "kind,omitempty").Proto(3),
    UNICORV_FIELD(UID, "uid,omitempty").Proto(6),
    UNICORV_FIELD(Causes, "causes,omitempty").Proto(4),
    UNICORV_FIELD(RetryAfterSeconds, "retryAfterSeconds,omitempty").Proto(5))

UNICORV_RECORD(Status,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ListMeta, "metadata,omitempty").Proto(1),
    UNICORV_FIELD(Status_, "status,omitempty").Proto(2),
    UNICORV_FIELD(Message, "message,omitempty").Proto(3),
    UNICORV_FIELD(Reason, "reason,omitempty").Proto(4),
    UNICORV_FIELD(Details, "details,omitempty").Proto(5),
    UNICORV_FIELD(Code, "code,omitempty").Proto(6))

UNICORV_RECORD(OwnerReference,
    UNICORV_FIELD(APIVersion, "apiVersion").Proto(5),
    UNICORV_FIELD(Kind, "kind").Proto(1),
    UNICORV_FIELD(Name, "name").Proto(3),
    UNICORV_FIELD(UID, "uid").Proto(4),
    UNICORV_FIELD(Controller, "controller,omitempty").Proto(6),
    UNICORV_FIELD(BlockOwnerDeletion, "blockOwnerDeletion,omitempty").Proto(7))

UNICORV_RECORD(Initializer, UNICORV_FIELD(Name, "name").Proto(1))

UNICORV_RECORD(Initializers,
    UNICORV_FIELD(Pending, "pending").Proto(1),
    UNICORV_FIELD(Result, "result,omitempty").Proto(2))

UNICORV_RECORD(ObjectMeta,
    UNICORV_FIELD(Name, "name,omitempty").Proto(1),
    UNICORV_FIELD(GenerateName, "generateName,omitempty").Proto(2),
    UNICORV_FIELD(Namespace, "namespace,omitempty").Proto(3),
    UNICORV_FIELD(SelfLink, "selfLink,omitempty").Proto(4),
    UNICORV_FIELD(UID, "uid,omitempty").Proto(5),
    UNICORV_FIELD(ResourceVersion, "resourceVersion,omitempty").Proto(6),
    UNICORV_FIELD(Generation, "generation,omitempty").Proto(7),
    UNICORV_FIELD(CreationTimestamp, "creationTimestamp,omitempty").Proto(8),
    UNICORV_FIELD(DeletionTimestamp, "deletionTimestamp,omitempty").Proto(9),
    UNICORV_FIELD(DeletionGracePeriodSeconds, "deletionGracePeriodSeconds,omitempty").Proto(10),
    UNICORV_FIELD(Labels, "labels,omitempty").Proto(11),
    UNICORV_FIELD(Annotations, "annotations,omitempty").Proto(12),
    UNICORV_FIELD(OwnerReferences, "ownerReferences,omitempty").Proto(13).Patch("merge", "uid"),
    UNICORV_FIELD(Initializers, "initializers,omitempty").Proto(16),
    UNICORV_FIELD(Finalizers, "finalizers,omitempty").Proto(14).Patch("merge"),
    UNICORV_FIELD(ClusterName, "clusterName,omitempty").Proto(15))

UNICORV_RECORD(ListOptions,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(LabelSelector, "labelSelector,omitempty").Proto(1),
    UNICORV_FIELD(FieldSelector, "fieldSelector,omitempty").Proto(2),
    UNICORV_FIELD(IncludeUninitialized, "includeUninitialized,omitempty").Proto(6),
    UNICORV_FIELD(Watch, "watch,omitempty").Proto(3),
    UNICORV_FIELD(ResourceVersion, "resourceVersion,omitempty").Proto(4),
    UNICORV_FIELD(TimeoutSeconds, "timeoutSeconds,omitempty").Proto(5))

UNICORV_RECORD(GetOptions,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ResourceVersion, "resourceVersion,omitempty").Proto(1),
    UNICORV_FIELD(IncludeUninitialized, "includeUninitialized,omitempty").Proto(2))

UNICORV_RECORD(ExportOptions,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(Export, "export").Proto(1),
    UNICORV_FIELD(Exact, "exact").Proto(2))

UNICORV_RECORD(Preconditions, UNICORV_FIELD(UID, "uid,omitempty").Proto(1))

UNICORV_RECORD(DeleteOptions,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(GracePeriodSeconds, "gracePeriodSeconds,omitempty").Proto(1),
    UNICORV_FIELD(Preconditions, "preconditions,omitempty").Proto(2),
    UNICORV_FIELD(OrphanDependents, "orphanDependents,omitempty").Proto(3),
    UNICORV_FIELD(PropagationPolicy, "propagationPolicy,omitempty").Proto(4))

UNICORV_RECORD(ServerAddressByClientCIDR,
    UNICORV_FIELD(ClientCIDR, "clientCIDR").Proto(1),
    UNICORV_FIELD(ServerAddress, "serverAddress").Proto(2))

UNICORV_RECORD(APIVersions,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(Versions, "versions").Proto(1),
    UNICORV_FIELD(ServerAddressByClientCIDRs, "serverAddressByClientCIDRs").Proto(2))

UNICORV_RECORD(GroupVersionForDiscovery,
    UNICORV_FIELD(GroupVersion, "groupVersion").Proto(1),
    UNICORV_FIELD(Version, "version").Proto(2))

UNICORV_RECORD(APIGroup,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(Name, "name").Proto(1),
    UNICORV_FIELD(Versions, "versions").Proto(2),
    UNICORV_FIELD(PreferredVersion, "preferredVersion,omitempty").Proto(3),
    UNICORV_FIELD(ServerAddressByClientCIDRs, "serverAddressByClientCIDRs").Proto(4))

UNICORV_RECORD(APIGroupList,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(Groups, "groups").Proto(1))

UNICORV_RECORD(APIResource,
    UNICORV_FIELD(Name, "name").Proto(1),
    UNICORV_FIELD(SingularName, "singularName").Proto(6),
    UNICORV_FIELD(Namespaced, "namespaced").Proto(2),
    UNICORV_FIELD(Kind, "kind").Proto(3),
    UNICORV_FIELD(Verbs, "verbs").Proto(4),
    UNICORV_FIELD(ShortNames, "shortNames,omitempty").Proto(5),
    UNICORV_FIELD(Categories, "categories,omitempty").Proto(7))

UNICORV_RECORD(APIResourceList,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(GroupVersion, "groupVersion").Proto(1),
    UNICORV_FIELD(APIResources, "resources").Proto(2))

UNICORV_RECORD(RootPaths, UNICORV_FIELD(Paths, "paths").Proto(1))

UNICORV_EMPTY_RECORD(Patch)

UNICORV_RECORD(LabelSelectorRequirement,
    UNICORV_FIELD(Key, "key").Proto(1).Patch("merge", "key"),
    UNICORV_FIELD(Operator, "operator").Proto(2),
    UNICORV_FIELD(Values, "values,omitempty").Proto(3))

UNICORV_RECORD(LabelSelector,
    UNICORV_FIELD(MatchLabels, "matchLabels,omitempty").Proto(1),
    UNICORV_FIELD(MatchExpressions, "matchExpressions,omitempty").Proto(2))

UNICORV_RECORD(GroupResource,
    UNICORV_FIELD(Group, "group").Proto(1),
    UNICORV_FIELD(Resource, "resource").Proto(2))

UNICORV_RECORD(GroupVersionResource,
    UNICORV_FIELD(Group, "group").Proto(1),
    UNICORV_FIELD(Version, "version").Proto(2),
    UNICORV_FIELD(Resource, "resource").Proto(3))

UNICORV_RECORD(GroupKind,
    UNICORV_FIELD(Group, "group").Proto(1),
    UNICORV_FIELD(Kind, "kind").Proto(2))

UNICORV_RECORD(GroupVersionKind,
    UNICORV_FIELD(Group, "group").Proto(1),
    UNICORV_FIELD(Version, "version").Proto(2),
    UNICORV_FIELD(Kind, "kind").Proto(3))

}  // namespace unicorv::machinery::apis::meta::v1
