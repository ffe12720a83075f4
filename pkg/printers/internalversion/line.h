// The line every legacy text handler writes: the namespace cell when asked
// for, the kind's cells separated by tabs, its wide cells in wide output,
// then the label cells and the line end. And the registration of a kind
// with its list form.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/status.h"
#include "machinery/apis/meta/v1/types.h"
#include "pkg/apis/autoscaling/types.h"
#include "pkg/apis/certificates/types.h"
#include "pkg/printers/internalversion/printers.h"
#include "pkg/printers/printer.h"

namespace unicorv::pkg::printers::internalversion {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;

// The name, or "<Kind>/<name>" with WithKind and a kind.
std::string NameCell(const metav1::ObjectMeta& m, const PrintOptions& o);
// The age of the object.
std::string Age(const metav1::ObjectMeta& m);

struct Line {
  bool namespaced = true;  // writes the namespace cell with WithNamespace
  bool labels = true;      // false: the cells end the line, no label cells
  std::vector<std::string> cells;
  std::vector<std::string> wide;  // written only in wide output
};
void Write(std::string& out, const metav1::ObjectMeta& m, const PrintOptions& o, const Line& line);

// The line of a kind that shows only its name and age; the namespace cell
// only for a namespaced kind.
Error PrintObjectMeta(const metav1::ObjectMeta& m, std::string& out, const PrintOptions& o, bool namespaced);

// The source cell of an event: the component, then ", " and the host when
// there is one.
std::string FormatEventSource(const ::unicorv::pkg::api::EventSource& source);

// The error of a cluster-scoped kind asked for its namespace ("node is not
// namespaced"); null without WithNamespace.
Error NotNamespaced(const PrintOptions& o, const std::string& what);

// Registers the item handler of T and the list handler of L (every item in
// order, stopping at the first error) under one column list.
template <typename T, typename L>
void Register(HumanReadablePrinter& p, const std::string& package, const std::vector<std::string>& columns,
              const std::vector<std::string>& wide, std::function<Error(const T&, std::string&, const PrintOptions&)> fn) {
  (void)p.Handler<T>(package, columns, wide, fn);
  (void)p.Handler<L>(package, columns, wide, [fn](const L& list, std::string& out, const PrintOptions& o) -> Error {
    for (const auto& item : list.Items) {
      if (Error err = fn(item, out, o)) return err;
    }
    return {};
  });
}

// The container names and the images, each joined by "," (two cells).
std::vector<std::string> ContainerCells(const std::vector<::unicorv::pkg::api::Container>& containers);

// The first three (address, port) pairs of the endpoints as "ip:port",
// then "+ N more..."; with `ports`, only ports of those names count.
// "<none>" without subsets.
std::string FormatEndpoints(const ::unicorv::pkg::api::Endpoints& ep, const std::set<std::string>* ports = nullptr);

// The balancer's addresses (IP, else host name) joined by ","; cut to 13
// bytes and "..." past 16 bytes unless wide.
std::string LoadBalancerStatusText(const ::unicorv::pkg::api::LoadBalancerStatus& s, bool wide);

// The targets cell of an autoscaler: "current / target" per metric.
std::string FormatHPAMetrics(const std::vector<::unicorv::pkg::apis::autoscaling::MetricSpec>& specs,
                             const std::vector<::unicorv::pkg::apis::autoscaling::MetricStatus>& statuses);
// "Pending", "Approved" or "Denied" (denial wins), with ",Issued" once signed.
base::Result<std::string> CSRCondition(const ::unicorv::pkg::apis::certificates::CertificateSigningRequest& csr);

Error PrintEvent(const ::unicorv::pkg::api::Event& e, std::string& out, const PrintOptions& o);

// Registration of each family of kinds; AddHandlers calls them all.
void AddCoreHandlers(HumanReadablePrinter& p);
void AddWorkloadHandlers(HumanReadablePrinter& p);
void AddAccessHandlers(HumanReadablePrinter& p);
void AddOtherHandlers(HumanReadablePrinter& p);

}  // namespace unicorv::pkg::printers::internalversion
