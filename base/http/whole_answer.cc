/*
 * Writes an HTTP answer straight into the caller's string. One pass over the fields adds up the
 * size, a single reservation makes the room, and a second pass appends the bytes after whatever
 * the string already holds.
 */
#include "base/http/whole_answer.h"

namespace unicorv::base::http {

void AppendWholeAnswer(std::string& out, const Response& res, bool head_only) {
  const unsigned version = res.version();
  const unsigned code = res.result_int();
  const auto reason = res.reason();  // its own, or the code's
  // 13 is the status line up to the reason; 4 is the CRLF after the reason plus the blank line's.
  // A 201 with reason "Created" counts 13 + 7 + 4 = 24 before fields and body.
  size_t size = 13 + reason.size() + 4 + (head_only ? 0 : res.body().size());
  // The 4 here is ": " and the CRLF around each field.
  for (const auto& f : res) size += f.name_string().size() + f.value().size() + 4;
  out.reserve(out.size() + size);
  // "HTTP/X.Y ### ", digit by digit as the serializer writes it.
  const char line[13] = {'H',
                         'T',
                         'T',
                         'P',
                         '/',
                         static_cast<char>('0' + version / 10),
                         '.',
                         static_cast<char>('0' + version % 10),
                         ' ',
                         static_cast<char>('0' + code / 100),
                         static_cast<char>('0' + (code / 10) % 10),
                         static_cast<char>('0' + code % 10),
                         ' '};
  out.append(line, sizeof line).append(reason.data(), reason.size()).append("\r\n");
  for (const auto& f : res) {
    out.append(f.name_string().data(), f.name_string().size()).append(": ");
    out.append(f.value().data(), f.value().size()).append("\r\n");
  }
  out.append("\r\n");
  if (!head_only) out.append(res.body());
}

}  // namespace unicorv::base::http
