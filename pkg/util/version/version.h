// Version texts of other software and of cluster components: semantic
// versions (exactly three numbers, optional "-pre.release" and "+build")
// and generic versions (two or more numbers, anything after them ignored).
//
// Thread safety: Version is an immutable value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace unicorv::pkg::util::version {

class Version {
 public:
  static base::Result<Version> ParseGeneric(std::string_view text);
  static base::Result<Version> ParseSemantic(std::string_view text);
  // For texts built into the program: a parse error aborts.
  static Version MustParseGeneric(std::string_view text);
  static Version MustParseSemantic(std::string_view text);

  const std::vector<uint64_t>& Components() const { return components_; }
  const std::string& PreRelease() const { return pre_release_; }
  const std::string& BuildMetadata() const { return build_metadata_; }
  bool IsSemantic() const { return semver_; }

  // "1.2.3-pre+build"; a leading "v" or blanks of the parsed text are dropped.
  std::string String() const;

  bool AtLeast(const Version& other) const { return Cmp(other) != -1; }
  bool LessThan(const Version& other) const { return Cmp(other) == -1; }
  // Parses `other` in this version's mode and compares: -1, 0 or 1.
  base::Result<int> Compare(std::string_view other) const;

  // -1, 0 or 1; build metadata never counts, pre-releases only when both
  // sides are semantic.
  int Cmp(const Version& other) const;

 private:
  static base::Result<Version> Parse(std::string_view text, bool semver);

  std::vector<uint64_t> components_;
  bool semver_ = false;
  std::string pre_release_;
  std::string build_metadata_;
};

inline base::Result<Version> ParseGeneric(std::string_view t) { return Version::ParseGeneric(t); }
inline base::Result<Version> ParseSemantic(std::string_view t) { return Version::ParseSemantic(t); }
inline Version MustParseGeneric(std::string_view t) { return Version::MustParseGeneric(t); }
inline Version MustParseSemantic(std::string_view t) { return Version::MustParseSemantic(t); }

}  // namespace unicorv::pkg::util::version
