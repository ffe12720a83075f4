/*
 * Translates between query values and registered option records by looking up the record's kinds
 * in the scheme and comparing group and version. A match goes straight between values and record;
 * otherwise a record of the requested version stands in between.
 */
#include "machinery/runtime/parameter_codec.h"

namespace unicorv::machinery::runtime {
namespace {

class Impl : public ParameterCodec {
 public:
  explicit Impl(const Scheme* s) : s_(s) {}

  base::Status DecodeParameters(const QueryValues& params, const GroupVersion& from, Object* into) const override {
    // Returns before the kind lookup, so even an unregistered record succeeds here.
    if (params.empty()) return base::OkStatus();
    UNICORV_ASSIGN_OR_RETURN(ObjectKindsResult kinds, s_->ObjectKinds(*into));
    const TypeInfo* qt = reflect::TypeOf<QueryValues>();
    for (const auto& k : kinds.kinds) {
      if (k.Group == from.Group && k.Version == from.Version) {
        return s_->ConvertValues(qt, &params, into->type(), into->record(), nullptr);
      }
    }
    // The kind name carries over between versions: an internal ListOptions read from v1 values
    // fills a temporary v1 ListOptions, which is then converted into the target.
    UNICORV_ASSIGN_OR_RETURN(ObjectPtr tmp, s_->New(from.WithKind(kinds.kinds.front().Kind)));
    UNICORV_RETURN_IF_ERROR(s_->ConvertValues(qt, &params, tmp->type(), tmp->record(), nullptr));
    return s_->Convert(*tmp, into, nullptr);
  }

  base::Result<QueryValues> EncodeParameters(const ObjectPtr& obj, const GroupVersion& to) const override {
    if (obj == nullptr) return base::InvalidArgument("expected pointer, but got nil");
    UNICORV_ASSIGN_OR_RETURN(ObjectKindsResult kinds, s_->ObjectKinds(*obj));
    // Shares the caller's object; conversion repoints only this local pointer.
    ObjectPtr o = obj;
    const auto& first = kinds.kinds.front();
    if (first.Group != to.Group || first.Version != to.Version) {
      UNICORV_ASSIGN_OR_RETURN(o, s_->ConvertToVersion(obj, to));
    }
    return conversion::queryparams::Convert(o->type(), o->record());
  }

 private:
  const Scheme* s_;
};

}  // namespace

std::unique_ptr<ParameterCodec> NewParameterCodec(const Scheme* scheme) { return std::make_unique<Impl>(scheme); }

}  // namespace unicorv::machinery::runtime
