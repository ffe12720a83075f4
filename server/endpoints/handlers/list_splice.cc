#include "server/endpoints/handlers/list_splice.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "machinery/api/meta/accessor.h"
#include "machinery/runtime/serializer/json/json.h"
#include "machinery/runtime/serializer/protobuf/protobuf.h"
#include "machinery/runtime/types.h"
#include "server/apis/audit/types.h"
#include "server/endpoints/handlers/negotiation/negotiate.h"

namespace unicorv::server::endpoints::handlers::internal {

namespace meta = machinery::api::meta;
namespace json = machinery::runtime::serializer::json;
namespace protobuf = machinery::runtime::serializer::protobuf;
using registry::rest::SharedItem;
using registry::rest::SharedList;

namespace {

constexpr std::string_view kMagic(protobuf::kMagic, 4);
// The compact JSON list ends with its items field, then the object.
constexpr std::string_view kJsonTail = "]}\n";

// ---- protobuf: just enough of the wire format to find a record's fields.

struct WireField {
  uint64_t number = 0;
  std::string_view whole;    // key, length and payload
  std::string_view payload;  // length-delimited fields only
};

bool ReadVarint(std::string_view* in, uint64_t* v) {
  *v = 0;
  for (int shift = 0; shift < 64 && !in->empty(); shift += 7) {
    const auto b = static_cast<uint8_t>(in->front());
    in->remove_prefix(1);
    *v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

void AppendVarint(uint64_t v, std::string* out) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// The top-level fields of a record; false when it does not parse.
bool ReadFields(std::string_view msg, std::vector<WireField>* out) {
  while (!msg.empty()) {
    const std::string_view start = msg;
    uint64_t key = 0, n = 0;
    if (!ReadVarint(&msg, &key)) return false;
    WireField f{.number = key >> 3};
    switch (key & 7) {
      case 0:
        if (!ReadVarint(&msg, &n)) return false;
        break;
      case 1:
      case 5: {
        const size_t len = (key & 7) == 1 ? 8 : 4;
        if (msg.size() < len) return false;
        msg.remove_prefix(len);
        break;
      }
      case 2:
        if (!ReadVarint(&msg, &n) || n > msg.size()) return false;
        f.payload = msg.substr(0, n);
        msg.remove_prefix(n);
        break;
      default:
        return false;
    }
    f.whole = start.substr(0, start.size() - msg.size());
    out->push_back(f);
  }
  return true;
}

// The envelope's raw field (the list record) among its fields.
base::Result<size_t> RawField(std::string_view envelope, std::vector<WireField>* fields) {
  if (!envelope.starts_with(kMagic) || !ReadFields(envelope.substr(4), fields)) {
    return base::Internal("list envelope does not parse");
  }
  for (size_t i = 0; i < fields->size(); ++i) {
    if ((*fields)[i].number == 2) return i;
  }
  return base::Internal("list envelope without its record");
}

// An item's field (key, length and record) from a list of that one item.
base::Result<std::string_view> OnlyProtoItem(std::string_view encoded) {
  std::vector<WireField> env;
  UNICORV_ASSIGN_OR_RETURN(size_t raw, RawField(encoded, &env));
  std::vector<WireField> list;
  if (!ReadFields(env[raw].payload, &list) || list.empty()) return base::Internal("list record does not parse");
  const WireField& last = list.back();
  for (size_t i = 0; i + 1 < list.size(); ++i) {
    if (list[i].number >= last.number) return base::Internal("list record has fields after its items");
  }
  return last.whole;
}

// ---- JSON

// The bytes of a list of no items up to its items' opening bracket.
base::Result<std::string> JsonItemsPrefix(const runtime::Encoder& encoder, const registry::rest::Lister& lister) {
  std::string empty;
  UNICORV_RETURN_IF_ERROR(encoder.Encode(*lister.NewList(), &empty));
  if (!empty.ends_with("[]}\n")) return base::Internal("list does not end with its items");
  empty.resize(empty.size() - kJsonTail.size());
  return empty;
}

// ---- items

struct ItemContext {
  const SplicedForm& form;
  const request::RequestInfo& info;
  const ScopeNamer& namer;
  const registry::rest::Lister& lister;
  std::string json_prefix;  // JSON only
};

// The item's bytes as the whole list holds them (protobuf: its whole items
// field): a list of only this item, linked as in the whole list, is encoded
// and the item cut out of it.
base::Result<std::string> EncodeItem(ItemContext& c, const runtime::Object& item) {
  auto copy = std::make_shared<runtime::Object>(item);
  if (Error e = SetSelfLink(*copy, c.info, c.namer)) return e.ToStatus();
  ObjectPtr one = c.lister.NewList();
  UNICORV_RETURN_IF_ERROR(meta::SetList(*one, {copy}));
  std::string out;
  UNICORV_RETURN_IF_ERROR(c.form.encoder->Encode(*one, &out));
  if (c.form.protobuf) {
    UNICORV_ASSIGN_OR_RETURN(std::string_view field, OnlyProtoItem(out));
    return std::string(field);
  }
  if (!out.starts_with(c.json_prefix) || !out.ends_with(kJsonTail)) return base::Internal("item list differs");
  return out.substr(c.json_prefix.size(), out.size() - c.json_prefix.size() - kJsonTail.size());
}

// Whether the item's self link depends on the request's namespace (an
// object without one of its own). With kept encodings the answer is kept
// beside them: a list then reads no item's metadata.
bool LinkTakesRequestNamespace(const ItemContext& c, const SharedItem& item) {
  if (c.info.Namespace.empty()) return false;
  auto has = [&item] {
    auto m = meta::Accessor(const_cast<runtime::Object&>(*item.Object));
    return m.ok() && !(*m)->Namespace.empty();
  };
  return item.Encodings ? !item.Encodings->Namespaced(has) : !has();
}

// An item's bytes: kept ones (alive as long as the list holds the item), or
// made for this list and held in `*own`.
using ItemRef = const std::string*;

base::Result<ItemRef> ItemBytes(ItemContext& c, const SharedItem& item, storage::cacher::EncodedBytes* own) {
  auto encode = [&]() { return EncodeItem(c, *item.Object); };
  if (!item.Encodings || LinkTakesRequestNamespace(c, item)) {
    UNICORV_ASSIGN_OR_RETURN(std::string bytes, encode());
    *own = std::make_shared<const std::string>(std::move(bytes));
    return own->get();
  }
  return item.Encodings->KeptOrEncode(c.form.name, encode, own);
}

// The indented list's bytes around and between its items, worked out from
// the compact envelope and checked; each item goes in indented at `indent`
// (its depth's line start), and the list is the compact one indented.
struct IndentedParts {
  std::string head, sep, tail, indent;
};

std::optional<IndentedParts> IndentedSplice(std::string_view envelope) {
  const std::string open(envelope.substr(0, envelope.size() - kJsonTail.size()));  // up to the items' bracket
  IndentedParts p;
  p.head = json::IndentJSON(open);
  const std::string one = json::IndentJSON(open + "{}]}");
  const std::string two = json::IndentJSON(open + "{},{}]}");
  if (!one.starts_with(p.head + "{}")) return std::nullopt;
  p.tail = one.substr(p.head.size() + 2);
  if (two.size() < p.head.size() + 4 + p.tail.size() || !two.starts_with(p.head + "{}") ||
      !two.ends_with("{}" + p.tail)) {
    return std::nullopt;
  }
  p.sep = two.substr(p.head.size() + 2, two.size() - p.head.size() - 4 - p.tail.size());
  if (!p.sep.starts_with(",\n")) return std::nullopt;
  p.indent = p.sep.substr(2);
  if (p.indent.find_first_not_of(' ') != std::string::npos || !p.head.ends_with("\n" + p.indent)) return std::nullopt;
  return p;
}

// An item's indented bytes, made from its compact ones and kept beside them.
base::Result<ItemRef> IndentedItemBytes(ItemContext& c, const SharedItem& item, const std::string& indent,
                                        const std::string* name, storage::cacher::EncodedBytes* own) {
  auto indented = [&]() -> base::Result<std::string> {
    storage::cacher::EncodedBytes compact_own;
    UNICORV_ASSIGN_OR_RETURN(ItemRef compact, ItemBytes(c, item, &compact_own));
    return json::IndentJSON(*compact, indent, "  ");
  };
  if (!item.Encodings || LinkTakesRequestNamespace(c, item)) {
    UNICORV_ASSIGN_OR_RETURN(std::string bytes, indented());
    *own = std::make_shared<const std::string>(std::move(bytes));
    return own->get();
  }
  return item.Encodings->KeptOrEncode(name, indented, own);
}

// ---- bodies

// A list's items are read in turn, and each one's encodings, its bytes and
// the string that holds them are heap blocks of their own: the blocks a few
// items on are fetched while this one is read, so that the pass does not
// wait on each in turn.
constexpr size_t kAhead = 8;

// A look-up of kept bytes is the loop's whole work, much shorter than a
// miss: the encodings are fetched far on, and the kept string of an item
// nearer on (its encodings at hand by then) for the passes that follow.
constexpr size_t kEncodingsAhead = 48;

void FetchEncodingsAhead(const std::vector<SharedItem>& items, size_t i, const std::string* form) {
  if (i + kEncodingsAhead < items.size()) {
    if (const auto* e = reinterpret_cast<const char*>(items[i + kEncodingsAhead].Encodings.get())) {
      for (size_t at = 0; at < sizeof(storage::cacher::ItemEncodings); at += 64) __builtin_prefetch(e + at);
    }
  }
  if (i + kAhead < items.size()) {
    if (const auto* e = items[i + kAhead].Encodings.get()) {
      if (const std::string* kept = e->Kept(form)) __builtin_prefetch(kept);
    }
  }
}

// The items' sizes added up; it fetches the strings a few items on.
size_t ItemsSize(const std::vector<ItemRef>& items) {
  size_t n = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i + kAhead < items.size()) __builtin_prefetch(items[i + kAhead]);
    n += items[i]->size();
  }
  return n;
}

void FetchBytesAhead(const std::vector<ItemRef>& items, size_t i) {
  if (i + kAhead < items.size()) __builtin_prefetch(items[i + kAhead]->data());
}

// The items' fields go after the record's own fields, which must all come
// before the items field; only the record's length before it changes.
base::Result<std::string> SpliceProtobuf(std::string_view envelope, const std::vector<ItemRef>& items) {
  if (items.empty()) return std::string(envelope);
  std::vector<WireField> env;
  UNICORV_ASSIGN_OR_RETURN(size_t raw, RawField(envelope, &env));
  const std::string_view record = env[raw].payload;
  std::vector<WireField> fields, first;
  if (!ReadFields(record, &fields) || !ReadFields(*items.front(), &first) || first.size() != 1) {
    return base::Internal("list record does not parse");
  }
  for (const WireField& f : fields) {
    if (f.number >= first.front().number) return base::Internal("list record has fields after its items");
  }
  const size_t grown = record.size() + ItemsSize(items);
  std::string out;
  out.reserve(envelope.size() + grown + 10);
  out.append(kMagic);
  for (size_t i = 0; i < raw; ++i) out.append(env[i].whole);
  AppendVarint((2 << 3) | 2, &out);
  AppendVarint(grown, &out);
  out.append(record);
  for (size_t i = 0; i < items.size(); ++i) {
    FetchBytesAhead(items, i);
    out.append(*items[i]);
  }
  for (size_t i = raw + 1; i < env.size(); ++i) out.append(env[i].whole);
  return out;
}

// The items go between the envelope's brackets, as CheckEnvelope found them.
std::string SpliceJson(const SplicedForm& form, std::string_view envelope, const std::vector<ItemRef>& items) {
  const size_t size = envelope.size() + ItemsSize(items) + items.size();
  std::string out;
  out.reserve(size);
  out.append(envelope.substr(0, envelope.size() - kJsonTail.size()));
  for (size_t i = 0; i < items.size(); ++i) {
    FetchBytesAhead(items, i);
    if (i > 0) out.push_back(',');
    out.append(*items[i]);
  }
  out.append(kJsonTail);
  if (!form.pretty) return out;
  out.pop_back();  // the indented form has no trailing newline
  return json::IndentJSON(out);
}

// Whether the envelope's bytes take the items as splicing puts them: JSON
// ends with its items field as the empty list does, and its indented form
// is the compact one indented; protobuf parses.
base::Status CheckEnvelope(const SplicedForm& form, const runtime::Object& envelope, const std::string& bytes,
                           const std::string& json_prefix) {
  if (form.protobuf) {
    std::vector<WireField> env, record;
    UNICORV_ASSIGN_OR_RETURN(size_t raw, RawField(bytes, &env));
    if (!ReadFields(env[raw].payload, &record)) return base::Internal("list record does not parse");
    return base::OkStatus();
  }
  const size_t field = json_prefix.rfind(",\"");
  if (field == std::string::npos || !bytes.ends_with(json_prefix.substr(field + 1) + "]}\n")) {
    return base::Internal("list envelope does not end with its items");
  }
  if (!form.pretty) return base::OkStatus();
  std::string whole;
  UNICORV_RETURN_IF_ERROR(form.pretty->Encode(envelope, &whole));
  if (whole != json::IndentJSON(std::string_view(bytes).substr(0, bytes.size() - 1))) {
    return base::Internal("indented list is not the compact one indented");
  }
  return base::OkStatus();
}

}  // namespace

std::optional<SplicedForm> SplicedFormFor(const request::Context& ctx, const RequestScope& scope,
                                          const base::http::ServerRequest& req) {
  const auto& info = ctx.Info();
  if (!info || !info->Name.empty()) return std::nullopt;
  if (const auto& ev = ctx.AuditEvent(); ev && !apis::audit::Less(ev->Level, apis::audit::kLevelRequestResponse)) {
    return std::nullopt;  // the audit records the response object itself
  }
  negotiation::Negotiated n = negotiation::NegotiateOutputMediaType(req, *scope.Serializer, scope);
  if (n.err || n.options.Convert || !n.options.Accepted) return std::nullopt;
  const runtime::SerializerInfo& accepted = n.options.Accepted->Serializer;
  SplicedForm form;
  form.media_type = n.info.MediaType;
  auto gv = std::make_shared<runtime::GroupVersion>(scope.KindGroupVersion());
  if (n.info.MediaType == runtime::kContentTypeJSON) {
    form.encoder = scope.Serializer->EncoderForVersion(accepted.Serializer, gv);
    if (n.info.Serializer != accepted.Serializer) form.pretty = scope.Serializer->EncoderForVersion(n.info.Serializer, gv);
  } else if (n.info.MediaType == protobuf::kContentTypeProtobuf && n.info.Serializer == accepted.Serializer) {
    form.encoder = scope.Serializer->EncoderForVersion(n.info.Serializer, gv);
    form.protobuf = true;
  } else {
    return std::nullopt;
  }
  if (!form.encoder) return std::nullopt;
  form.key = fmt::format("list\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", static_cast<const void*>(scope.Serializer.get()),
                         form.media_type, gv->String(), static_cast<const void*>(scope.Namer.get()), info->Resource);
  form.name = storage::cacher::ItemEncodings::Intern(form.key);
  return form;
}

base::Result<std::string> EncodeSplicedList(const SplicedForm& form, const request::Context& ctx,
                                            const RequestScope& scope, const base::http::ServerRequest& req,
                                            const registry::rest::Lister& lister, const SharedList& list) {
  if (!list.Shared || !list.List || !ctx.Info()) return base::Internal("not a shared list");
  runtime::Object& envelope = *list.List;
  if (Error e = scope.Namer->SetSelfLink(envelope, scope.Namer->GenerateListLink(req))) {
    UNICORV_V(4)("Unable to set self link on object: {}", e.Text());
  }
  ItemContext c{form, *ctx.Info(), *scope.Namer, lister};
  if (!form.protobuf) {
    UNICORV_ASSIGN_OR_RETURN(c.json_prefix, JsonItemsPrefix(*form.encoder, lister));
  }
  std::string env;
  UNICORV_RETURN_IF_ERROR(form.encoder->Encode(envelope, &env));
  UNICORV_RETURN_IF_ERROR(CheckEnvelope(form, envelope, env, c.json_prefix));
  std::vector<ItemRef> items;
  items.reserve(list.Items.size());
  // What is made for this list alone (not kept), held until it is written.
  std::vector<storage::cacher::EncodedBytes> own;
  storage::cacher::EncodedBytes made;
  auto hold = [&] {
    if (made) own.push_back(std::move(made));
    made = nullptr;
  };
  if (form.pretty && !list.Items.empty()) {
    // Each item indented once and kept, not the whole list indented anew.
    if (std::optional<IndentedParts> parts = IndentedSplice(env)) {
      const std::string* name = storage::cacher::ItemEncodings::Intern(form.key + "\x1findented\x1f" + parts->indent);
      for (size_t i = 0; i < list.Items.size(); ++i) {
        FetchEncodingsAhead(list.Items, i, name);
        const SharedItem& item = list.Items[i];
        if (!item.Object) return base::Internal("shared list item without an object");
        UNICORV_ASSIGN_OR_RETURN(ItemRef bytes, IndentedItemBytes(c, item, parts->indent, name, &made));
        hold();
        items.push_back(bytes);
      }
      std::string out;
      out.reserve(parts->head.size() + parts->tail.size() + ItemsSize(items) + items.size() * parts->sep.size());
      out.append(parts->head);
      for (size_t i = 0; i < items.size(); ++i) {
        FetchBytesAhead(items, i);
        if (i > 0) out.append(parts->sep);
        out.append(*items[i]);
      }
      out.append(parts->tail);
      return out;
    }
  }
  for (size_t i = 0; i < list.Items.size(); ++i) {
    FetchEncodingsAhead(list.Items, i, form.name);
    const SharedItem& item = list.Items[i];
    if (!item.Object) return base::Internal("shared list item without an object");
    UNICORV_ASSIGN_OR_RETURN(ItemRef bytes, ItemBytes(c, item, &made));
    hold();
    items.push_back(bytes);
  }
  if (form.protobuf) return SpliceProtobuf(env, items);
  return SpliceJson(form, env, items);
}

void LetGo(std::vector<SharedItem>& items) {
  // Each item's count sits on a line of its own, long out of the cache by
  // now: the lines are fetched for writing far enough ahead that the
  // decrements do not wait on each in turn.
  constexpr size_t kLetGoAhead = 16;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i + kLetGoAhead < items.size()) {
      // An item's encodings are made with their count just before them.
      if (const auto* e = reinterpret_cast<const char*>(items[i + kLetGoAhead].Encodings.get())) {
        __builtin_prefetch(e - sizeof(void*), 1);
      }
    }
    items[i] = SharedItem{};
  }
}

base::Result<ObjectPtr> WithItemCopies(const SharedList& list) {
  std::vector<ObjectPtr> items;
  items.reserve(list.Items.size());
  // SetList copies each object into the list; none is changed.
  for (const SharedItem& item : list.Items) items.push_back(std::const_pointer_cast<runtime::Object>(item.Object));
  UNICORV_RETURN_IF_ERROR(meta::SetList(*list.List, items));
  return list.List;
}

}  // namespace unicorv::server::endpoints::handlers::internal
