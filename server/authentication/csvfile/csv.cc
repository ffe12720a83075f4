/*
 * Splits CSV text into records of string fields in one forward pass and stops at the first syntax
 * error, returning no records then. Records may differ in their number of fields, so a caller that
 * needs a fixed number has to check it.
 */
#include "server/authentication/csvfile/csv.h"

namespace unicorv::server::authentication::csvfile {
namespace {

base::Status SyntaxError(size_t line, size_t col, std::string_view what) {
  return base::InvalidArgument("parse error on line " + std::to_string(line) + ", column " +
                               std::to_string(col) + ": " + std::string(what));
}

}  // namespace

base::Result<std::vector<Record>> Parse(std::string_view text) {
  std::vector<Record> out;
  // line and line_start serve only error positions. Columns are byte offsets counted from 1, so
  // line_start has to move past each newline consumed, inside quotes too.
  size_t i = 0, line = 1, line_start = 0;
  const size_t n = text.size();
  while (i < n) {
    // Blank lines are no records.
    if (text[i] == '\n') {
      ++i, ++line, line_start = i;
      continue;
    }
    if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') {
      i += 2, ++line, line_start = i;
      continue;
    }
    Record rec;
    // One field per pass. A comma always leads to another pass, even at the end of the text, so
    // "a," gives two fields, the second empty.
    for (;;) {
      std::string field;
      if (i < n && text[i] == '"') {
        // An unclosed quote shows only at the end of the text, so the position of the opening
        // quote is saved for the error.
        size_t quote_line = line, quote_col = i - line_start + 1;
        ++i;
        for (;;) {
          if (i >= n) return SyntaxError(quote_line, quote_col, "extraneous or missing \" in quoted-field");
          char c = text[i];
          if (c == '"') {
            // A doubled quote stands for one quote character and does not close the field.
            if (i + 1 < n && text[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          if (c == '\n') ++line, line_start = i + 1;
          field += c;
          ++i;
        }
        // After the closing quote only a comma, a line end or the end of the text may follow; a
        // final carriage return counts as a line end.
        if (i < n && text[i] != ',' && text[i] != '\n' &&
            !(text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') && !(text[i] == '\r' && i + 1 == n)) {
          return SyntaxError(line, i - line_start + 1, "extraneous or missing \" in quoted-field");
        }
      } else {
        while (i < n && text[i] != ',' && text[i] != '\n') {
          if (text[i] == '"') return SyntaxError(line, i - line_start + 1, "bare \" in non-quoted-field");
          // A carriage return ends the field only before a newline or at the end of the text;
          // elsewhere it is data.
          if (text[i] == '\r' && (i + 1 == n || text[i + 1] == '\n')) break;
          field += text[i++];
        }
      }
      rec.push_back(std::move(field));
      if (i < n && text[i] == ',') {
        ++i;
        continue;
      }
      if (i < n && text[i] == '\r') ++i;
      if (i < n && text[i] == '\n') ++i, ++line, line_start = i;
      break;
    }
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace unicorv::server::authentication::csvfile
