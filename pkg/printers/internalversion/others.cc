// Rows of ingresses, network policies, storage classes, pod presets,
// pod security policies, third-party resources and status records.
#include <fmt/format.h>

#include "base/strings/text.h"
#include "machinery/apis/meta/v1/helpers.h"
#include "machinery/labels/labels.h"
#include "pkg/apis/extensions/types.h"
#include "pkg/apis/networking/types.h"
#include "pkg/apis/settings/types.h"
#include "pkg/apis/storage/types.h"
#include "pkg/printers/internalversion/line.h"

namespace unicorv::pkg::printers::internalversion {

namespace extensions = ::unicorv::pkg::apis::extensions;
namespace networking = ::unicorv::pkg::apis::networking;
namespace settings = ::unicorv::pkg::apis::settings;
namespace storageapi = ::unicorv::pkg::apis::storage;
using machinery::labels::FormatLabels;

namespace {

// Joins the hosts of the rules, at most three, and gives "*" when no rule names one. The views in
// hosts point into the rules, which outlive the join.
std::string FormatHosts(const std::vector<extensions::IngressRule>& rules) {
  std::vector<std::string_view> hosts;
  bool more = false;
  for (const auto& r : rules) {
    // Tested before the host is taken, so three hosts alone set nothing: "a", "b", "c" stays
    // plain, while one more rule, even a hostless one, turns the suffix on and stops further hosts
    // from being added.
    if (hosts.size() == 3) more = true;
    if (!more && !r.Host.empty()) hosts.push_back(r.Host);
  }
  if (hosts.empty()) return "*";
  std::string list = base::strings::Join(hosts, ",");
  // The suffix needs three hosts and at least one further rule, so the size is 4 or more and the
  // unsigned subtraction cannot wrap. Five rules "a" to "e" give "a,b,c + 2 more...".
  return more ? fmt::format("{} + {} more...", list, rules.size() - 3) : list;
}

// "[a b c]"
std::string List(const std::vector<std::string>& v) {
  // An empty list gives "[]", so the cell is never blank.
  return "[" + base::strings::Join(std::vector<std::string_view>(v.begin(), v.end()), " ") + "]";
}

std::string Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

// Registers each kind with its column list and a lambda that fills the cells. The cells must
// follow the columns one for one, since nothing here ties a cell to its column name. Register
// makes the list form from the same lambda; the status record at the end uses Handler directly and
// gets no list form.
void AddOtherHandlers(HumanReadablePrinter& p) {
  Register<extensions::Ingress, extensions::IngressList>(
      p, "extensions", {"NAME", "HOSTS", "ADDRESS", "PORTS", "AGE"}, {},
      [](const extensions::Ingress& in, std::string& out, const PrintOptions& o) -> Error {
        // The PORTS cell depends on the TLS entries alone: a single entry, even an empty one,
        // gives "80, 443".
        Write(out, in.ObjectMeta, o,
              {.cells = {NameCell(in.ObjectMeta, o), FormatHosts(in.Spec.Rules),
                         LoadBalancerStatusText(in.Status.LoadBalancer, o.Wide), in.Spec.TLS.empty() ? "80" : "80, 443",
                         Age(in.ObjectMeta)}});
        return {};
      });
  // Shared by the two policy kinds below, which come from different packages but show the same
  // cells, so a column change has to reach both lambdas.
  const std::vector<std::string> kPolicyColumns = {"NAME", "POD-SELECTOR", "AGE"};
  Register<extensions::NetworkPolicy, extensions::NetworkPolicyList>(
      p, "extensions", kPolicyColumns, {},
      [](const extensions::NetworkPolicy& np, std::string& out, const PrintOptions& o) -> Error {
        Write(out, np.ObjectMeta, o,
              {.cells = {NameCell(np.ObjectMeta, o), metav1::FormatLabelSelector(&np.Spec.PodSelector),
                         Age(np.ObjectMeta)}});
        return {};
      });
  Register<networking::NetworkPolicy, networking::NetworkPolicyList>(
      p, "networking", kPolicyColumns, {},
      [](const networking::NetworkPolicy& np, std::string& out, const PrintOptions& o) -> Error {
        Write(out, np.ObjectMeta, o,
              {.cells = {NameCell(np.ObjectMeta, o), metav1::FormatLabelSelector(&np.Spec.PodSelector),
                         Age(np.ObjectMeta)}});
        return {};
      });
  Register<storageapi::StorageClass, storageapi::StorageClassList>(
      p, "storage", {"NAME", "TYPE"}, {},
      [](const storageapi::StorageClass& sc, std::string& out, const PrintOptions& o) -> Error {
        // Checked before Write, so a refused object leaves the output untouched, and Register's
        // list form stops at the first item.
        if (Error err = NotNamespaced(o, "storageclass")) return err;
        // The key has to be present with exactly "true"; "True" or an empty value does not count.
        auto is_default = [&](const char* key) {
          auto it = sc.ObjectMeta.Annotations.find(key);
          return it != sc.ObjectMeta.Annotations.end() && it->second == "true";
        };
        std::string name = sc.ObjectMeta.Name;
        // Either annotation is enough, and the suffix is added once even when both are set.
        if (is_default("storageclass.corvane.internal/is-default-class") ||
            is_default("storageclass.beta.corvane.internal/is-default-class")) {
          name += " (default)";
        }
        // The name goes in without NameCell, so this row never takes the kind prefix.
        Write(out, sc.ObjectMeta, o, {.namespaced = false, .cells = {name, sc.Provisioner}});
        return {};
      });
  Register<settings::PodPreset, settings::PodPresetList>(
      p, "settings", {"NAME", "AGE"}, {},
      [](const settings::PodPreset& pp, std::string& out, const PrintOptions& o) -> Error {
        // Passing false keeps the namespace cell out even with WithNamespace; unlike a storage
        // class, the kind is printed rather than refused.
        return PrintObjectMeta(pp.ObjectMeta, out, o, false);
      });
  // Named "*api.ThirdPartyResource": the name text output knows for the
  // kind whose lines carry no label cells, so its header names none.
  Register<extensions::ThirdPartyResource, extensions::ThirdPartyResourceList>(
      p, "api", {"NAME", "DESCRIPTION", "VERSION(S)"}, {},
      [](const extensions::ThirdPartyResource& t, std::string& out, const PrintOptions& o) -> Error {
        std::vector<std::string_view> versions;
        // The views point into t.Versions, which stays alive until the join below.
        for (const auto& v : t.Versions) versions.push_back(v.Name);
        Write(out, t.ObjectMeta, o,
              {.namespaced = false, .labels = false,
               .cells = {NameCell(t.ObjectMeta, o), t.Description, base::strings::Join(versions, ",")}});
        return {};
      });
  Register<extensions::ThirdPartyResourceData, extensions::ThirdPartyResourceDataList>(
      p, "extensions", {"NAME", "LABELS", "DATA"}, {},
      [](const extensions::ThirdPartyResourceData& d, std::string& out, const PrintOptions& o) -> Error {
        size_t limit = o.Wide ? 100 : 50;
        std::string data = d.Data.data;
        // Cut by bytes, not characters: 120 bytes become 50 plus "..." in narrow output and 100
        // plus "..." in wide, while data of exactly the limit stays whole.
        if (data.size() > limit) data = data.substr(0, limit) + "...";
        // The labels have a column of their own here, so the trailing label cells are switched
        // off.
        Write(out, d.ObjectMeta, o,
              {.namespaced = false, .labels = false,
               .cells = {NameCell(d.ObjectMeta, o), FormatLabels(d.ObjectMeta.Labels), data}});
        return {};
      });
  Register<extensions::PodSecurityPolicy, extensions::PodSecurityPolicyList>(
      p, "extensions", {"NAME", "PRIV", "CAPS", "SELINUX", "RUNASUSER", "FSGROUP", "SUPGROUP", "READONLYROOTFS", "VOLUMES"},
      {}, [](const extensions::PodSecurityPolicy& psp, std::string& out, const PrintOptions& o) -> Error {
        const auto& s = psp.Spec;
        // With labels off, Write ends the line after VOLUMES, and ColumnLabels and ShowLabels have
        // no effect on this kind. An unset rule leaves an empty cell, so the later columns keep
        // their place.
        Write(out, psp.ObjectMeta, o,
              {.namespaced = false, .labels = false,
               .cells = {NameCell(psp.ObjectMeta, o), Bool(s.Privileged), List(s.AllowedCapabilities), s.SELinux.Rule,
                         s.RunAsUser.Rule, s.FSGroup.Rule, s.SupplementalGroups.Rule, Bool(s.ReadOnlyRootFilesystem),
                         List(s.Volumes)}});
        return {};
      });
  (void)p.Handler<metav1::Status>("v1", {"STATUS", "REASON", "MESSAGE"}, {},
                                  [](const metav1::Status& s, std::string& out, const PrintOptions&) -> Error {
                                    // This line does not go through Write, so it brings its own
                                    // tabs and newline and ignores the print options.
                                    out += s.Status_ + "\t" + s.Reason + "\t" + s.Message + "\n";
                                    return {};
                                  });
}

}  // namespace unicorv::pkg::printers::internalversion
