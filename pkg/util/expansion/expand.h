// $(NAME) references inside a text, expanded from variable maps. "$$" is an
// escaped "$"; unknown references and unterminated "$(" stay as written;
// replacements are never expanded again.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace unicorv::pkg::util::expansion {

using MappingFunc = std::function<std::string(const std::string& name)>;

// Looks the name up in each map in turn; an unknown name gives "$(name)".
MappingFunc MappingFuncFor(std::vector<const std::map<std::string, std::string>*> context);

std::string Expand(std::string_view input, const MappingFunc& mapping);

}  // namespace unicorv::pkg::util::expansion
