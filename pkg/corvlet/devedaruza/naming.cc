/*
 * Encodes pod and container metadata into engine container names and reads it back. Both builders
 * write six fields joined by "_", and both parsers go through Split, which checks the field count
 * and the prefix before ParseUint32 reads the attempt. RandomizeName adds a seventh field, which
 * the parsers accept and ignore. The conflict recovery uses it to give a failed create a fresh
 * name that still parses to the same metadata.
 */
#include "pkg/corvlet/devedaruza/naming.h"

#include <charconv>
#include <regex>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/util/rand/rand.h"

namespace unicorv::pkg::corvlet::devedaruza {

using base::strings::Quote;

std::string MakeSandboxName(const rt::PodSandboxConfig& s) {
  const auto& m = s.metadata();
  return std::string(kCorvanePrefix) + "_" + kSandboxContainerName + "_" + m.name() + "_" + m.namespace_() + "_" +
         m.uid() + "_" + std::to_string(m.attempt());
}

std::string MakeContainerName(const rt::PodSandboxConfig& s, const rt::ContainerConfig& c) {
  const auto& m = s.metadata();
  return std::string(kCorvanePrefix) + "_" + c.metadata().name() + "_" + m.name() + "_" + m.namespace_() + "_" +
         m.uid() + "_" + std::to_string(c.metadata().attempt());
}

std::string RandomizeName(const std::string& name) {
  // The bound is 2^32, so a draw fits uint32_t, and %08x pads it to 8 digits: 26 becomes
  // "0000001a". With the terminator that is 9 of the 16 bytes.
  const auto n = static_cast<uint32_t>(machinery::util::rand::Intn(int64_t{1} << 32));
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%08x", n);
  return name + "_" + buf;
}

base::Result<uint32_t> ParseUint32(std::string_view s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // from_chars stops at the first non-digit, so "3x" leaves p short of the end. This test runs
  // before the range test, so an overflow followed by a letter counts as bad syntax. s.empty()
  // stands first because s[0] needs a character.
  if (s.empty() || ec == std::errc::invalid_argument || p != s.data() + s.size() || s[0] == '+' || s[0] == '-') {
    return base::InvalidArgument("parsing " + Quote(s) + ": invalid syntax");
  }
  if (ec == std::errc::result_out_of_range) {
    return base::InvalidArgument("parsing " + Quote(s) + ": value out of range");
  }
  return v;
}

namespace {

struct Fields {
  std::string name;
  std::vector<std::string> parts;
};

base::Result<Fields> Split(std::string_view name, const char* kind) {
  // The engine lists names with a leading "/"; f.name keeps the stripped form, which the error
  // messages quote.
  if (!name.empty() && name[0] == '/') name.remove_prefix(1);
  Fields f{std::string(name), {}};
  size_t start = 0;
  for (;;) {
    size_t us = name.find('_', start);
    f.parts.emplace_back(name.substr(start, us == std::string_view::npos ? std::string_view::npos : us - start));
    if (us == std::string_view::npos) break;
    start = us + 1;
  }
  // Six fields, or seven with a random suffix. A "_" inside a value can also give seven:
  // "cvz_POD_we_b_default_U_3" passes here, but parts[5] is then "U" and the attempt fails to
  // parse.
  if (f.parts.size() != 6 && f.parts.size() != 7) {
    return base::InvalidArgument(std::string("failed to parse the ") + kind + " name: " + Quote(f.name));
  }
  if (f.parts[0] != kCorvanePrefix) {
    return base::InvalidArgument("container is not managed by corvane: " + Quote(f.name));
  }
  return f;
}

}  // namespace

base::Result<rt::PodSandboxMetadata> ParseSandboxName(std::string_view name) {
  UNICORV_ASSIGN_OR_RETURN(Fields f, Split(name, "sandbox"));
  auto attempt = ParseUint32(f.parts[5]);
  if (!attempt.ok()) {
    return base::InvalidArgument("failed to parse the sandbox name " + Quote(f.name) + ": " + attempt.status().message());
  }
  rt::PodSandboxMetadata m;
  m.set_name(f.parts[2]);
  m.set_namespace_(f.parts[3]);
  m.set_uid(f.parts[4]);
  m.set_attempt(*attempt);
  return m;
}

base::Result<rt::ContainerMetadata> ParseContainerName(std::string_view name) {
  UNICORV_ASSIGN_OR_RETURN(Fields f, Split(name, "container"));
  auto attempt = ParseUint32(f.parts[5]);
  if (!attempt.ok()) {
    return base::InvalidArgument("failed to parse the container name " + Quote(f.name) + ": " +
                                 attempt.status().message());
  }
  rt::ContainerMetadata m;
  m.set_name(f.parts[1]);
  m.set_attempt(*attempt);
  return m;
}

base::Result<libdocker::EngineContainerCreateResponse> RecoverFromCreationConflictIfNeeded(
    libdocker::Interface& client, const libdocker::CallContext& ctx, libdocker::EngineContainerCreateConfig& config,
    const base::Status& err) {
  // The engine quotes the holder's id; older engines did not.
  static const std::regex conflict("Conflict. (?:.)+ is already in use by container \"?([0-9a-z]+)");
  std::smatch m;
  // m keeps iterators into text, so text must outlive it.
  const std::string& text = err.message();
  // The two entries are the whole match and the one captured id.
  if (!std::regex_search(text, m, conflict) || m.size() != 2) return err;
  std::string id = m[1].str();
  base::LogWarning("Unable to create pod sandbox due to conflict. Attempting to remove sandbox {}", Quote(id));
  libdocker::EngineContainerRemoveOptions o;
  o.RemoveVolumes = true;
  base::Status rm = client.RemoveContainer(ctx, id, o);
  if (rm.ok()) {
    UNICORV_V(2)("Successfully removed conflicting container {}", Quote(id));
    return err;
  }
  base::LogError("Failed to remove the conflicting container {}: {}", Quote(id), rm.message());
  if (!libdocker::IsContainerNotFoundError(rm)) return err;
  // The name is changed in the caller's config, so the caller sees which name was used.
  config.Name = RandomizeName(config.Name);
  UNICORV_V(2)("Create the container with randomized name {}", config.Name);
  return client.CreateContainer(ctx, config);
}

}  // namespace unicorv::pkg::corvlet::devedaruza
