// Column alignment of tab-separated text: in each run of consecutive lines
// that have a cell at one position, those cells are padded with blanks to
// the widest one's width plus 3, at least 10. Widths count characters, not
// bytes. The text after a line's last tab is not padded.
#pragma once

#include <string>
#include <string_view>

namespace unicorv::pkg::printers {

std::string AlignColumns(std::string_view text);

// A column-aligning writer over a sink: what is written is kept until
// Flush, which aligns all of it at once and appends it to the sink. Several
// writes (a header, then one object at a time) thus share their columns.
class TabWriter {
 public:
  explicit TabWriter(std::string& sink) : sink_(&sink) {}
  void Write(std::string_view text) { held_ += text; }
  void Flush() {
    *sink_ += AlignColumns(held_);
    held_.clear();
  }

 private:
  std::string* sink_;
  std::string held_;
};

inline TabWriter GetNewTabWriter(std::string& sink) { return TabWriter(sink); }

}  // namespace unicorv::pkg::printers
