/*
 * Builds the shared rule table that the header's DeepEqual and DeepDerivative consult, giving four
 * types a comparison by meaning or text.
 */
#include "machinery/api/equality/semantic.h"

#include "machinery/apis/meta/v1/time.h"
#include "machinery/reflect/leaves/leaves.h"

namespace unicorv::machinery::api::equality {

const conversion::Equalities& Semantic() {
  // The table is allocated once and never deleted, so the reference stays valid even while other
  // static objects are being destroyed at exit.
  static const conversion::Equalities* e = [] {
    auto* eq = new conversion::Equalities;
    eq->AddFunc<resource::Quantity>([](const resource::Quantity& a, const resource::Quantity& b) { return a.Cmp(b) == 0; });
    eq->AddFunc<apis::meta::v1::Time>([](const apis::meta::v1::Time& a, const apis::meta::v1::Time& b) { return a.Equal(b); });
    eq->AddFunc<labels::Selector>([](const labels::Selector& a, const labels::Selector& b) { return a.String() == b.String(); });
    eq->AddFunc<fields::Selector>([](const fields::Selector& a, const fields::Selector& b) { return a.String() == b.String(); });
    return eq;
  }();
  return *e;
}

}  // namespace unicorv::machinery::api::equality
