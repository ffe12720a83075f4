/*
 * Gives the value types of the configuration their text, JSON and binary forms. For the types that
 * go through reflection, a table of captureless functions works on untyped pointers and is bound
 * to its type by the macros at the end. The binary readers share one field loop, and each binary
 * writer relies on a size function that must count exactly the bytes it writes. The Set methods
 * parse flag text: the address and port range ones check it and store it through a pointer the
 * caller provides, while the map one adds to its own entries.
 */
#include "pkg/apis/componentconfig/values.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fmt/format.h"
#include "machinery/reflect/json.h"
#include "machinery/reflect/json_io.h"
#include "machinery/reflect/leaf.h"
#include "machinery/reflect/proto.h"
#include "machinery/reflect/proto_wire.h"
#include "machinery/util/net/ip.h"
#include "machinery/util/net/port_range.h"
#include "machinery/util/net/text.h"

namespace unicorv::pkg::apis::componentconfig {

namespace reflect = machinery::reflect;

namespace {

// Ends the process, so callers may go on to use the pointer they have just checked.
[[noreturn]] void Fatal(const char* what) {
  // The log may be buffered; this message must reach the terminal.
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Looked up on each call, so building the table below does not depend on the reflected type being
// ready during static initialization. The type must be a leaf, as its table is dereferenced
// unchecked.
const reflect::LeafOps& SpanOps() { return *reflect::TypeOf<metav1::Duration>()->leaf; }

// Each operation passes the address of the wrapped span on, so the wrapper reads and writes the
// same form as the span itself.
const reflect::LeafOps kDurationOps = {
    .write_json = [](const void* v, reflect::JsonWriter& w) {
      SpanOps().write_json(&static_cast<const struct Duration*>(v)->Duration, w);
    },
    .read_json = [](reflect::JsonReader& r, void* v) {
      return SpanOps().read_json(r, &static_cast<struct Duration*>(v)->Duration);
    },
    .proto_size = [](const void* v) { return SpanOps().proto_size(&static_cast<const struct Duration*>(v)->Duration); },
    .proto_write = [](const void* v, uint8_t* p) {
      return SpanOps().proto_write(&static_cast<const struct Duration*>(v)->Duration, p);
    },
    .proto_read = [](std::string_view body, void* v) {
      return SpanOps().proto_read(body, &static_cast<struct Duration*>(v)->Duration);
    },
    .parse_text = [](std::string_view t, void* v) {
      return SpanOps().parse_text(t, &static_cast<struct Duration*>(v)->Duration);
    },
    .format_text = [](const void* v) { return SpanOps().format_text(&static_cast<const struct Duration*>(v)->Duration); },
};

namespace wire = reflect::wire;

// Calls fn with each length-delimited field of a message body; skips the
// others.
template <typename Fn>
base::Status ReadFields(std::string_view body, Fn fn) {
  // Stops at the first error from the reader or from fn. Fields handled before that have already
  // taken effect, so a failed read can leave a partly filled target.
  wire::Reader r(body);
  while (!r.done()) {
    int32_t field;
    wire::WireType wt;
    UNICORV_RETURN_IF_ERROR(r.Tag(&field, &wt));
    if (wt != wire::kLengthDelimited) {
      // The value has to be consumed even when it is unwanted, or the next tag would be read from
      // the middle of it.
      UNICORV_RETURN_IF_ERROR(r.Skip(wt));
      continue;
    }
    std::string_view bytes;
    UNICORV_RETURN_IF_ERROR(r.Bytes(&bytes));
    UNICORV_RETURN_IF_ERROR(fn(field, bytes));
  }
  return base::OkStatus();
}

// JSON holds the bare text, the binary form a message around it: "iptables" takes one tag byte,
// one length byte and eight text bytes, 10 in total. Flag text goes through Set, whereas the JSON
// and binary readers fill Value directly.
const reflect::LeafOps kProxyModeOps = {
    .write_json = [](const void* v, reflect::JsonWriter& w) { w.String(static_cast<const ProxyMode*>(v)->Value); },
    .read_json = [](reflect::JsonReader& r, void* v) {
      return reflect::ReadJson(reflect::TypeOf<std::string>(), &static_cast<ProxyMode*>(v)->Value, r);
    },
    // The message {1: text}.
    .proto_size = [](const void* v) { return wire::BytesFieldSize(1, static_cast<const ProxyMode*>(v)->Value.size()); },
    .proto_write = [](const void* v, uint8_t* p) { return wire::PutBytesField(p, 1, static_cast<const ProxyMode*>(v)->Value); },
    .proto_read = [](std::string_view body, void* v) -> base::Status {
      auto* mode = static_cast<ProxyMode*>(v);
      // Without this, a body lacking field 1 would leave the previous mode in place. If the field
      // is repeated, the last one wins.
      mode->Value.clear();
      return ReadFields(body, [&](int32_t field, std::string_view bytes) {
        if (field == 1) mode->Value = std::string(bytes);
        return base::OkStatus();
      });
    },
    .is_empty = [](const void* v) { return static_cast<const ProxyMode*>(v)->Value.empty(); },
    .parse_text = [](std::string_view t, void* v) { return static_cast<ProxyMode*>(v)->Set(t); },
    .format_text = [](const void* v) { return static_cast<const ProxyMode*>(v)->String(); },
};

using PlainMap = std::map<std::string, std::string>;
// Size of an entry's body without its own tag and length. For "cpu" and "1" that is 5 + 3 = 8
// bytes. The size and write functions both use it, which keeps the length prefix in step with the
// data.
size_t EntrySize(const std::string& k, const std::string& v) {
  return wire::BytesFieldSize(1, k.size()) + wire::BytesFieldSize(2, v.size());
}
// The cast goes to the real type first and then to its base; casting the untyped pointer straight
// to the map would skip any adjustment between the two.
const PlainMap* AsMap(const void* v) { return static_cast<const ConfigurationMap*>(v); }
PlainMap* AsMap(void* v) { return static_cast<ConfigurationMap*>(v); }

const reflect::LeafOps kConfigurationMapOps = {
    .write_json = [](const void* v, reflect::JsonWriter& w) {
      // Writing a text map cannot fail.
      (void)reflect::WriteJson(reflect::TypeOf<PlainMap>(), AsMap(v), w);
    },
    .read_json = [](reflect::JsonReader& r, void* v) { return reflect::ReadJson(reflect::TypeOf<PlainMap>(), AsMap(v), r); },
    // The message {1: entry} with one entry {1: key, 2: value} per key, as a
    // text map member numbered 1.
    .proto_size = [](const void* v) {
      size_t n = 0;
      for (const auto& [k, val] : *AsMap(v)) n += wire::BytesFieldSize(1, EntrySize(k, val));
      return n;
    },
    .proto_write = [](const void* v, uint8_t* p) {
      for (const auto& [k, val] : *AsMap(v)) {
        // The entry is streamed piece by piece, so its tag and length are written by hand ahead of
        // the two fields. Entries follow key order, which gives equal maps equal bytes.
        p = wire::PutTag(p, 1, wire::kLengthDelimited);
        p = wire::PutVarint(p, EntrySize(k, val));
        p = wire::PutBytesField(p, 1, k);
        p = wire::PutBytesField(p, 2, val);
      }
      return p;
    },
    .proto_read = [](std::string_view body, void* v) -> base::Status {
      PlainMap* m = AsMap(v);
      // Decoding replaces the old entries, unlike Set, which adds to them.
      m->clear();
      return ReadFields(body, [&](int32_t field, std::string_view entry) -> base::Status {
        if (field != 1) return base::OkStatus();
        // A part missing from the entry stays empty, so one with only the key "cpu" is stored with
        // an empty value. A key that occurs twice keeps the later value.
        std::string key, value;
        UNICORV_RETURN_IF_ERROR(ReadFields(entry, [&](int32_t f, std::string_view bytes) {
          if (f == 1) key = std::string(bytes);
          if (f == 2) value = std::string(bytes);
          return base::OkStatus();
        }));
        (*m)[key] = std::move(value);
        return base::OkStatus();
      });
    },
    .is_empty = [](const void* v) { return AsMap(v)->empty(); },
    .parse_text = [](std::string_view t, void* v) { return static_cast<ConfigurationMap*>(v)->Set(t); },
    .format_text = [](const void* v) { return static_cast<const ConfigurationMap*>(v)->String(); },
};

}  // namespace

// The text is checked before the pointer: bad text returns an error and leaves the target alone,
// even if the pointer is null. Valid text is stored as given, not in a normalized form.
base::Status IPVar::Set(std::string_view text) {
  if (!machinery::util::net::ParseIP(text)) {
    return base::InvalidArgument(machinery::util::net::Quote(text) + " is not a valid IP address");
  }
  if (Val == nullptr) Fatal("the string pointer passed into IPVar should not be nil");
  *Val = std::string(text);
  return base::OkStatus();
}

// Parsing serves only as a check. The parsed range is dropped and the original text kept, with the
// parser's reason added to the error on failure.
base::Status PortRangeVar::Set(std::string_view text) {
  auto r = machinery::util::net::ParsePortRange(text);
  if (!r.ok()) {
    return base::InvalidArgument(
        machinery::util::net::Quote(text) + " is not a valid port range: " + std::string(r.status().message()));
  }
  if (Val == nullptr) Fatal("the string pointer passed into PortRangeVar should not be nil");
  *Val = std::string(text);
  return base::OkStatus();
}

// Merges into the current entries, with later values replacing earlier ones, and has no failing
// input. "cpu=1,,mem = 2,x" sets cpu to "1", mem to "2" and x to an empty text; the empty item is
// skipped.
base::Status ConfigurationMap::Set(std::string_view text) {
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!item.empty()) {
      // Only the first equals sign splits, so "a=b=c" stores "b=c" under a.
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        (*this)[std::string(machinery::util::net::TrimSpace(item))] = "";
      } else {
        (*this)[std::string(machinery::util::net::TrimSpace(item.substr(0, eq)))] = std::string(machinery::util::net::TrimSpace(item.substr(eq + 1)));
      }
    }
    if (comma == std::string_view::npos) break;
    // After a trailing comma start equals the text's length, which substr accepts; the last item
    // is then empty and the loop ends.
    start = comma + 1;
  }
  return base::OkStatus();
}

// Yields the form Set reads, such as "cpu=1,mem=2", and an empty text for an empty map. Nothing is
// escaped, so a value containing a comma would be split when read back.
std::string ConfigurationMap::String() const {
  std::vector<std::string> items;
  items.reserve(size());
  for (const auto& [k, v] : *this) items.push_back(k + "=" + v);
  // Whole items sort, so "a=1" and "a-b=2" order by the item text.
  std::sort(items.begin(), items.end());
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += items[i];
  }
  return out;
}

UNICORV_RECORD_WITH_CODEC(Duration, kDurationOps, UNICORV_FIELD(Duration, "Duration"))
UNICORV_LEAF(ProxyMode, kProxyModeOps)
UNICORV_LEAF(ConfigurationMap, kConfigurationMapOps)

}  // namespace unicorv::pkg::apis::componentconfig
