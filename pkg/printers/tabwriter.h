// Column alignment of tab-separated text: in each run of consecutive lines
// that have a cell at one position, those cells are padded with blanks to
// the widest one's width plus 3, at least 10. Widths count characters, not
// bytes. The text after a line's last tab is not padded.
#pragma once

#include <string>
#include <string_view>

namespace unicorv::pkg::printers {

std::string AlignColumns(std::string_view text);

}  // namespace unicorv::pkg::printers
