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
#include "machinery/util/net/ip.h"
#include "machinery/util/net/port_range.h"
#include "machinery/util/net/text.h"

namespace unicorv::pkg::apis::componentconfig {

namespace reflect = machinery::reflect;

namespace {

[[noreturn]] void Fatal(const char* what) {
  // The log may be buffered; this message must reach the terminal.
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

const reflect::LeafOps& SpanOps() { return *reflect::TypeOf<metav1::Duration>()->leaf; }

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

const reflect::LeafOps kProxyModeOps = {
    .write_json = [](const void* v, reflect::JsonWriter& w) { w.String(static_cast<const ProxyMode*>(v)->Value); },
    .read_json = [](reflect::JsonReader& r, void* v) {
      return reflect::ReadJson(reflect::TypeOf<std::string>(), &static_cast<ProxyMode*>(v)->Value, r);
    },
    .proto_size = [](const void* v) { return reflect::ProtoSize(reflect::TypeOf<std::string>(), &static_cast<const ProxyMode*>(v)->Value); },
    .proto_write = [](const void* v, uint8_t* p) {
      const auto* s = &static_cast<const ProxyMode*>(v)->Value;
      size_t n = reflect::ProtoSize(reflect::TypeOf<std::string>(), s);
      return reflect::EncodeProtoTo(reflect::TypeOf<std::string>(), s, p, n);
    },
    .proto_read = [](std::string_view body, void* v) {
      return reflect::DecodeProto(body, reflect::TypeOf<std::string>(), &static_cast<ProxyMode*>(v)->Value);
    },
    .is_empty = [](const void* v) { return static_cast<const ProxyMode*>(v)->Value.empty(); },
    .parse_text = [](std::string_view t, void* v) { return static_cast<ProxyMode*>(v)->Set(t); },
    .format_text = [](const void* v) { return static_cast<const ProxyMode*>(v)->String(); },
};

using PlainMap = std::map<std::string, std::string>;
const PlainMap* AsMap(const void* v) { return static_cast<const ConfigurationMap*>(v); }
PlainMap* AsMap(void* v) { return static_cast<ConfigurationMap*>(v); }

const reflect::LeafOps kConfigurationMapOps = {
    .write_json = [](const void* v, reflect::JsonWriter& w) {
      // Writing a text map cannot fail.
      (void)reflect::WriteJson(reflect::TypeOf<PlainMap>(), AsMap(v), w);
    },
    .read_json = [](reflect::JsonReader& r, void* v) { return reflect::ReadJson(reflect::TypeOf<PlainMap>(), AsMap(v), r); },
    .proto_size = [](const void* v) { return reflect::ProtoSize(reflect::TypeOf<PlainMap>(), AsMap(v)); },
    .proto_write = [](const void* v, uint8_t* p) {
      size_t n = reflect::ProtoSize(reflect::TypeOf<PlainMap>(), AsMap(v));
      return reflect::EncodeProtoTo(reflect::TypeOf<PlainMap>(), AsMap(v), p, n);
    },
    .proto_read = [](std::string_view body, void* v) { return reflect::DecodeProto(body, reflect::TypeOf<PlainMap>(), AsMap(v)); },
    .is_empty = [](const void* v) { return AsMap(v)->empty(); },
    .parse_text = [](std::string_view t, void* v) { return static_cast<ConfigurationMap*>(v)->Set(t); },
    .format_text = [](const void* v) { return static_cast<const ConfigurationMap*>(v)->String(); },
};

}  // namespace

base::Status IPVar::Set(std::string_view text) {
  if (!machinery::util::net::ParseIP(text)) {
    return base::InvalidArgument(machinery::util::net::Quote(text) + " is not a valid IP address");
  }
  if (Val == nullptr) Fatal("the string pointer passed into IPVar should not be nil");
  *Val = std::string(text);
  return base::OkStatus();
}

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

base::Status ConfigurationMap::Set(std::string_view text) {
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!item.empty()) {
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        (*this)[std::string(machinery::util::net::TrimSpace(item))] = "";
      } else {
        (*this)[std::string(machinery::util::net::TrimSpace(item.substr(0, eq)))] = std::string(machinery::util::net::TrimSpace(item.substr(eq + 1)));
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return base::OkStatus();
}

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
