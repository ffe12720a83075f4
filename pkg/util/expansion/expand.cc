/*
 * Expand walks the text once, copying plain stretches and giving what follows a "$" to
 * TryReadVariableName, which reports what to write and how many characters it used. Names go
 * through the mapping, whose answer is appended to the output and so is never scanned again.
 */
#include "pkg/util/expansion/expand.h"

namespace unicorv::pkg::util::expansion {
namespace {

struct Read {
  std::string text;
  bool is_name;
  size_t consumed;
};

// `rest` is what follows a "$" (never empty).
Read TryReadVariableName(std::string_view rest) {
  switch (rest[0]) {
    case '$':
      return {"$", false, 1};
    case '(': {
      size_t close = rest.find(')', 1);
      // Only "(" is consumed, so the text after it is still scanned: "$(a$$" gives "$(a$".
      if (close == std::string_view::npos) return {"$(", false, 1};
      return {std::string(rest.substr(1, close - 1)), true, close + 1};
    }
    default:
      return {"$" + std::string(1, rest[0]), false, 1};
  }
}

}  // namespace

MappingFunc MappingFuncFor(std::vector<const std::map<std::string, std::string>*> context) {
  return [context = std::move(context)](const std::string& name) {
    // The first map holding the name wins. The maps are borrowed, so they must outlive the
    // returned function.
    for (const auto* m : context) {
      if (!m) continue;
      if (auto it = m->find(name); it != m->end()) return it->second;
    }
    return "$(" + name + ")";
  };
}

std::string Expand(std::string_view input, const MappingFunc& mapping) {
  std::string out;
  size_t checkpoint = 0;
  for (size_t cursor = 0; cursor < input.size(); ++cursor) {
    if (input[cursor] != '$' || cursor + 1 >= input.size()) continue;
    out.append(input.substr(checkpoint, cursor - checkpoint));
    Read r = TryReadVariableName(input.substr(cursor + 1));
    out += r.is_name ? mapping(r.text) : r.text;
    // In "a$(A)b" the "$" is at 1 and 3 characters are consumed: cursor lands on ")" at 4, and
    // checkpoint on "b" at 5.
    cursor += r.consumed;
    checkpoint = cursor + 1;
  }
  out.append(input.substr(std::min(checkpoint, input.size())));
  return out;
}

}  // namespace unicorv::pkg::util::expansion
