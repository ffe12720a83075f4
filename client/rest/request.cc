/*
 * Collects the parts of a REST request through chained calls and turns them into a URL. A part
 * that fails sets err_, after which the calls that add path parts, parameters or a body do
 * nothing; SetHeader and Context still act. ComposeURL joins the stored parts in a fixed order,
 * for URL with the real values and for FinalURLTemplate with placeholders. Call order still
 * matters in two places: AbsPath and RequestURI replace the path prefix built so far, and field
 * selectors are mapped by the resource set at that moment.
 */
#include "client/rest/request.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "base/file.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "base/strings/utf8.h"
#include "machinery/apis/meta/v1/time.h"

namespace unicorv::client::rest {
namespace {

using base::strings::Quote;
namespace metav1 = machinery::apis::meta::v1;

Error Err(std::string msg) { return Error(base::InvalidArgument(std::move(msg))); }

// "[a b]": a list as error messages print it.
std::string ListText(const std::vector<std::string>& v) { return "[" + base::strings::Join(v, " ") + "]"; }

// Field names clients may write in field selectors, per group version and
// resource. Every entry maps a name to itself: the visible effect is that a
// selector is sent in its canonical form.
using FieldMap = std::map<std::string, std::string, std::less<>>;
// Built on first use and never destroyed, so it can still be read while the process exits. The
// outer key is the group version, the next the resource, the innermost the field name.
const std::map<std::string, std::map<std::string, FieldMap, std::less<>>, std::less<>>& FieldMappings() {
  static const auto& m = *[] {
    auto* t = new std::map<std::string, std::map<std::string, FieldMap, std::less<>>, std::less<>>;
    auto same = [](std::initializer_list<const char*> names) {
      FieldMap f;
      for (const char* n : names) f[n] = n;
      return f;
    };
    (*t)["v1"] = {
        {"nodes", same({"metadata.name", "spec.unschedulable"})},
        {"pods", same({"metadata.name", "spec.nodeName", "status.phase"})},
        {"secrets", same({"type"})},
        {"serviceAccounts", same({"metadata.name"})},
        {"endpoints", same({"metadata.name"})},
        {"events", same({"metadata.name", "reason", "source", "type", "involvedObject.kind",
                         "involvedObject.namespace", "involvedObject.name", "involvedObject.uid",
                         "involvedObject.apiVersion", "involvedObject.resourceVersion",
                         "involvedObject.fieldPath"})},
    };
    return t;
  }();
  return m;
}

machinery::fields::TransformFunc FieldFilter(std::string gv, std::string resource) {
  // The lambda holds its own copies of gv and resource because it runs after FieldFilter has
  // returned. A group version, resource or field without an entry is no error: the pair passes
  // unchanged.
  return [gv, resource](const std::string& field,
                        const std::string& value) -> base::Result<std::pair<std::string, std::string>> {
    const auto& m = FieldMappings();
    auto g = m.find(gv);
    if (g == m.end()) return std::pair{field, value};
    auto r = g->second.find(resource);
    if (r == g->second.end()) return std::pair{field, value};
    auto f = r->second.find(field);
    if (f == r->second.end()) return std::pair{field, value};
    return std::pair{f->second, value};
  };
}

// An unset group version gives "", which has no entry in FieldMappings, so field names then pass
// unchanged.
std::string GroupVersionText(const std::optional<GroupVersion>& gv) { return gv ? gv->String() : ""; }

// Kinds whose bodies carry credentials and never reach the log.
bool IsSensitiveKind(std::string_view kind) {
  return kind == "Secret" || kind == "SecretList" || kind == "TokenReview" || kind == "TokenRequest";
}

// Looks for "kind":"X" members in a JSON text, and for the kind's bytes in the
// type header of a binary body.
bool HoldsSensitiveKind(std::string_view body) {
  // Every "kind" member is looked at, not just the first, since a list or a nested object may hold
  // a sensitive one further in. For "kind": "Secret" at offset 0, i starts at 6, skips the colon
  // and the blank to the quote at 8, and end is 15, which leaves the six characters of Secret.
  for (size_t at = body.find("\"kind\""); at != std::string_view::npos; at = body.find("\"kind\"", at + 1)) {
    size_t i = at + 6;
    while (i < body.size() && (body[i] == ' ' || body[i] == ':' || body[i] == '\n' || body[i] == '\t')) i++;
    if (i >= body.size() || body[i] != '"') continue;
    size_t end = body.find('"', i + 1);
    if (end == std::string_view::npos) break;
    if (IsSensitiveKind(body.substr(i + 1, end - i - 1))) return true;
  }
  std::string_view head = body.substr(0, 128);
  // The byte before each name is the name's length, as protobuf writes strings: 6 for Secret, 10
  // for SecretList. It must match too, so the bare word in a text is not taken for a kind.
  for (const char* k : {"\x06Secret", "\x0aSecretList", "\x0bTokenReview", "\x0cTokenRequest"}) {
    if (head.find(k) != std::string_view::npos) return true;
  }
  return false;
}

std::string HexDump(std::string_view b) {
  std::string out;
  // Each row shows its offset, up to 16 bytes in two groups of eight, and the same bytes as text.
  // A short last row gets three blanks per absent byte so that its text column lines up: 20 bytes
  // give rows at 00000000 and 00000010, the second with 4 bytes and 12 filled places.
  for (size_t off = 0; off < b.size(); off += 16) {
    out += fmt::format("{:08x} ", off);
    std::string text;
    for (size_t i = 0; i < 16; i++) {
      if (i == 8) out += ' ';
      if (off + i < b.size()) {
        unsigned char c = static_cast<unsigned char>(b[off + i]);
        out += fmt::format(" {:02x}", c);
        text += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
      } else {
        out += "   ";
      }
    }
    out += "  |" + text + "|\n";
  }
  return out;
}

}  // namespace

// Returns the reasons why a name can't stand as one segment of a URL path; an empty list means it
// can. "." and ".." are reported alone, while "a/b%c" gives two messages. An empty name passes, so
// a caller that needs one must check for that itself, as Request::Name does.
std::vector<std::string> IsValidPathSegmentName(std::string_view name) {
  for (const char* bad : {".", ".."}) {
    if (name == bad) return {fmt::format("may not be '{}'", bad)};
  }
  std::vector<std::string> out;
  for (const char* bad : {"/", "%"}) {
    if (name.find(bad) != std::string_view::npos) out.push_back(fmt::format("may not contain '{}'", bad));
  }
  return out;
}

void LogBody(std::string_view prefix, std::string_view body) {
  // Checked first, because the scans below may walk the whole body.
  if (!base::VEnabled(8)) return;
  if (HoldsSensitiveKind(body)) {
    base::LogInfo("{}: <{} bytes withheld: credentials>", prefix, body.size());
    return;
  }
  bool binary = false;
  // One code point below 0x0A is enough to have the body dumped as hex: a tab (0x09) counts, a
  // newline (0x0A) doesn't. Where DecodeRune reports no length the loop steps over one byte, so it
  // keeps moving, and that byte alone doesn't make the body binary.
  for (size_t i = 0; i < body.size();) {
    uint32_t cp = 0;
    size_t n = base::strings::DecodeRune(body, i, &cp);
    if (n == 0) {
      i++;
      continue;
    }
    if (cp < 0x0A) {
      binary = true;
      break;
    }
    i += n;
  }
  if (binary) {
    base::LogInfo("{}:\n{}", prefix, HexDump(body));
  } else {
    base::LogInfo("{}: {}", prefix, base::strings::ToValidUTF8(body));
  }
}

Request::Request(std::shared_ptr<HTTPClient> client, std::string verb, std::optional<Url> base_url,
                 std::string_view versioned_api_path, ContentConfig content, Serializers serializers,
                 std::unique_ptr<BackoffManager> backoff, std::shared_ptr<util::flowcontrol::RateLimiter> throttle,
                 base::clock::Clock* clock)
    : client_(std::move(client)), verb_(std::move(verb)), baseURL_(std::move(base_url)), content_(std::move(content)),
      serializers_(std::move(serializers)), backoffMgr_(std::move(backoff)), throttle_(std::move(throttle)),
      clock_(clock ? clock : &base::clock::RealClock::Get()) {
  if (!backoffMgr_) {
    UNICORV_V(2)("Not implementing request backoff strategy.");
    // From here on backoffMgr_ is never null. clock_ can be used because the initializer list has
    // already replaced a null clock with the real one.
    backoffMgr_ = std::make_unique<NoBackoff>(clock_);
  }
  pathPrefix_ = baseURL_ ? JoinPath({"/", baseURL_->path}) : "/";
  pathPrefix_ = JoinPath({pathPrefix_, versioned_api_path});
  if (!content_.AcceptContentTypes.empty()) {
    SetHeader("Accept", content_.AcceptContentTypes);
  } else if (!content_.ContentType.empty()) {
    SetHeader("Accept", content_.ContentType + ", */*");
  }
}

// Adds to the end of the current prefix, so the segments come before the namespace and the
// resource in the final path.
Request& Request::Prefix(const std::vector<std::string>& segments) {
  if (err_) return *this;
  pathPrefix_ = JoinPath({pathPrefix_, JoinPath(segments)});
  return *this;
}

// Gathers segments that ComposeURL puts at the very end of the path, behind the name and the
// subresource. Repeated calls add up.
Request& Request::Suffix(const std::vector<std::string>& segments) {
  if (err_) return *this;
  subpath_ = JoinPath({subpath_, JoinPath(segments)});
  return *this;
}

// Can be set once: a second call is an error even with the same value. The case is kept here, and
// ComposeURL writes the resource in lower case.
Request& Request::Resource(std::string_view resource) {
  if (err_) return *this;
  if (!resource_.empty()) {
    SetErr(Err(fmt::format("resource already set to {}, cannot change to {}", Quote(resource_), Quote(resource))));
    return *this;
  }
  if (auto msgs = IsValidPathSegmentName(resource); !msgs.empty()) {
    SetErr(Err(fmt::format("invalid resource {}: {}", Quote(resource), ListText(msgs))));
    return *this;
  }
  resource_ = resource;
  return *this;
}

Request& Request::SubResource(const std::vector<std::string>& subresources) {
  if (err_) return *this;
  std::string sub = JoinPath(subresources);
  if (!subresource_.empty()) {
    SetErr(Err(fmt::format("subresource already set to {}, cannot change to {}", Quote(subresource_), Quote(sub))));
    return *this;
  }
  // Each segment is checked on its own, since the slashes that join them in sub would fail the
  // check.
  for (const auto& s : subresources) {
    if (auto msgs = IsValidPathSegmentName(s); !msgs.empty()) {
      SetErr(Err(fmt::format("invalid subresource {}: {}", Quote(s), ListText(msgs))));
      return *this;
    }
  }
  subresource_ = sub;
  return *this;
}

Request& Request::Name(std::string_view name) {
  if (err_) return *this;
  // An empty name is refused because ComposeURL would leave it out, and the URL would then address
  // the whole collection instead of one object.
  if (name.empty()) {
    SetErr(Err("resource name may not be empty"));
    return *this;
  }
  if (!resourceName_.empty()) {
    SetErr(Err(fmt::format("resource name already set to {}, cannot change to {}", Quote(resourceName_), Quote(name))));
    return *this;
  }
  if (auto msgs = IsValidPathSegmentName(name); !msgs.empty()) {
    SetErr(Err(fmt::format("invalid resource name {}: {}", Quote(name), ListText(msgs))));
    return *this;
  }
  resourceName_ = name;
  return *this;
}

Request& Request::Namespace(std::string_view ns) {
  if (err_) return *this;
  if (namespaceSet_) {
    SetErr(Err(fmt::format("namespace already set to {}, cannot change to {}", Quote(namespace_), Quote(ns))));
    return *this;
  }
  if (auto msgs = IsValidPathSegmentName(ns); !msgs.empty()) {
    SetErr(Err(fmt::format("invalid namespace {}: {}", Quote(ns), ListText(msgs))));
    return *this;
  }
  // Kept apart from namespace_ so that an empty namespace counts as set too: a second call then
  // fails, although ComposeURL writes no namespace segment for it.
  namespaceSet_ = true;
  namespace_ = ns;
  return *this;
}

Request& Request::NamespaceIfScoped(std::string_view ns, bool scoped) {
  if (scoped) return Namespace(ns);
  return *this;
}

Request& Request::AbsPath(const std::vector<std::string>& segments) {
  if (err_) return *this;
  std::string base_path = baseURL_ ? baseURL_->path : "";
  // Replaces the whole prefix, the versioned API path and earlier Prefix calls included, but keeps
  // the base URL's path in front. A resource, name or suffix is still added behind it.
  pathPrefix_ = JoinPath({base_path, JoinPath(segments)});
  // A single segment that ends in a slash keeps it, as in "/healthz/". When the base path and the
  // segment are at most one character each, as with "" and "/", none is added, which avoids a
  // doubled slash.
  if (segments.size() == 1 && !segments[0].empty() && segments[0].back() == '/' &&
      (base_path.size() > 1 || segments[0].size() > 1)) {
    pathPrefix_ += "/";
  }
  return *this;
}

Request& Request::RequestURI(std::string_view uri) {
  if (err_) return *this;
  auto u = machinery::util::net::ParseUrl(uri);
  if (!u.ok()) {
    SetErr(Error(u.status()));
    return *this;
  }
  // Only the path and the query are taken from uri; scheme and host still come from baseURL_. The
  // path replaces the prefix, the base URL's path included.
  pathPrefix_ = u->path;
  if (auto s = ParseQueryInto(u->raw_query, &params_); !s.ok()) SetErr(Error(s));
  return *this;
}

// Appends, so a name given twice is sent with both values. "timeout" is refused because ComposeURL
// writes that parameter itself from timeout_.
void Request::SetParam(std::string_view name, std::string value) {
  if (name == "timeout") {
    SetErr(Err(fmt::format("must set {} through the corresponding function, not directly.", name)));
    return;
  }
  params_[std::string(name)].push_back(std::move(value));
}

Request& Request::Param(std::string_view name, std::string_view value) {
  if (err_) return *this;
  SetParam(name, std::string(value));
  return *this;
}

Request& Request::UintParam(std::string_view name, uint64_t value) {
  if (err_) return *this;
  SetParam(name, std::to_string(value));
  return *this;
}

Request& Request::LabelsSelectorParam(const machinery::labels::Selector* s) {
  if (err_ || s == nullptr || s->Empty()) return *this;
  SetParam("labelSelector", s->String());
  return *this;
}

Request& Request::FieldsSelectorParam(const machinery::fields::Selector* s) {
  if (err_ || s == nullptr || s->Empty()) return *this;
  // The filter gets resource_ as it is now, so Resource has to be called first for the field
  // mappings to be found.
  auto t = s->Transform(FieldFilter(GroupVersionText(content_.GroupVersion), resource_));
  if (!t.ok()) {
    SetErr(Error(t.status()));
    return *this;
  }
  SetParam("fieldSelector", t->String());
  return *this;
}

// Has the codec turn an options object into names and values for the content's group version, or
// for an empty one when none is set, and adds each value through SetParam.
Request& Request::VersionedParams(const ObjectPtr& obj, const machinery::runtime::ParameterCodec& codec) {
  if (err_) return *this;
  auto values = codec.EncodeParameters(obj, content_.GroupVersion.value_or(GroupVersion()));
  if (!values.ok()) {
    SetErr(Error(values.status()));
    return *this;
  }
  for (const auto& [k, vs] : *values) {
    for (const auto& v : vs) {
      // Empty selectors are left out, just as LabelsSelectorParam and FieldsSelectorParam skip
      // them.
      if (k == "labelSelector" && v.empty()) continue;
      if (k == "fieldSelector") {
        if (v.empty()) continue;
        // The codec gives the selector as text, so it is parsed again to send its fields through
        // the same filter that FieldsSelectorParam uses.
        auto sel = machinery::fields::ParseSelector(v);
        if (!sel.ok()) {
          SetErr(Err(fmt::format("unparsable field selector: {}", sel.status().message())));
          return *this;
        }
        auto t = sel->Transform(FieldFilter(GroupVersionText(content_.GroupVersion), resource_));
        if (!t.ok()) {
          SetErr(Err(fmt::format("untransformable field selector: {}", t.status().message())));
          return *this;
        }
        SetParam(k, t->String());
        continue;
      }
      SetParam(k, v);
    }
  }
  return *this;
}

Request& Request::SetHeader(std::string_view key, std::string_view value) {
  headers_.Set(key, std::string(value));
  return *this;
}

Request& Request::Timeout(std::chrono::nanoseconds d) {
  if (err_) return *this;
  timeout_ = d;
  return *this;
}

Request& Request::Body(std::string data) {
  if (err_) return *this;
  // Logged before the move below, which would leave data without its contents. This overload sets
  // no Content-Type; only the one for objects does.
  LogBody("Request Body", data);
  body_ = std::make_shared<const std::string>(std::move(data));
  return *this;
}

Request& Request::BodyFile(const std::string& path) {
  if (err_) return *this;
  auto data = base::ReadFile(path);
  if (!data.ok()) {
    SetErr(Error(data.status()));
    return *this;
  }
  return Body(std::move(data).value());
}

Request& Request::Body(BodyReader& reader) {
  if (err_) return *this;
  // Reads to the end with no limit, so the whole body is held in memory and the reader is used up
  // when this returns.
  auto data = ReadAll(reader);
  if (!data.ok()) {
    SetErr(Error(data.status()));
    return *this;
  }
  body_ = std::make_shared<const std::string>(std::move(data).value());
  return *this;
}

Request& Request::Body(const ObjectPtr& obj) {
  // A null or empty object is no error and leaves a body set earlier in place.
  if (err_ || obj == nullptr || obj->empty()) return *this;
  if (!serializers_.Encoder) {
    SetErr(Err("no encoder for the request body"));
    return *this;
  }
  auto data = machinery::runtime::Encode(*serializers_.Encoder, *obj);
  if (!data.ok()) {
    SetErr(Error(data.status()));
    return *this;
  }
  LogBody("Request Body", *data);
  body_ = std::make_shared<const std::string>(std::move(data).value());
  SetHeader("Content-Type", content_.ContentType);
  return *this;
}

Request& Request::Context(std::stop_token cancel) {
  ctx_ = std::move(cancel);
  return *this;
}

// Path order is prefix, namespace, resource, name, subresource, suffix: prefix "/api/v1",
// namespace "a", resource "Pods", name "b" and subresource "log" give
// "/api/v1/namespaces/a/pods/b/log". Works on copies, so it can be called repeatedly with the same
// result.
Url Request::ComposeURL(std::string_view name, std::string_view ns, const Params& params) const {
  std::string p = pathPrefix_;
  if (namespaceSet_ && !ns.empty()) p = JoinPath({p, "namespaces", ns});
  if (!resource_.empty()) p = JoinPath({p, base::strings::ToLower(resource_)});
  if (!name.empty() || !subpath_.empty() || !subresource_.empty()) p = JoinPath({p, name, subresource_, subpath_});
  Url u = baseURL_.value_or(Url{});
  u.path = p;
  u.fragment.clear();
  Params q = params;
  // Assigned rather than appended, so the URL carries one timeout value. Zero means no parameter
  // at all.
  if (timeout_ != std::chrono::nanoseconds::zero()) q["timeout"] = {metav1::Duration{timeout_.count()}.String()};
  u.raw_query = EncodeQuery(q);
  return u;
}

Url Request::URL() const { return ComposeURL(resourceName_, namespace_, params_); }

// Gives requests that differ only in name, namespace or parameter values the same URL. Empty names
// stay empty so that no segment appears which the real URL lacks, and a parameter with several
// values gets a single placeholder. Resource, subresource and timeout are kept as they are.
Url Request::FinalURLTemplate() const {
  Params q;
  for (const auto& [k, vs] : params_) q[k] = {"{value}"};
  return ComposeURL(resourceName_.empty() ? "" : "{name}", namespace_.empty() ? "" : "{namespace}", q);
}

std::string URLText(const Url& u) {
  std::string s;
  if (!u.scheme.empty()) s += u.scheme + "://";
  if (!u.userinfo.empty()) s += u.userinfo + "@";
  s += u.host;
  // The path is stored unescaped and is escaped here, while raw_query is already encoded and must
  // not be encoded again.
  s += EscapePath(u.path);
  if (!u.raw_query.empty()) s += "?" + u.raw_query;
  return s;
}

}  // namespace unicorv::client::rest
