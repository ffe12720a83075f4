#include "pkg/printers/tabwriter.h"

#include <vector>

#include "base/strings/text.h"
#include "base/strings/utf8.h"

namespace unicorv::pkg::printers {
namespace {

constexpr size_t kMinWidth = 10;
constexpr size_t kPadding = 3;

// A cell's width on screen: one column per character, not per byte, so a
// name in any script lines up with its neighbours. A byte that is not valid
// UTF-8 takes a column of its own.
size_t Width(std::string_view cell) {
  size_t n = 0;
  for (size_t i = 0; i < cell.size(); ++n) {
    size_t len = base::strings::RuneLen(cell, i);
    i += len == 0 ? 1 : len;
  }
  return n;
}

class Aligner {
 public:
  explicit Aligner(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      std::vector<std::string_view> cells;
      for (auto c : base::strings::Split(line, '\t')) cells.push_back(c);
      lines_.push_back({std::move(cells), nl != std::string_view::npos});
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }

  std::string Run() {
    Format(0, lines_.size(), 0);
    return std::move(out_);
  }

 private:
  struct Line {
    std::vector<std::string_view> cells;  // the last one is not tab-terminated
    bool newline;
  };

  // Lines [from, to) at column `col`: each run of lines with a cell there
  // gets one width, then the next column is formatted within the run.
  void Format(size_t from, size_t to, size_t col) {
    size_t done = from;
    for (size_t i = from; i < to; ++i) {
      if (col + 1 >= lines_[i].cells.size()) continue;
      WriteLines(done, i);
      size_t width = kMinWidth, j = i;
      for (; j < to && col + 1 < lines_[j].cells.size(); ++j) {
        width = std::max(width, Width(lines_[j].cells[col]) + kPadding);
      }
      widths_.push_back(width);
      Format(i, j, col + 1);
      widths_.pop_back();
      done = j;
      i = j - 1;
    }
    WriteLines(done, to);
  }

  void WriteLines(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const Line& l = lines_[i];
      for (size_t c = 0; c < l.cells.size(); ++c) {
        out_ += l.cells[c];
        if (c < widths_.size() && c + 1 < l.cells.size()) out_.append(widths_[c] - Width(l.cells[c]), ' ');
        else if (c + 1 < l.cells.size()) out_ += '\t';
      }
      if (l.newline) out_ += '\n';
    }
  }

  std::vector<Line> lines_;
  std::vector<size_t> widths_;
  std::string out_;
};

}  // namespace

std::string AlignColumns(std::string_view text) { return Aligner(text).Run(); }

}  // namespace unicorv::pkg::printers
