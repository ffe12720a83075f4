#include "hoard/hoardserver/api/gateway/json.h"

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

namespace unicorv::hoard::hoardserver::api::gateway {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whether an object in the text has a member named "". The protobuf
// reader takes such a member for a field without the message saying so, and
// what it then builds does not print back to what it read.
bool HasEmptyMemberName(std::string_view text) {
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '"') continue;
    size_t start = ++i;
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    if (i >= text.size()) return false;  // unterminated: the reader says so
    if (i != start) continue;
    size_t j = i + 1;
    while (j < text.size() && Blank(text[j])) j++;
    if (j < text.size() && text[j] == ':') return true;  // only a member name is followed by ':'
  }
  return false;
}

}  // namespace

std::string ToJSON(const google::protobuf::Message& m) {
  google::protobuf::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  o.always_print_primitive_fields = false;
  o.always_print_enums_as_ints = false;
  std::string out;
  auto st = google::protobuf::util::MessageToJsonString(m, &out, o);
  // Printing a valid message only fails on invalid UTF-8 in a string field,
  // which the server's own answers never hold; say so instead of sending "".
  if (!st.ok()) return R"({"error":"cannot print the answer as JSON","code":13})";
  return out;
}

base::Status FromJSON(std::string_view text, google::protobuf::Message* m) {
  m->Clear();
  size_t i = 0;
  while (i < text.size() && Blank(text[i])) i++;
  if (i == text.size()) return base::OkStatus();
  if (HasEmptyMemberName(text)) return base::InvalidArgument("JSON object member with an empty name");
  google::protobuf::util::JsonParseOptions o;
  o.ignore_unknown_fields = false;
  auto st = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(text.data(), text.size()), m, o);
  if (!st.ok()) return base::InvalidArgument(std::string(st.message()));
  return base::OkStatus();
}

base::Result<std::vector<std::string_view>> SplitObjects(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    while (i < text.size() && Blank(text[i])) i++;
    if (i == text.size()) return out;
    if (text[i] != '{') {
      return base::InvalidArgument("unexpected character " + std::string(1, text[i]) + " at offset " +
                                   std::to_string(i) + " between JSON objects");
    }
    size_t start = i;
    std::string open;  // the brackets not closed yet, innermost last
    bool in_string = false;
    for (; i < text.size(); i++) {
      char c = text[i];
      if (in_string) {
        if (c == '\\') {
          i++;  // the escaped character cannot end the string
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        open.push_back(c);
      } else if (c == '}' || c == ']') {
        if (open.back() != (c == '}' ? '{' : '[')) {
          return base::InvalidArgument("mismatched " + std::string(1, c) + " at offset " + std::to_string(i));
        }
        open.pop_back();
        if (open.empty()) break;
      }
    }
    if (i >= text.size()) return base::InvalidArgument("unexpected end of JSON input");
    out.push_back(text.substr(start, i + 1 - start));
    i++;
  }
}

}  // namespace unicorv::hoard::hoardserver::api::gateway
