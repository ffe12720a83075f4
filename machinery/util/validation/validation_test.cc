/*
 * Checks the validators' message lists: the full wording for a few of them, and for the rest how
 * many messages come back, in which order and how each begins. The qualified-name test spells out
 * how prefix and name messages combine. The table test runs the string validators through one
 * loop, with rows placed at their limits and on inputs that are easy to get wrong, such as empty
 * text, zero bytes and non-ASCII bytes. Port, user and group numbers have a test of their own,
 * since they do not take strings.
 */
#include "machinery/util/validation/validation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace unicorv::machinery::util::validation {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Full text expected for a badly shaped name part, with "name part " already in front. The two
// spaces before each "or" belong to the expected output.
const std::string kNameExpr =
    "name part must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an "
    "alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is "
    "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";
// Kept without a "prefix part " lead, which the qualified-name test adds where it needs it.
const std::string kSubdomainExpr =
    "a DNS-1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must start and "
    "end with an alphanumeric character (e.g. 'example.com', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";

TEST(RegexError, ExampleSeparators) {
  // Leaving out the examples takes the header's default empty list and drops the "e.g." phrase.
  EXPECT_EQ(RegexError("m", "x"), "m (regex used for validation is 'x')");
  EXPECT_EQ(RegexError("m", "x", {"a", "b"}), "m (e.g. 'a',  or 'b', regex used for validation is 'x')");
  EXPECT_EQ(IsDNS1123Label("A")[0],
            "a DNS-1123 label must consist of lower case alphanumeric characters or '-', and must start and "
            "end with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used for validation is "
            "'[a-z0-9]([-a-z0-9]*[a-z0-9])?')");
}

TEST(IsQualifiedName, PartsAndOrder) {
  EXPECT_THAT(IsQualifiedName("app"), IsEmpty());
  EXPECT_THAT(IsQualifiedName("example.com/My_Name-1.x"), IsEmpty());
  // An empty name breaks two rules, so both messages are expected, in this order.
  EXPECT_THAT(IsQualifiedName(""), ElementsAre("name part must be non-empty", kNameExpr));
  // A lone slash leaves both parts empty. The prefix gets a single message because its subdomain
  // check is skipped, while the name still gets two.
  EXPECT_THAT(IsQualifiedName("/"),
              ElementsAre("prefix part must be non-empty", "name part must be non-empty", kNameExpr));
  // The capital letter is wrong in the prefix, though it would be fine in a name. The name "a" is
  // valid and adds nothing.
  EXPECT_THAT(IsQualifiedName("Example.com/a"), ElementsAre("prefix part " + kSubdomainExpr));
  // 64 and 63 letters stand on either side of the limit. The shape is right in both, so the longer
  // one earns only the length message.
  EXPECT_THAT(IsQualifiedName(std::string(64, 'a')), ElementsAre("name part must be no more than 63 characters"));
  EXPECT_THAT(IsQualifiedName(std::string(63, 'a')), IsEmpty());
  // A second slash ends the check early, so exactly one message is expected for the whole value,
  // ending with the hint about the optional prefix.
  auto two = IsQualifiedName("a/b/c");
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0],
            "a qualified name must consist of alphanumeric characters, '-', '_' or '.', and must start and end "
            "with an alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for "
            "validation is '([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]') with an optional DNS subdomain prefix "
            "and '/' (e.g. 'example.com/MyName')");
}

// Checks which kinds of message a value gets, by the message's start.
struct Case {
  // Names the row in failure output only; several rows may share it.
  const char* name;
  std::function<Messages(std::string_view)> fn;
  // Held as a std::string so that a row can contain zero bytes, which a C string would cut off.
  std::string in;
  // The number of entries matters too: an empty list means the value must be valid.
  std::vector<std::string> prefixes;  // expected messages begin with these
};

TEST(Validators, Table) {
  // The last two bytes are one UTF-8 character. Neither counts as alphanumeric, so the value fails
  // on shape although a reader sees only letters.
  const std::string non_ascii = "caf\xc3\xa9";
  // Far over the limit but well shaped, so it shows that a very long value is still scanned to its
  // end and gets just the length message.
  const std::string huge(100000, 'a');
  // Three labels of 63 bytes, one of 62 and three dots make 189 + 62 + 3 = 254, one over the limit
  // of 253. Dropping the first byte gives exactly 253 with every label still valid, so one string
  // serves both sides of the limit.
  const std::string labels254 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(62, 'd');  // 254 bytes
  Case cases[] = {
      {"label value", IsValidLabelValue, "", {}},
      {"label value", IsValidLabelValue, "My_value.1", {}},
      {"label value", IsValidLabelValue, "-a", {"a valid label must be an empty string"}},
      {"label value", IsValidLabelValue, std::string(64, 'a'), {"must be no more than 63 characters"}},
      {"label value", IsValidLabelValue, non_ascii, {"a valid label"}},
      {"label value", IsValidLabelValue, huge, {"must be no more than 63", }},
      {"dns1123 label", IsDNS1123Label, "", {"a DNS-1123 label"}},
      {"dns1123 label", IsDNS1123Label, "my-name", {}},
      {"dns1123 label", IsDNS1123Label, std::string(100, 'a'), {"must be no more than 63 characters"}},
      {"dns1123 label", IsDNS1123Label, "a.b", {"a DNS-1123 label"}},
      {"subdomain", IsDNS1123Subdomain, "", {"a DNS-1123 subdomain"}},
      {"subdomain", IsDNS1123Subdomain, std::string(100, 'a'), {}},
      {"subdomain", IsDNS1123Subdomain, labels254, {"must be no more than 253 characters"}},
      {"subdomain", IsDNS1123Subdomain, labels254.substr(1), {}},
      {"subdomain", IsDNS1123Subdomain, "a..b", {"a DNS-1123 subdomain"}},
      {"subdomain", IsDNS1123Subdomain, "a.", {"a DNS-1123 subdomain"}},
      {"subdomain", IsDNS1123Subdomain, std::string("a\0b", 3), {"a DNS-1123 subdomain"}},
      {"dns1035", IsDNS1035Label, "abc-123", {}},
      {"dns1035", IsDNS1035Label, "1abc", {"a DNS-1035 label"}},
      {"dns1035", IsDNS1035Label, "", {"a DNS-1035 label"}},
      {"wildcard", IsWildcardDNS1123Subdomain, "*.example.com", {}},
      {"wildcard", IsWildcardDNS1123Subdomain, "*.", {"a wildcard DNS-1123 subdomain"}},
      {"wildcard", IsWildcardDNS1123Subdomain, "example.com", {"a wildcard DNS-1123 subdomain"}},
      {"c identifier", IsCIdentifier, "_my_Name1", {}},
      {"c identifier", IsCIdentifier, "1a", {"a valid C identifier"}},
      {"c identifier", IsCIdentifier, "", {"a valid C identifier"}},
      {"percent", IsValidPercent, "0%", {}},
      {"percent", IsValidPercent, "250%", {}},
      {"percent", IsValidPercent, "50", {"a valid percent string"}},
      {"percent", IsValidPercent, "1.5%", {"a valid percent string"}},
      {"percent", IsValidPercent, "%", {"a valid percent string"}},
      {"header", IsHTTPHeaderName, "X-Header-Name", {}},
      {"header", IsHTTPHeaderName, "", {"a valid HTTP header"}},
      {"header", IsHTTPHeaderName, "X_Y", {"a valid HTTP header"}},
      {"port name", IsValidPortName, "http", {}},
      {"port name", IsValidPortName, "", {"must contain only", "must contain at least one letter"}},
      {"port name", IsValidPortName, "123", {"must contain at least one letter"}},
      {"port name", IsValidPortName, "-http", {"must not begin or end with a hyphen"}},
      {"port name", IsValidPortName, "-h-", {"must not begin or end with a hyphen"}},
      {"port name", IsValidPortName, "a--b", {"must not contain consecutive hyphens"}},
      {"port name", IsValidPortName, "HTTP", {"must contain only", "must contain at least one letter"}},
      {"port name", IsValidPortName, "abcdefghijklmnop", {"must be no more than 15 characters"}},
      {"config key", IsConfigMapKey, ".", {"must not be '.'"}},
      {"config key", IsConfigMapKey, "..", {"must not be '..'"}},
      {"config key", IsConfigMapKey, "..a", {"must not start with '..'"}},
      {"config key", IsConfigMapKey, ".a", {}},
      {"config key", IsConfigMapKey, "a/b", {"a valid config key"}},
      {"config key", IsConfigMapKey, "", {"a valid config key"}},
      {"config key", IsConfigMapKey, std::string(254, 'k'), {"must be no more than 253 characters"}},
      {"ip", IsValidIP, "10.9.8.7", {}},
      {"ip", IsValidIP, "::1", {}},
      {"ip", IsValidIP, "10.9.8.256", {"must be a valid IP address, (e.g. 10.9.8.7)"}},
      {"ip", IsValidIP, "10.9.8", {"must be a valid IP address"}},
      // A part with a leading zero reads as octal to some parsers: refused.
      {"ip", IsValidIP, "010.9.8.7", {"must be a valid IP address"}},
      {"ip", IsValidIP, "", {"must be a valid IP address"}},
      {"ip", IsValidIP, std::string("1.2.3.4\0", 8), {"must be a valid IP address"}},
  };
  for (const auto& c : cases) {
    Messages got = c.fn(c.in);
    // Set before the assertions so that a failure names its row. The input is cut to 40 bytes,
    // which keeps the 100000-byte value out of the log.
    SCOPED_TRACE(std::string(c.name) + ": " + c.in.substr(0, 40));
    // Must be an assertion that stops the test, because the loop below indexes prefixes by the
    // position in got. A wrong count therefore also ends the remaining rows.
    ASSERT_EQ(got.size(), c.prefixes.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i) {
      // rfind with position 0 can only match at the start, so a result of 0 means the message
      // begins with the expected text.
      EXPECT_EQ(got[i].rfind(c.prefixes[i], 0), 0u) << got[i];
    }
  }
}

TEST(Validators, NumericRanges) {
  // Each bad port lies just outside the range, except -1, which covers negative input.
  for (int64_t bad : {0, 65536, -1}) EXPECT_THAT(IsValidPortNum(bad), ElementsAre("must be between 1 and 65535, inclusive"));
  for (int64_t good : {1, 65535}) EXPECT_THAT(IsValidPortNum(good), IsEmpty());
  // The casts give both values one type, which the braced list in a range-based for needs;
  // 2147483648 does not fit a 32-bit int.
  for (int64_t bad : {int64_t{-1}, int64_t{2147483648}}) {
    EXPECT_THAT(IsValidUserID(bad), ElementsAre("must be between 0 and 2147483647, inclusive"));
    EXPECT_THAT(IsValidGroupID(bad), ElementsAre("must be between 0 and 2147483647, inclusive"));
  }
  // The largest user ID and the smallest group ID show that both ends of the range are included.
  EXPECT_THAT(IsValidUserID(2147483647), IsEmpty());
  EXPECT_THAT(IsValidGroupID(0), IsEmpty());
}

}  // namespace
}  // namespace unicorv::machinery::util::validation
