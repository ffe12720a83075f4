/*
 * Pins which agent settings and header settings are accepted, and the exact message of each
 * refusal. Both tests walk a table: a row holds the input and the expected message, and one loop
 * runs the function on it and compares. Because the messages are compared whole, a change of
 * wording in the checks must be made here too.
 */
#include "pkg/corvlet/agent_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

namespace unicorv::pkg::corvlet {
namespace {

using ::unicorv::pkg::apis::componentconfig::CorvletConfiguration;

// Rows with two faults pin the order of the checks: an empty root with a zero period must report
// the root, and masquerade bit 32 with drop bit -1 must report the masquerade bit.
TEST(AgentConfiguration, RefusedBeforeAnythingIsBuilt) {
  struct Case {
    const char* name;
    // Applied on top of a valid configuration, so a row states only what it changes.
    std::function<void(CorvletConfiguration&)> set;
    std::string error;  // empty: accepted
  } cases[] = {
      {"the usual", [](auto&) {}, ""},
      {"no root directory", [](auto& c) { c.RootDirectory = ""; }, "invalid root directory \"\""},
      {"root directory before the rest", [](auto& c) { c.RootDirectory = ""; c.SyncFrequency.Duration.nanos = 0; },
       "invalid root directory \"\""},
      {"sync period zero", [](auto& c) { c.SyncFrequency.Duration.nanos = 0; }, "invalid sync frequency 0"},
      {"one nanosecond", [](auto& c) { c.SyncFrequency.Duration.nanos = 1; }, ""},
      {"bits 14 and 15", [](auto& c) { c.IPTablesMasqueradeBit = 14; c.IPTablesDropBit = 15; }, ""},
      {"bits equal", [](auto& c) { c.IPTablesMasqueradeBit = c.IPTablesDropBit = 15; },
       "iptables-masquerade-bit and iptables-drop-bit must be different"},
      {"masquerade bit 32", [](auto& c) { c.IPTablesMasqueradeBit = 32; c.IPTablesDropBit = -1; },
       "iptables-masquerade-bit is not valid. Must be within [0, 31]"},
      {"drop bit -1", [](auto& c) { c.IPTablesDropBit = -1; }, "iptables-drop-bit is not valid. Must be within [0, 31]"},
      {"chains off: bits unchecked",
       [](auto& c) { c.MakeIPTablesUtilChains = false; c.IPTablesMasqueradeBit = c.IPTablesDropBit = 40; }, ""},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so that one row's change cannot leak into the next.
    CorvletConfiguration config;
    config.RootDirectory = "/var/lib/corvlet";
    config.SyncFrequency.Duration.nanos = 60'000'000'000;
    config.MakeIPTablesUtilChains = true;
    config.IPTablesMasqueradeBit = 14;
    config.IPTablesDropBit = 15;
    c.set(config);
    // One comparison covers both outcomes, as an accepted configuration is expected to carry an
    // empty message.
    EXPECT_EQ(CheckAgentConfiguration(config).message(), c.error) << c.name;
  }
}

// The manifest URL's header: name and value split at the one colon, the
// value kept as written and the name in canonical form; a setting without
// the colon, or with two, is refused whole.
TEST(AgentConfiguration, ManifestURLHeader) {
  using Header = std::map<std::string, std::string>;
  struct Case {
    const char* setting;
    // Compared only when the setting is accepted; rows that expect a refusal leave it empty.
    Header header;
    std::string error;  // empty: accepted
  } cases[] = {
      {"", {}, ""},
      {"Authorization:Bearer t", {{"Authorization", "Bearer t"}}, ""},
      {"x-flavor: a b ", {{"X-Flavor", " a b "}}, ""},
      {":v", {{"", "v"}}, ""},
      // The value, most often a credential, stays out of the refusal.
      {"name", {}, "manifest-url-header must have a single ':' key-value separator, got none"},
      {"a:b:c", {}, "manifest-url-header must have a single ':' key-value separator, got 2 for header \"a\""},
      {"Authorization:Token id:s3cret", {},
       "manifest-url-header must have a single ':' key-value separator, got 2 for header \"Authorization\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto got = ManifestURLHeader(c.setting);
    EXPECT_EQ(got.status().message(), c.error);
    // The result holds a map only on success, so it is read only after ok(); a wrong refusal is
    // already caught by the message comparison above.
    if (got.ok()) EXPECT_EQ(*got, c.header);
  }
}

}  // namespace
}  // namespace unicorv::pkg::corvlet
