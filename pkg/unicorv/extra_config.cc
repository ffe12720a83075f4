/*
 * Splits each flag value into component, key and value, keeps the entries in the order given, and
 * later writes those of one component into its option record by field path. On the way, text that
 * stands for an address, network or port range is parsed and put in a standard form. A malformed
 * flag is an error to the caller of Set, while a value that does not convert costs only a logged
 * warning and its own entry.
 */
#include "pkg/unicorv/extra_config.h"

#include "base/log.h"
#include "machinery/reflect/setter.h"
#include "machinery/util/net/ip.h"
#include "machinery/util/net/port_range.h"

namespace unicorv::pkg::unicorv {
namespace {

namespace net = machinery::util::net;

enum class TextForm { kIP, kCIDR, kPortRange };

struct TypedText {
  std::string_view component;
  std::string_view key;
  TextForm form;
};

// Option members that hold an address, a network or a port range as text:
// an entry for one is converted as that type would be, so a value the
// component would refuse at every start is refused here, and the member
// keeps its launcher setting.
constexpr TypedText kTypedTexts[] = {
    {"apiserver", "SecureServing.BindAddress", TextForm::kIP},
    {"apiserver", "InsecureServing.BindAddress", TextForm::kIP},
    {"apiserver", "GenericServerRunOptions.AdvertiseAddress", TextForm::kIP},
    {"apiserver", "ServiceClusterIPRange", TextForm::kCIDR},
    {"apiserver", "ServiceNodePortRange", TextForm::kPortRange},
};

// The text to store for an entry, or the conversion's error.
base::Result<std::string> ConvertTypedText(const ExtraOption& e) {
  // Both names must match exactly. A key spelled any other way gets no check here and goes to the
  // setter as written.
  for (const TypedText& t : kTypedTexts) {
    if (t.component != e.component || t.key != e.key) continue;
    switch (t.form) {
      case TextForm::kIP: {
        auto ip = net::ParseIP(e.value);
        if (!ip) return base::InvalidArgument("Error converting input " + e.value + " to an IP.");
        return net::IPString(*ip);  // the address, in its one text form
      }
      case TextForm::kCIDR: {
        auto cidr = net::ParseCIDR(e.value);
        if (!cidr.ok()) {
          return base::InvalidArgument("Error converting input " + e.value + " to a CIDR: " +
                                       std::string(cidr.status().message()));
        }
        return cidr->net.String();  // the masked network
      }
      case TextForm::kPortRange: {
        auto range = net::ParsePortRange(e.value);
        if (!range.ok()) {
          return base::InvalidArgument("Error converting input " + e.value + " to PortRange: " +
                                       std::string(range.status().message()));
        }
        return range->String();
      }
    }
  }
  // Any other entry passes unchanged; the setter converts it by the type of the member it reaches.
  return e.value;
}

}  // namespace

base::Status ExtraOptionSlice::Set(std::string_view value) {
  size_t dot = value.find('.');
  if (dot == std::string_view::npos) {
    return base::InvalidArgument("Invalid value for ExtraOption flag. Value must contain at least one period: " +
                                 std::string(value));
  }
  // The equal sign is sought only after the first dot, so "a=b.c" is refused although it has both
  // signs.
  std::string_view rest = value.substr(dot + 1);
  size_t eq = rest.find('=');
  if (eq == std::string_view::npos) {
    return base::InvalidArgument("Invalid value for ExtraOption flag. Value must contain one equal sign: " +
                                 std::string(value));
  }
  // Reached only when both separators were found, so a refused flag leaves the list as it was.
  // Parts may be empty and blanks are kept: ".=" gives three empty strings.
  entries_.push_back(ExtraOption{std::string(value.substr(0, dot)), std::string(rest.substr(0, eq)),
                                 std::string(rest.substr(eq + 1))});
  return base::OkStatus();
}

std::string ExtraOptionSlice::String() const {
  std::string out;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i) out += ' ';
    out += entries_[i].String();
  }
  return out;
}

std::vector<ExtraOption> ExtraOptionSlice::ForComponent(std::string_view component) const {
  std::vector<ExtraOption> out;
  for (const auto& e : entries_) {
    if (e.component == component) out.push_back(e);
  }
  return out;
}

int SetExtraConfigForComponent(const ExtraOptionSlice& entries, std::string_view component,
                               const machinery::reflect::TypeInfo* type, void* options) {
  int applied = 0;
  for (const auto& e : entries.ForComponent(component)) {
    base::LogInfo("Setting {} to {} on {}.", e.key, e.value, e.component);
    auto value = ConvertTypedText(e);
    if (!value.ok()) {
      base::LogWarning("Unable to set {} to {}. Error: {}", e.key, e.value, value.status().message());
      continue;
    }
    // Entries are written in list order, so the last good one for a member wins; a later bad one
    // leaves the earlier value.
    if (auto s = machinery::reflect::SetByPath(type, options, e.key, *value); !s.ok()) {
      base::LogWarning("Unable to set {} to {}. Error: {}", e.key, e.value, s.message());
      continue;
    }
    // Counts successful writes, not distinct members: two good entries for one key count as two.
    ++applied;
  }
  return applied;
}

}  // namespace unicorv::pkg::unicorv
