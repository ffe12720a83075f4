/*
 * Reads and writes objects as JSON or YAML, with JSON as the common form. YAML input is converted
 * to JSON before decoding, and YAML or indented output is made from compact JSON. Decoding first
 * sniffs the kind and version, fills gaps from the defaults and the target's type, then decodes
 * the whole text into a reused or new object. The options chosen at construction select the path,
 * and the serializer's const methods change no state of their own.
 */
#include "machinery/runtime/serializer/json/json.h"

#include <algorithm>
#include <array>

#include <yaml-cpp/yaml.h>

#include "fmt/format.h"
#include "machinery/runtime/serializer/streaming/ready_decoder.h"
#include "machinery/reflect/value.h"
#include "base/strings/utf8.h"
#include "machinery/reflect/yaml.h"
#include "machinery/runtime/codec.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/types.h"

namespace unicorv::machinery::runtime::serializer::json {

// The two members every document is sniffed for.
struct SniffMeta {
  std::string APIVersion;
  std::string Kind;
  bool operator==(const SniffMeta&) const = default;
};
UNICORV_DECLARE_RECORD(SniffMeta);
UNICORV_RECORD(SniffMeta, UNICORV_FIELD(APIVersion, "apiVersion,omitempty"), UNICORV_FIELD(Kind, "kind,omitempty"))

namespace {

// The most bytes RecognizesData searches for the first character that is not white space.
constexpr size_t kJSONPeek = 2048;

// Length of the Unicode white space character at s[i], or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
  // Gives 0 past the end. No comparison below accepts 0 as a following byte in the end, so a
  // character cut off by the peek limit does not count as white space.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  // Covers U+2000 to U+200A, U+2028, U+2029 and U+202F. The test against 0x8A also lets through
  // values below 0x80, among them the 0 for a missing byte, which is why the return checks the
  // lower bound.
  if (c == 0xE2 && at(1) == 0x80 && (at(2) <= 0x8A || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    return at(2) >= 0x80 ? 3 : 0;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Fills gaps in actual and never overwrites a value. Group and version are taken as a pair when
// both are empty; a version alone is taken only if the groups agree. With group g and no version,
// a default of g/v1 gives g/v1, while h/v1 leaves the version empty.
void Complete(GroupVersionKind* actual, const GroupVersionKind& d) {
  if (actual->Kind.empty()) actual->Kind = d.Kind;
  if (actual->Version.empty() && actual->Group.empty()) {
    actual->Group = d.Group;
    actual->Version = d.Version;
  }
  if (actual->Version.empty() && actual->Group == d.Group) actual->Version = d.Version;
}

// Carries over the limits only. Unlike Interpret, it leaves case_insensitive_fallback at its
// default for the full decode.
reflect::JsonDecodeOptions DecodeOptions(const Options& o) {
  reflect::JsonDecodeOptions d;
  d.limits = o.limits;
  return d;
}

// A text as people write it: plain where it reads back as the same text,
// quoted where it would read back as null, a boolean or a number. Texts that
// start with a digit and hold '-' or ':' are quoted too: other readers take
// them for dates, times or base-60 numbers. The emitter itself quotes what
// cannot be plain at all (leading spaces, indicators, line breaks).
void EmitText(YAML::Emitter& e, const std::string& s) {
  // For example, 2024-01-02 and 12:30 are quoted by this test, while v1:2 is not, as it starts
  // with a letter.
  bool date_like = !s.empty() && s[0] >= '0' && s[0] <= '9' && s.find_first_of("-:") != std::string::npos;
  if (date_like || !reflect::PlainScalarIsText(s)) e << YAML::DoubleQuoted;
  e << s;
}

void EmitYAML(YAML::Emitter& e, const reflect::Value& v) {
  using T = reflect::Value::Type;
  switch (v.type()) {
    case T::kNull:
      e << YAML::Null;
      break;
    case T::kBool:
      e << v.as_bool();
      break;
    case T::kInt:
      e << v.as_int();
      break;
    case T::kUint:
      e << v.as_uint();
      break;
    case T::kDouble: {
      // Takes the digits from the JSON writer so that both formats show a number alike. A value
      // that JSON cannot express is written as 0.
      auto j = reflect::ValueToJson(v);
      e << (j.ok() ? *j : std::string("0"));
      break;
    }
    case T::kString:
      EmitText(e, v.as_string());
      break;
    case T::kList:
      // Block style has no text for an empty sequence or map, so empty ones switch to flow style
      // and come out as [] or {}.
      if (v.as_list().empty()) e << YAML::Flow;
      e << YAML::BeginSeq;
      for (const auto& x : v.as_list()) EmitYAML(e, x);
      e << YAML::EndSeq;
      break;
    case T::kMap:
      if (v.as_map().empty()) e << YAML::Flow;
      e << YAML::BeginMap;
      for (const auto& [k, x] : v.as_map()) {
        e << YAML::Key;
        // Keys need the same quoting as values: a key such as true or 1 would otherwise read back
        // as a boolean or a number.
        EmitText(e, k);
        e << YAML::Value;
        EmitYAML(e, x);
      }
      e << YAML::EndMap;
      break;
  }
}

class JSONFramerImpl : public Framer, public ScanningFramer {
 public:
  std::unique_ptr<util::framer::ReadCloser> NewFrameReader(std::unique_ptr<util::framer::ReadCloser> r) const override {
    return util::framer::NewJSONFrameReader(std::move(r));
  }
  std::unique_ptr<util::framer::FrameScanner> NewFrameScanner(size_t max_frame) const override {
    return util::framer::NewJSONFrameScanner(max_frame);
  }
  std::unique_ptr<util::framer::Writer> NewFrameWriter(util::framer::Writer* w) const override {
    // Values follow each other unframed: pass writes straight through.
    struct Pass : util::framer::Writer {
      explicit Pass(util::framer::Writer* w) : w(w) {}
      util::framer::IoResult Write(std::string_view d) override { return w->Write(d); }
      util::framer::Writer* w;
    };
    // The wrapper borrows w without owning it, so the caller must keep w alive as long as the
    // returned writer.
    return std::make_unique<Pass>(w);
  }
};

}  // namespace

// Reads just the two sniffed members, accepting other letter case in their names. A missing kind
// is no error here: it stays empty, so that DecodeOne can still fill it from the defaults or the
// target.
base::Result<GroupVersionKind> Interpret(std::string_view data) {
  SniffMeta m;
  reflect::JsonDecodeOptions opts;
  opts.case_insensitive_fallback = true;
  base::Status st = reflect::DecodeJson(data, reflect::TypeOf<SniffMeta>(), &m, opts);
  if (!st.ok()) return base::InvalidArgument("couldn't get version/kind; json parse error: " + st.message());
  UNICORV_ASSIGN_OR_RETURN(schema::GroupVersion gv, schema::ParseGroupVersion(m.APIVersion));
  return GroupVersionKind{gv.Group, gv.Version, m.Kind};
}

recognizer::Recognition Serializer::RecognizesData(std::string_view peek) const {
  // Nearly any text could be YAML, so this serializer does not claim the data but answers that it
  // cannot tell.
  if (opts_.yaml) return {false, true, {}};
  peek = peek.substr(0, kJSONPeek);
  for (size_t i = 0; i < peek.size();) {
    size_t n = SpaceAt(peek, i);
    // The first character that is not white space decides. Only an object is claimed, so a
    // document that starts with an array is not, nor is one whose whole window is white space.
    if (n == 0) return {peek[i] == '{', false, {}};
    i += n;
  }
  return {false, false, {}};
}

base::Result<DecodeResult> Serializer::Decode(std::string_view data, const GroupVersionKind* defaults,
                                              const ObjectPtr& into) const {
  if (into) {
    // A VersionedObjects target is a container: its last object serves as the real target, and the
    // container itself is returned, holding just the decoded object.
    if (auto* vo = into->As<VersionedObjects>()) {
      ObjectPtr last;
      if (!vo->Objects.empty()) last = std::make_shared<Object>(vo->Objects.back());
      UNICORV_ASSIGN_OR_RETURN(DecodeResult r, DecodeOne(data, defaults, last));
      // Cleared only after DecodeOne has succeeded, so a failed decode does not empty the list.
      vo->Objects.clear();
      vo->Objects.push_back(*r.object);
      return DecodeResult{into, r.kind};
    }
  }
  return DecodeOne(data, defaults, into);
}

// The kind is settled in order of rank: what the document says, then the defaults, then the first
// registered kind of the target. Each later source only fills what is still empty, and only then
// are a missing kind or version reported.
base::Result<DecodeResult> Serializer::DecodeOne(std::string_view data, const GroupVersionKind* defaults,
                                                 const ObjectPtr& into) const {
  std::string converted;
  std::string_view json = data;
  if (opts_.yaml) {
    UNICORV_RETURN_IF_ERROR(reflect::YamlToJson(data, &converted));
    json = converted;
  }
  // Measured after the YAML conversion, so a short YAML text that expands counts at its expanded
  // size. A document of exactly max_bytes passes.
  if (json.size() > opts_.limits.max_bytes) {
    return base::ResourceExhausted(fmt::format("document of {} bytes exceeds the limit of {} bytes", json.size(),
                                               opts_.limits.max_bytes));
  }
  UNICORV_ASSIGN_OR_RETURN(GroupVersionKind actual, Interpret(json));
  if (defaults) Complete(&actual, *defaults);

  if (into) {
    // This branch returns before the checks for a missing kind and version, so an Unknown can hold
    // a document that names neither.
    if (auto* u = into->As<Unknown>()) {
      // Kept as text: invalid UTF-8 becomes U+FFFD, as in every text the reader decodes.
      u->Raw = reflect::Bytes(base::strings::ValidUTF8(data) ? std::string(data) : base::strings::ToValidUTF8(data));
      u->ContentType = kContentTypeJSON;
      u->TypeMeta.APIVersion = actual.GroupVersionOf().String();
      u->TypeMeta.Kind = actual.Kind;
      return DecodeResult{into, actual};
    }
    auto kinds = typer_->ObjectKinds(*into);
    if (!kinds.ok()) {
      // A target type the scheme does not know is decoded into directly, without a check of the
      // kind; other lookup errors end the decode.
      if (!IsNotRegisteredError(kinds.status())) return kinds.status();
      base::Status st = reflect::DecodeJson(json, into->type(), into->record(), DecodeOptions(opts_));
      if (!st.ok()) return st.WithContext("decoding the document");
      return DecodeResult{into, actual};
    }
    if (!kinds->kinds.empty()) Complete(&actual, kinds->kinds.front());
  }
  if (actual.Kind.empty()) return NewMissingKindErr("the document");
  if (actual.Version.empty()) return NewMissingVersionErr("the document");

  // The object may differ from into, so callers must use the one in the result.
  UNICORV_ASSIGN_OR_RETURN(ObjectPtr obj, UseOrCreateObject(*typer_, *creater_, actual, into));
  base::Status st = reflect::DecodeJson(json, obj->type(), obj->record(), DecodeOptions(opts_));
  if (!st.ok()) return st.WithContext("decoding the document");
  return DecodeResult{obj, actual};
}

base::Status Serializer::Encode(const Object& obj, std::string* out) const { return EncodeLabelled(obj, nullptr, out); }

base::Status Serializer::EncodeAs(const Object& obj, const GroupVersionKind& gvk, std::string* out) const {
  const reflect::TypeInfo* t = obj.type();
  // The label can be put in place only while a record is being written. An absent type, a type
  // that is not a record, or one with a leaf goes through the base class instead.
  if (t == nullptr || t->kind != reflect::Kind::kRecord || t->leaf != nullptr) return Encoder::EncodeAs(obj, gvk, out);
  const auto label = gvk.ToAPIVersionAndKind();
  return EncodeLabelled(obj, &label, out);
}

base::Status Serializer::EncodeLabelled(const Object& obj, const std::pair<std::string, std::string>* label,
                                        std::string* out) const {
  if (obj.empty()) return base::InvalidArgument("cannot encode an absent object");
  reflect::JsonEncodeOptions eo;
  eo.api_version_and_kind = label;
  // Only this path asks for a trailing newline. If both options are set, yaml wins over pretty
  // further down.
  if (!opts_.yaml && !opts_.pretty) {
    eo.trailing_newline = true;
    // Written in place; a failure part way takes back what it wrote.
    const size_t at = out->size();
    base::Status st = reflect::EncodeJson(obj.type(), obj.record(), out, eo);
    if (!st.ok()) out->resize(at);
    return st;
  }
  // YAML and indented output start from a compact copy, and out is touched only once that has
  // succeeded, so an error leaves out as it was.
  std::string compact;
  UNICORV_RETURN_IF_ERROR(reflect::EncodeJson(obj.type(), obj.record(), &compact, eo));
  if (opts_.yaml) {
    UNICORV_ASSIGN_OR_RETURN(std::string y, JSONToYAML(compact));
    out->append(y);
    return base::OkStatus();
  }
  out->append(IndentJSON(compact));
  return base::OkStatus();
}

std::string IndentJSON(std::string_view in) { return IndentJSON(in, "", "  "); }

namespace {

// The bytes that end a run of bytes copied as they are: structure, white
// space and the start of a string.
constexpr std::array<bool, 256> kIndentStops = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("\"{}[],: \n\t\r")) t[c] = true;
  return t;
}();

// The end of the string whose opening quote is at `open`: its closing quote
// (one after an even run of backslashes), or npos when it never closes.
size_t StringEnd(std::string_view in, size_t open) {
  size_t from = open + 1;
  for (;;) {
    const size_t q = in.find('"', from);
    if (q == std::string_view::npos) return q;
    // In "a\"b" the quote at index 3 follows one backslash and is escaped, so the search resumes
    // at 4 and ends at index 5. After two backslashes the quote would close the string. The bound
    // open + 1 keeps the count inside the string.
    size_t slashes = 0;
    while (q - slashes > open + 1 && in[q - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return q;
    from = q + 1;
  }
}

}  // namespace

// Runs of bytes go out in one append each (strings are most of a document);
// a line break is one append of a kept "\n" + prefix + indents.
std::string IndentJSON(std::string_view in, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  std::string breaks = "\n" + std::string(prefix);
  const size_t base = breaks.size();
  // The kept text grows to the deepest level met and shorter breaks use a part of it: with no
  // prefix and two blanks, depth 2 takes 1 + 4 = 5 bytes. Clamping at 0 stops surplus closing
  // brackets from wrapping into a huge size. With an empty indent, want equals base and nothing is
  // appended.
  auto newline = [&](int d) {
    const size_t want = base + indent.size() * static_cast<size_t>(std::max(d, 0));
    while (breaks.size() < want) breaks.append(indent);
    out.append(breaks, 0, want);
  };
  const size_t n = in.size();
  size_t i = 0;
  // The input is not validated, only laid out. For example, {"a":[1,2]} becomes six lines: the
  // brace, "a": [ at two blanks, 1, and 2 at four, ] at two, and the closing brace.
  while (i < n) {
    const char c = in[i];
    if (!kIndentStops[static_cast<unsigned char>(c)]) {
      size_t j = i + 1;
      while (j < n && !kIndentStops[static_cast<unsigned char>(in[j])]) ++j;
      out.append(in.substr(i, j - i));
      i = j;
      continue;
    }
    switch (c) {
      case '"': {
        const size_t j = StringEnd(in, i);
        // A string that never closes is copied to the end as it is, since no structure can be told
        // apart after it.
        if (j == std::string_view::npos) {
          out.append(in.substr(i));
          return out;
        }
        out.append(in.substr(i, j - i + 1));
        // Lands on the closing quote, which the increment at the end of the loop steps over.
        // Brackets, commas and colons inside strings therefore never reach this switch.
        i = j;
        break;
      }
      case '{':
      case '[': {
        out.push_back(c);
        const char close = c == '{' ? '}' : ']';
        // Only a bracket that closes at once stays on the line. With a blank between the two, the
        // pair is spread over several lines.
        if (i + 1 < n && in[i + 1] == close) {
          out.push_back(close);
          ++i;
        } else {
          newline(++depth);
        }
        break;
      }
      case '}':
      case ']':
        newline(--depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out.append(": ");
        break;
      default:  // white space
        break;
    }
    ++i;
  }
  return out;
}

base::Result<std::string> JSONToYAML(std::string_view json) {
  reflect::Value v;
  UNICORV_RETURN_IF_ERROR(reflect::ParseJsonValue(json, &v));
  YAML::Emitter e;
  EmitYAML(e, v);
  // The emitter keeps an error in its state instead of reporting it at each write, so one check
  // after the whole tree is enough.
  if (!e.good()) return base::Internal("yaml: " + e.GetLastError());
  std::string out = e.c_str();
  // The emitter does not end the document with a line break, so it is added here.
  out.push_back('\n');
  return out;
}

std::shared_ptr<Serializer> NewSerializer(const ObjectCreater* creater, const ObjectTyper* typer, bool pretty) {
  // The limits stay at the defaults of Options, here as in NewYAMLSerializer.
  Options o;
  o.pretty = pretty;
  return std::make_shared<Serializer>(creater, typer, o);
}

std::shared_ptr<Serializer> NewYAMLSerializer(const ObjectCreater* creater, const ObjectTyper* typer) {
  Options o;
  o.yaml = true;
  return std::make_shared<Serializer>(creater, typer, o);
}

std::shared_ptr<const Framer> JSONFramer() {
  // One instance serves all callers because the framer holds no state; the language makes the
  // first initialisation of a local static thread-safe.
  static const std::shared_ptr<const Framer> f = std::make_shared<JSONFramerImpl>();
  return f;
}

}  // namespace unicorv::machinery::runtime::serializer::json
