/*
 * Supplies the JSON, protobuf and text conversions of four leaf types, the field tables of the
 * records, and one populated Pod. Each leaf function takes an untyped pointer and casts it back,
 * so an ops table must be registered for the very type it casts to. For protobuf, proto_size has
 * to count exactly the bytes that proto_write puts out, because the writer gets a bare pointer and
 * no length. The protobuf readers loop over a message body, take the fields they know and skip the
 * rest.
 */
#include "machinery/testing/records/records.h"

#include <cstdio>
#include <ctime>

#include "machinery/reflect/json.h"
#include "machinery/reflect/json_io.h"
#include "machinery/reflect/proto_wire.h"

namespace unicorv::machinery::testing::records {
namespace {

namespace wire = reflect::wire;
using reflect::JsonReader;
using reflect::JsonToken;
using reflect::JsonWriter;

// ---- Amount
const reflect::LeafOps kAmountOps = {
    .write_json = [](const void* v, JsonWriter& w) { w.String(static_cast<const Amount*>(v)->text); },
    .read_json = [](JsonReader& r, void* v) -> base::Status {
      // Null is consumed without touching text, so the Amount keeps what it held; Stamp differs
      // and resets itself.
      if (r.Peek() == JsonToken::kNull) return r.ReadNull();
      if (r.Peek() != JsonToken::kString) return r.TypeError("value", "Amount");
      return r.ReadString(&static_cast<Amount*>(v)->text);
    },
    .proto_size = [](const void* v) { return wire::BytesFieldSize(1, static_cast<const Amount*>(v)->text.size()); },
    .proto_write = [](const void* v, uint8_t* p) { return wire::PutBytesField(p, 1, static_cast<const Amount*>(v)->text); },
    .proto_read = [](std::string_view body, void* v) -> base::Status {
      wire::Reader r(body);
      while (!r.done()) {
        int32_t f;
        wire::WireType wt;
        UNICORV_RETURN_IF_ERROR(r.Tag(&f, &wt));
        // Number and wire type must both match. A field 1 of another type is skipped by the type
        // it came with, which leaves the reader at the next tag. When field 1 occurs twice, the
        // last one wins.
        if (f == 1 && wt == wire::kLengthDelimited) {
          std::string_view s;
          UNICORV_RETURN_IF_ERROR(r.Bytes(&s));
          static_cast<Amount*>(v)->text.assign(s);
        } else {
          UNICORV_RETURN_IF_ERROR(r.Skip(wt));
        }
      }
      return base::OkStatus();
    },
    .parse_text = [](std::string_view t, void* v) { static_cast<Amount*>(v)->text.assign(t); return base::OkStatus(); },
    .format_text = [](const void* v) { return static_cast<const Amount*>(v)->text; },
};

// ---- IntOrText
const reflect::LeafOps kIntOrTextOps = {
    .write_json = [](const void* v, JsonWriter& w) {
      const auto& x = *static_cast<const IntOrText*>(v);
      if (x.is_text) w.String(x.text_value);
      else w.Int(x.int_value);
    },
    .read_json = [](JsonReader& r, void* v) -> base::Status {
      auto& x = *static_cast<IntOrText*>(v);
      switch (r.Peek()) {
        // The whole value is replaced before the text is read, because equality compares all three
        // members: a leftover int_value would make two equal texts differ.
        case JsonToken::kString: x = IntOrText{true, 0, {}}; return r.ReadString(&x.text_value);
        case JsonToken::kNumber: {
          int64_t n;
          // The number is read through a copy, so r has not moved when TypeError is called;
          // assigning probe back commits the advance. 3000000000 fits int64_t but is above
          // INT32_MAX, so it is refused.
          JsonReader probe = r;
          if (!probe.ReadInt64(&n).ok() || n < INT32_MIN || n > INT32_MAX) return r.TypeError("value", "IntOrText");
          r = probe;
          x = IntOrText{false, static_cast<int32_t>(n), {}};
          return base::OkStatus();
        }
        case JsonToken::kNull: return r.ReadNull();
        default: return r.TypeError("value", "IntOrText");
      }
    },
    .proto_size = [](const void* v) {
      const auto& x = *static_cast<const IntOrText*>(v);
      // All three fields are counted whichever kind is held, in step with proto_write. Going
      // through int64_t sign-extends a negative int_value: -1 becomes 2^64-1, a varint of ten
      // bytes, as protobuf encodes a negative int32.
      return wire::VarintFieldSize(1, x.is_text ? 1 : 0) +
             wire::VarintFieldSize(2, static_cast<uint64_t>(static_cast<int64_t>(x.int_value))) +
             wire::BytesFieldSize(3, x.text_value.size());
    },
    .proto_write = [](const void* v, uint8_t* p) {
      const auto& x = *static_cast<const IntOrText*>(v);
      // Each call returns the position after its field, so p has to be carried from one to the
      // next.
      p = wire::PutVarintField(p, 1, x.is_text ? 1 : 0);
      p = wire::PutVarintField(p, 2, static_cast<uint64_t>(static_cast<int64_t>(x.int_value)));
      return wire::PutBytesField(p, 3, x.text_value);
    },
    .proto_read = [](std::string_view body, void* v) -> base::Status {
      // Nothing is reset here: a member whose field is absent from the body keeps its earlier
      // value.
      auto& x = *static_cast<IntOrText*>(v);
      wire::Reader r(body);
      while (!r.done()) {
        int32_t f;
        wire::WireType wt;
        UNICORV_RETURN_IF_ERROR(r.Tag(&f, &wt));
        uint64_t u;
        std::string_view s;
        if ((f == 1 || f == 2) && wt == wire::kVarint) {
          UNICORV_RETURN_IF_ERROR(r.Varint(&u));
          // Only 1 means text; another number reads as an integer. The narrowing for field 2 keeps
          // the low 32 bits and so undoes the sign extension: 2^64-1 gives -1 again.
          if (f == 1) x.is_text = u == 1;
          else x.int_value = static_cast<int32_t>(u);
        } else if (f == 3 && wt == wire::kLengthDelimited) {
          UNICORV_RETURN_IF_ERROR(r.Bytes(&s));
          x.text_value.assign(s);
        } else {
          UNICORV_RETURN_IF_ERROR(r.Skip(wt));
        }
      }
      return base::OkStatus();
    },
};

// ---- Stamp
std::string FormatStamp(int64_t secs) {
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  // The day was rounded down, so rem stays within 0..86399 before the epoch too: -1 second gives
  // day -1 and rem 86399, which is 23:59:59. Truncating division would give day 0 and a negative
  // rem, and put would then write characters below '0'.
  int64_t rem = secs - days * 86400;
  // Moves day 0 to 1 March of year 0. With years starting in March, the leap day is the last day
  // of its year and shifts no month start.
  int64_t z = days + 719468;
  // An era is 400 years, or 146097 days. It is rounded down as well, so doe falls in 0..146096
  // even for a negative z.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of doe before dividing by 365, giving a year in 0..399. Day 17229 has
  // z 736697, era 5 and doe 6212, so yoe is 6208 / 365 = 17 and y is 2017.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  // Day of the year counted from 1 March; the example gives 6212 - 6209 = 3.
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March as 0. (153 * mp + 2) / 5 is the number of days before month mp: 0,
  // 31, 61, 92 and so on. A doy of 3 gives 4 March; a doy of 31 gives mp 1 and d 1, so 1 April.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February were counted in the year that began the March before, so they move on to
  // the next one.
  y += m <= 2;
  char buf[32];
  // Writes exactly n digits from the right, with leading zeros: put(5, 3, 2) stores "03".
  auto put = [&](int at, int64_t v, int n) {
    for (int i = n - 1; i >= 0; --i, v /= 10) buf[at + i] = static_cast<char>('0' + v % 10);
  };
  put(0, y, 4);
  buf[4] = '-';
  put(5, m, 2);
  buf[7] = '-';
  put(8, d, 2);
  buf[10] = 'T';
  put(11, rem / 3600, 2);
  buf[13] = ':';
  put(14, rem / 60 % 60, 2);
  buf[16] = ':';
  put(17, rem % 60, 2);
  buf[19] = 'Z';
  // buf has no terminating null, so the length is given.
  return std::string(buf, 20);
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts January and February in the year before, the reverse of the last step in FormatStamp.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // m is unsigned, so -3 wraps, but the sum still comes out as m - 3: March gives 0 and January,
  // through + 9, gives 10. For 4 March doy is 0 + 4 - 1 = 3.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 4 March 2017 doe is 6205 + 4 - 0 + 3 = 6212, and 5 * 146097 + 6212 - 719468 is 17229, the
  // day FormatStamp started from.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Accepts this one form only, with no fraction and no offset. *out is written after every check
// has passed, so a refused text leaves the target as it was.
base::Status ParseStamp(std::string_view s, int64_t* out) {
  // "YYYY-MM-DDTHH:MM:SSZ"
  auto digits = [&](size_t at, size_t n, int* v) {
    // At most four digits are read at a time, so r cannot overflow.
    int r = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      r = r * 10 + (s[i] - '0');
    }
    *v = r;
    return true;
  };
  int y, mo, d, h, mi, se;
  // The size test must come first: the checks after it index s at fixed places and are not reached
  // for another length. The digits calls likewise have to run before the range tests that read
  // their results. Second 60 is accepted and rolls over, so 23:59:60 gives the midnight that
  // follows.
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z' ||
      !digits(0, 4, &y) || !digits(5, 2, &mo) || !digits(8, 2, &d) || !digits(11, 2, &h) || !digits(14, 2, &mi) ||
      !digits(17, 2, &se) || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) {
    return base::InvalidArgument("invalid time \"" + std::string(s) + "\"");
  }
  *out = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se;
  return base::OkStatus();
}

// Zero has its own form in each encoding: null in JSON, an empty protobuf body, an empty text. The
// reading side of each maps that form back to zero.
const reflect::LeafOps kStampOps = {
    .write_json = [](const void* v, JsonWriter& w) {
      int64_t s = static_cast<const Stamp*>(v)->seconds;
      if (s == 0) w.Null();
      else w.String(FormatStamp(s));
    },
    .read_json = [](JsonReader& r, void* v) -> base::Status {
      auto& x = *static_cast<Stamp*>(v);
      if (r.Peek() == JsonToken::kNull) { x.seconds = 0; return r.ReadNull(); }
      if (r.Peek() != JsonToken::kString) return r.TypeError("value", "Stamp");
      std::string_view s;
      std::string scratch;
      UNICORV_RETURN_IF_ERROR(r.ReadString(&s, &scratch));
      return ParseStamp(s, &x.seconds);
    },
    .proto_size = [](const void* v) {
      int64_t s = static_cast<const Stamp*>(v)->seconds;
      // Zero bytes for an unset Stamp matches proto_write returning p unmoved. Otherwise field 2
      // is counted with the constant 0, since Stamp holds no fraction of a second.
      return s == 0 ? size_t{0} : wire::VarintFieldSize(1, static_cast<uint64_t>(s)) + wire::VarintFieldSize(2, 0);
    },
    .proto_write = [](const void* v, uint8_t* p) {
      int64_t s = static_cast<const Stamp*>(v)->seconds;
      if (s == 0) return p;
      p = wire::PutVarintField(p, 1, static_cast<uint64_t>(s));
      return wire::PutVarintField(p, 2, 0);
    },
    .proto_read = [](std::string_view body, void* v) -> base::Status {
      wire::Reader r(body);
      auto& x = *static_cast<Stamp*>(v);
      // An unset Stamp arrives as an empty body, for which the loop does not run; without this
      // reset the earlier value would stay.
      x.seconds = 0;
      while (!r.done()) {
        int32_t f;
        wire::WireType wt;
        UNICORV_RETURN_IF_ERROR(r.Tag(&f, &wt));
        uint64_t u;
        if (f == 1 && wt == wire::kVarint) {
          UNICORV_RETURN_IF_ERROR(r.Varint(&u));
          // The cast brings back negative seconds, which travel as their unsigned 64-bit pattern.
          x.seconds = static_cast<int64_t>(u);
        } else {
          // Field 2 ends up here too, so a fraction sent by another writer is dropped.
          UNICORV_RETURN_IF_ERROR(r.Skip(wt));
        }
      }
      return base::OkStatus();
    },
    .parse_text = [](std::string_view t, void* v) -> base::Status {
      if (t.empty()) { static_cast<Stamp*>(v)->seconds = 0; return base::OkStatus(); }
      return ParseStamp(t, &static_cast<Stamp*>(v)->seconds);
    },
    .format_text = [](const void* v) {
      int64_t s = static_cast<const Stamp*>(v)->seconds;
      return s == 0 ? std::string() : FormatStamp(s);
    },
};

// ---- RawDoc
const reflect::LeafOps kRawDocOps = {
    .write_json = [](const void* v, JsonWriter& w) {
      const auto& raw = static_cast<const RawDoc*>(v)->raw;
      // Writing the empty text raw would leave a key without a value, so null stands in for it.
      if (raw.empty()) w.Null();
      else w.Raw(raw);
    },
    .read_json = [](JsonReader& r, void* v) -> base::Status {
      std::string_view raw;
      UNICORV_RETURN_IF_ERROR(r.Capture(&raw));
      // Null becomes the empty text, so a document read from null equals a default RawDoc and is
      // written as null again. Other input is copied out of the captured view as it stands, not
      // parsed into members.
      static_cast<RawDoc*>(v)->raw = raw == "null" ? std::string() : std::string(raw);
      return base::OkStatus();
    },
    .proto_size = [](const void* v) { return wire::BytesFieldSize(1, static_cast<const RawDoc*>(v)->raw.size()); },
    .proto_write = [](const void* v, uint8_t* p) { return wire::PutBytesField(p, 1, static_cast<const RawDoc*>(v)->raw); },
    .proto_read = [](std::string_view body, void* v) -> base::Status {
      wire::Reader r(body);
      while (!r.done()) {
        int32_t f;
        wire::WireType wt;
        UNICORV_RETURN_IF_ERROR(r.Tag(&f, &wt));
        if (f == 1 && wt == wire::kLengthDelimited) {
          std::string_view s;
          UNICORV_RETURN_IF_ERROR(r.Bytes(&s));
          static_cast<RawDoc*>(v)->raw.assign(s);
        } else {
          UNICORV_RETURN_IF_ERROR(r.Skip(wt));
        }
      }
      return base::OkStatus();
    },
};

}  // namespace

// Ties each leaf to its ops. In the record tables that follow, each entry pairs a member with its
// JSON key, and Patch names the merge key of a list of records, such as containerPort for Ports;
// Finalizers holds plain texts and merges without a key.
UNICORV_LEAF(Amount, kAmountOps)
UNICORV_LEAF(IntOrText, kIntOrTextOps)
UNICORV_LEAF(Stamp, kStampOps)
UNICORV_LEAF(RawDoc, kRawDocOps)

UNICORV_RECORD(TypeHeader,
    UNICORV_FIELD(Kind, "kind,omitempty"),
    UNICORV_FIELD(APIVersion, "apiVersion,omitempty"))

UNICORV_RECORD(Meta,
    UNICORV_FIELD(Name, "name,omitempty"),
    UNICORV_FIELD(Namespace, "namespace,omitempty"),
    UNICORV_FIELD(UID, "uid,omitempty"),
    UNICORV_FIELD(Generation, "generation,omitempty"),
    UNICORV_FIELD(CreationTimestamp, "creationTimestamp,omitempty"),
    UNICORV_FIELD(DeletionGracePeriodSeconds, "deletionGracePeriodSeconds,omitempty"),
    UNICORV_FIELD(Labels, "labels,omitempty"),
    UNICORV_FIELD(Annotations, "annotations,omitempty"),
    UNICORV_FIELD(Finalizers, "finalizers,omitempty").Patch("merge"))

UNICORV_RECORD(Port,
    UNICORV_FIELD(Name, "name,omitempty"),
    UNICORV_FIELD(ContainerPort, "containerPort"),
    UNICORV_FIELD(Protocol, "protocol,omitempty"))

UNICORV_RECORD(EnvVar,
    UNICORV_FIELD(Name, "name"),
    UNICORV_FIELD(Value, "value,omitempty"))

UNICORV_RECORD(Resources,
    UNICORV_FIELD(Limits, "limits,omitempty"),
    UNICORV_FIELD(Requests, "requests,omitempty"))

UNICORV_RECORD(Probe,
    UNICORV_FIELD(Port, "port"),
    UNICORV_FIELD(Path, "path,omitempty"),
    UNICORV_FIELD(InitialDelaySeconds, "initialDelaySeconds,omitempty"))

UNICORV_RECORD(Container,
    UNICORV_FIELD(Name, "name"),
    UNICORV_FIELD(Image, "image,omitempty"),
    UNICORV_FIELD(Command, "command,omitempty"),
    UNICORV_FIELD(Args, "args,omitempty"),
    UNICORV_FIELD(Ports, "ports,omitempty").Patch("merge", "containerPort"),
    UNICORV_FIELD(Env, "env,omitempty").Patch("merge", "name"),
    UNICORV_FIELD(Resources, "resources,omitempty"),
    UNICORV_FIELD(LivenessProbe, "livenessProbe,omitempty"),
    UNICORV_FIELD(Privileged, "privileged,omitempty"))

UNICORV_RECORD(Spec,
    UNICORV_FIELD(Containers, "containers").Patch("merge", "name"),
    UNICORV_FIELD(RestartPolicy, "restartPolicy,omitempty"),
    UNICORV_FIELD(TerminationGracePeriodSeconds, "terminationGracePeriodSeconds,omitempty"),
    UNICORV_FIELD(NodeSelector, "nodeSelector,omitempty"),
    UNICORV_FIELD(HostNetwork, "hostNetwork,omitempty"),
    UNICORV_FIELD(Priority, "priority,omitempty"),
    UNICORV_FIELD(Nice, "nice,omitempty"),
    UNICORV_FIELD(Weight, "weight,omitempty"),
    UNICORV_FIELD(Data, "data,omitempty"),
    UNICORV_FIELD(Extension, "extension"))

UNICORV_RECORD(Condition,
    UNICORV_FIELD(Type, "type"),
    UNICORV_FIELD(Status, "status"),
    UNICORV_FIELD(LastTransitionTime, "lastTransitionTime,omitempty"),
    UNICORV_FIELD(Message, "message,omitempty"))

UNICORV_RECORD(Status,
    UNICORV_FIELD(Phase, "phase,omitempty"),
    UNICORV_FIELD(Conditions, "conditions,omitempty").Patch("merge", "type"),
    UNICORV_FIELD(StartTime, "startTime,omitempty"),
    UNICORV_FIELD(HostIPs, "hostIPs"))

UNICORV_RECORD(Pod,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ObjectMeta, "metadata,omitempty"),
    UNICORV_FIELD(Spec, "spec,omitempty"),
    UNICORV_FIELD(Status, "status,omitempty"))

UNICORV_RECORD(Tree,
    UNICORV_FIELD(Name, "name"),
    UNICORV_FIELD(Left, "left,omitempty"),
    UNICORV_FIELD(Children, "children,omitempty"))

Pod SamplePod() {
  // DeletionGracePeriodSeconds, HostNetwork and Nice are not set below, so the sample also covers
  // an absent optional and members at zero.
  Pod p;
  // Filled by position: Kind first, then APIVersion. Both are texts, so a swap would still
  // compile.
  p.TypeMeta = {"Pod", "v1"};
  p.ObjectMeta.Name = "frontend-7d9c5b8f6-x2k4q";
  p.ObjectMeta.Namespace = "production";
  p.ObjectMeta.UID = "5f2b6c1e-8a3d-4f7e-9b2a-1c4d6e8f0a2b";
  p.ObjectMeta.Generation = 3;
  p.ObjectMeta.CreationTimestamp.seconds = 1766300000;
  p.ObjectMeta.Labels = {{"app", "frontend"}, {"pod-template-hash", "7d9c5b8f6"}, {"tier", "web"}};
  p.ObjectMeta.Annotations = {{"note", "serves <html> & more"}};
  p.ObjectMeta.Finalizers = {"cleanup.example/finalizer"};
  for (int i = 0; i < 2; ++i) {
    // A new Container on each pass, so nothing set for "web" carries over to "sidecar".
    Container c;
    c.Name = i == 0 ? "web" : "sidecar";
    c.Image = i == 0 ? "registry.local/frontend:1.4.2" : "registry.local/logshipper:0.9";
    c.Command = {"/bin/server"};
    c.Args = {"--port=8080", "--log-level=info", "--cache-size=256"};
    c.Ports = {{"http", 8080, "TCP"}, {"metrics", 9090, "TCP"}};
    c.Env = {{"MODE", "production"}, {"REGION", "eu-west"}, {"WORKERS", "4"}};
    // The inner braces build an Amount from its text; the unit suffix is not interpreted here.
    c.Resources.Limits = {{"cpu", {"500m"}}, {"memory", {"512Mi"}}};
    c.Resources.Requests = {{"cpu", {"250m"}}, {"memory", {"256Mi"}}};
    c.LivenessProbe = Probe{IntOrText{false, 8080, {}}, "/healthz", 10};
    // The second container names its port by text, so the sample holds both kinds of IntOrText.
    // Replacing the whole value also clears the 8080 set above.
    if (i == 1) c.LivenessProbe->Port = IntOrText{true, 0, "http"};
    // Assigning false makes the optional present, which is not equal to leaving it absent.
    c.Privileged = false;
    p.Spec.Containers.push_back(c);
  }
  p.Spec.RestartPolicy = "Always";
  p.Spec.TerminationGracePeriodSeconds = 30;
  p.Spec.NodeSelector = {{"disk", "ssd"}};
  p.Spec.Priority = 1000;
  // 0.25 is exact in binary, so its decimal text reads back as the same double.
  p.Spec.Weight = 0.25;
  // The second escape ends before h, which is no hex digit, so the literal holds two control
  // characters and then "hello".
  p.Spec.Data = Bytes("\x01\x02hello");
  p.Spec.Extension.raw = R"({"a":[1,2,3],"b":{"c":"d"}})";
  p.Status.Phase = "Running";
  // The third element of each entry builds the Stamp from its seconds. The first condition has an
  // empty Message, the second a filled one, so both cases of an omitempty text occur in one list.
  p.Status.Conditions = {{"Ready", "True", {1766300100}, ""}, {"Initialized", "True", {1766300050}, "all init containers done"}};
  p.Status.StartTime = Stamp{1766300010};
  // The vector type is spelled out because HostIPs is an optional around a vector, and a present
  // list is what is meant here.
  p.Status.HostIPs = std::vector<std::string>{"10.0.0.5"};
  return p;
}

}  // namespace unicorv::machinery::testing::records
