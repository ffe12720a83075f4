// Where a call came from: the file, line and function of the caller, taken
// by a default argument. std::source_location would serve, but clang 14
// cannot build it with this standard library, and the clang pass must.
#pragma once

#include <cstdint>

namespace unicorv::base {

class SourceLocation {
 public:
  constexpr SourceLocation() = default;

  // In a default argument: the location of the call that took the default.
  static constexpr SourceLocation Current(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) {
    SourceLocation l;
    l.file_ = file;
    l.line_ = static_cast<uint32_t>(line);
    l.function_ = function;
    return l;
  }

  constexpr const char* file_name() const { return file_; }
  constexpr uint32_t line() const { return line_; }
  constexpr const char* function_name() const { return function_; }

 private:
  const char* file_ = "";
  uint32_t line_ = 0;
  const char* function_ = "";
};

}  // namespace unicorv::base
