#include "machinery/runtime/serializer/versioning/versioning.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "machinery/runtime/codec.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/types.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::machinery::runtime::serializer::versioning {
namespace {

// What is registered by type, read on every encode and decode without a
// lock: a registration (a few, as components start, one of them the custom
// resource server's when it is first built) makes a new table beside the
// old, which stays for the readers that still hold it.
template <typename V>
class TypeTable {
 public:
  const V* Find(const TypeInfo* t) const {
    const auto* m = now_.load(std::memory_order_acquire);
    auto it = m->find(t);
    return it == m->end() ? nullptr : &it->second;
  }
  void Set(const TypeInfo* t, V v) {
    base::MutexLock l(mu_);
    auto next = std::make_unique<Map>(*now_.load(std::memory_order_relaxed));
    (*next)[t] = std::move(v);
    now_.store(next.get(), std::memory_order_release);
    kept_.push_back(std::move(next));
  }

 private:
  using Map = std::unordered_map<const TypeInfo*, V>;
  base::Mutex mu_;
  std::vector<std::unique_ptr<Map>> kept_ GUARDED_BY(mu_) = MakeFirst();
  std::atomic<const Map*> now_{kept_.front().get()};
  static std::vector<std::unique_ptr<Map>> MakeFirst() {
    std::vector<std::unique_ptr<Map>> v;
    v.push_back(std::make_unique<Map>());
    return v;
  }
};

TypeTable<NestedObjectCodec>& NestedRegistry() {
  static auto* m = new TypeTable<NestedObjectCodec>();
  return *m;
}

const NestedObjectCodec* NestedFor(const Object& obj) { return NestedRegistry().Find(obj.type()); }

TypeTable<bool>& PassThroughTypes() {
  static auto* m = new TypeTable<bool>();
  return *m;
}

bool PassThrough(const Object& obj) {
  return obj.As<Unknown>() != nullptr || PassThroughTypes().Find(obj.type()) != nullptr;
}

class VersioningCodec : public Codec {
 public:
  explicit VersioningCodec(CodecParts p) : p_(std::move(p)) {}

  base::Result<DecodeResult> Decode(std::string_view data, const GroupVersionKind* defaults,
                                    const ObjectPtr& into_in) const override {
    if (!p_.decoder) return base::FailedPrecondition("this codec cannot decode");
    ObjectPtr holder;
    ObjectPtr into = into_in;
    if (into && into->As<VersionedObjects>()) {
      holder = into;
      auto& objs = holder->As<VersionedObjects>()->Objects;
      into = objs.empty() ? nullptr : std::make_shared<Object>(objs.back());
    }
    UNICORV_ASSIGN_OR_RETURN(DecodeResult d, p_.decoder->Decode(data, defaults, into));
    ObjectPtr obj = d.object;
    if (const NestedObjectCodec* n = NestedFor(*obj); n && n->decode) {
      DirectDecoder direct(p_.decoder);
      UNICORV_RETURN_IF_ERROR(n->decode(obj.get(), direct));
    }
    // The holder's first object: a copy taken before the defaults, or, when
    // there is none, the decoded object itself. The holder keeps objects by
    // value, so `holds_decoded` says its entry must follow the decoded object.
    bool holds_decoded = false;
    auto set_holder_first = [&]() {
      if (!holder) return;
      auto& objs = holder->As<VersionedObjects>()->Objects;
      objs.clear();
      if (p_.defaulter && p_.copier) {
        auto copy = p_.copier->Copy(*obj);
        if (copy.ok()) {
          objs.push_back(**copy);
          return;
        }
        util::runtime::HandleError(copy.status());
      }
      objs.push_back(*obj);
      holds_decoded = true;
    };
    if (into) {
      if (obj.get() == into.get()) {
        // Kinds whose internal and versioned forms share one record decode
        // straight into the target; one meant for another version still
        // gets the defaults of the version it was read as.
        if (p_.defaulter && p_.decode_version && d.kind) {
          auto [target, ok] = p_.decode_version->KindForGroupVersionKinds({*d.kind});
          if (ok && !(target == *d.kind)) p_.defaulter->Default(obj.get());
        }
        if (holder) {
          // The holder keeps its objects by value and the read filled a copy
          // of its last one: that copy takes its place.
          holder->As<VersionedObjects>()->Objects.back() = *into;
          return DecodeResult{holder, d.kind};
        }
        return DecodeResult{into, d.kind};
      }
      set_holder_first();
      if (p_.defaulter) {
        p_.defaulter->Default(obj.get());
        if (holds_decoded) holder->As<VersionedObjects>()->Objects.front() = *obj;
      }
      UNICORV_RETURN_IF_ERROR(p_.convertor->Convert(*obj, into.get(), p_.decode_version.get()));
      if (holder) {
        holder->As<VersionedObjects>()->Objects.push_back(*into);
        return DecodeResult{holder, d.kind};
      }
      return DecodeResult{into, d.kind};
    }
    bool copy_failed = false;
    if (holder) {
      auto& objs = holder->As<VersionedObjects>()->Objects;
      objs.clear();
      auto copy = p_.copier ? p_.copier->Copy(*obj) : base::Result<ObjectPtr>(base::Internal("no copier"));
      if (copy.ok()) {
        objs.push_back(**copy);
      } else {
        util::runtime::HandleError(copy.status());
        objs.push_back(*obj);
        copy_failed = true;
      }
    }
    if (p_.defaulter) p_.defaulter->Default(obj.get());
    UNICORV_ASSIGN_OR_RETURN(ObjectPtr converted, p_.convertor->ConvertToVersion(obj, *p_.decode_version));
    if (holder) {
      auto& objs = holder->As<VersionedObjects>()->Objects;
      // Without a copy the holder stands for the decoded object itself, as
      // the defaults and the conversion left it.
      if (copy_failed) objs.back() = *obj;
      // Left out only when it is the very object last in the holder (a copy
      // failed and the conversion returned the decoded object itself).
      if (!(copy_failed && converted.get() == obj.get())) objs.push_back(*converted);
      return DecodeResult{holder, d.kind};
    }
    return DecodeResult{converted, d.kind};
  }

  base::Status Encode(const Object& obj, std::string* out) const override {
    if (!p_.encoder) return base::FailedPrecondition("this codec cannot encode");
    if (PassThrough(obj)) return p_.encoder->Encode(obj, out);
    UNICORV_ASSIGN_OR_RETURN(ObjectKindsResult kinds, p_.typer->ObjectKinds(obj));
    // Where the copy below would only be labelled (no nested objects to
    // encode, no conversion), the encoder writes the label instead.
    const NestedObjectCodec* nested = NestedFor(obj);
    if (!nested || !nested->encode) {
      if (!p_.encode_version || kinds.unversioned) {
        if (kinds.kinds.empty()) return p_.encoder->Encode(obj, out);
        return p_.encoder->EncodeAs(obj, kinds.kinds.front(), out);
      }
      if (auto label = p_.convertor->RelabelledKind(obj, *p_.encode_version)) {
        return p_.encoder->EncodeAs(obj, *label, out);
      }
    }
    if (!p_.encode_version || kinds.unversioned) {
      // Label a copy, so the caller's object is never touched.
      Object labelled = obj;
      if (!kinds.kinds.empty()) labelled.GetObjectKind().SetGroupVersionKind(kinds.kinds.front());
      UNICORV_RETURN_IF_ERROR(EncodeNested(&labelled));
      return p_.encoder->Encode(labelled, out);
    }
    // Convert a copy: a conversion without copying may hand back its input
    // relabelled, which must not be the caller's object.
    auto copy = std::make_shared<Object>(obj);
    UNICORV_ASSIGN_OR_RETURN(ObjectPtr converted, p_.convertor->ConvertToVersion(copy, *p_.encode_version));
    UNICORV_RETURN_IF_ERROR(EncodeNested(converted.get()));
    return p_.encoder->Encode(*converted, out);
  }

 private:
  base::Status EncodeNested(Object* obj) const {
    const NestedObjectCodec* n = NestedFor(*obj);
    if (!n || !n->encode) return base::OkStatus();
    DirectEncoder direct(nullptr, p_.encoder, p_.typer);
    return n->encode(obj, direct);
  }

  CodecParts p_;
};

struct NoDelete {
  void operator()(const GroupVersioner*) const {}
};

}  // namespace

void RegisterNestedObjectCodec(const TypeInfo* t, NestedObjectCodec c) { NestedRegistry().Set(t, std::move(c)); }
void RegisterPassThroughType(const TypeInfo* t) { PassThroughTypes().Set(t, true); }

std::shared_ptr<Codec> NewCodec(CodecParts parts) {
  if (!parts.decode_version) parts.decode_version = Static(InternalGroupVersioner());
  return std::make_shared<VersioningCodec>(std::move(parts));
}

std::shared_ptr<const GroupVersioner> Static(const GroupVersioner& v) {
  return std::shared_ptr<const GroupVersioner>(&v, NoDelete());
}

base::Status DirectEncoder::Encode(const Object& obj, std::string* out) const {
  auto kinds = typer_->ObjectKinds(obj);
  if (!kinds.ok()) {
    if (IsNotRegisteredError(kinds.status())) return encoder_->Encode(obj, out);
    return kinds.status();
  }
  if (kinds->kinds.empty()) return encoder_->Encode(obj, out);
  GroupVersionKind label = kinds->kinds.front();
  if (version_) {
    // Only a kind the object is registered as may label it: a target's
    // pick outside that list would name a form the object is not in.
    auto [picked, ok] = version_->KindForGroupVersionKinds(kinds->kinds);
    if (ok && std::find(kinds->kinds.begin(), kinds->kinds.end(), picked) != kinds->kinds.end()) label = picked;
  }
  return encoder_->EncodeAs(obj, label, out);
}

base::Result<DecodeResult> DirectDecoder::Decode(std::string_view data, const GroupVersionKind* defaults,
                                                 const ObjectPtr& into) const {
  UNICORV_ASSIGN_OR_RETURN(DecodeResult r, decoder_->Decode(data, defaults, into));
  if (r.object) r.object->GetObjectKind().SetGroupVersionKind({});
  return r;
}

}  // namespace unicorv::machinery::runtime::serializer::versioning
