// Primitive validators: qualified names (label and annotation keys), label
// values, DNS-style names, identifiers, ports, user and group IDs, IP
// addresses, percentages, HTTP header names and configuration-map keys.
//
// Each validator returns the list of violation messages in a fixed order; an
// empty list means the value is valid. Messages carry no field path: callers
// wrap them into field errors. Lengths count bytes. The expressions shown in
// messages are matched by hand-written scanners (linear time, no recursion),
// so any input, however long, is judged safely.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace unicorv::machinery::util::validation {

using Messages = std::vector<std::string>;

inline constexpr size_t kQualifiedNameMaxLength = 63;
inline constexpr size_t kLabelValueMaxLength = 63;
inline constexpr size_t kDNS1123LabelMaxLength = 63;
inline constexpr size_t kDNS1123SubdomainMaxLength = 253;
inline constexpr size_t kDNS1035LabelMaxLength = 63;
inline constexpr size_t kConfigMapKeyMaxLength = 253;
inline constexpr size_t kPortNameMaxLength = 15;

Messages IsQualifiedName(std::string_view value);
Messages IsValidLabelValue(std::string_view value);
Messages IsDNS1123Label(std::string_view value);
Messages IsDNS1123Subdomain(std::string_view value);
Messages IsDNS1035Label(std::string_view value);
Messages IsWildcardDNS1123Subdomain(std::string_view value);
Messages IsCIdentifier(std::string_view value);
Messages IsValidPortNum(int64_t port);
Messages IsValidGroupID(int64_t gid);
Messages IsValidUserID(int64_t uid);
Messages IsValidPortName(std::string_view port);
Messages IsValidIP(std::string_view value);
Messages IsValidPercent(std::string_view percent);
Messages IsHTTPHeaderName(std::string_view value);
Messages IsConfigMapKey(std::string_view value);

// Message builders shared with the validators of the API kinds.
std::string MaxLenError(int64_t length);
std::string InclusiveRangeError(int64_t lo, int64_t hi);
std::string RegexError(std::string_view msg, std::string_view expression,
                       std::initializer_list<std::string_view> examples = {});
std::string EmptyError();
// Puts prefix in front of every message, in place; returns the list.
Messages& PrefixEach(Messages& msgs, std::string_view prefix);

}  // namespace unicorv::machinery::util::validation
