// The vCenter session the provider's operations share (vsphere.cc and
// disks.cc): the SOAP client and the service's managers.
#pragma once

#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/cloudprovider/providers/vsphere/soap.h"
#include "pkg/cloudprovider/providers/vsphere/vsphere.h"

namespace unicorv::pkg::cloudprovider::vsphere {

struct VSphere::Session {
  std::unique_ptr<SoapClient> soap;
  MoRef session_manager, property_collector, search_index, virtual_disk_manager, file_manager;

  // One property of one object: the "val" element (null when unset).
  base::Result<XmlElement> Property(const MoRef& obj, std::string_view path) {
    return soap->Call("RetrieveProperties", property_collector,
                      fmt::format("<specSet><propSet><type>{}</type><pathSet>{}</pathSet></propSet>"
                                  "<objectSet>{}</objectSet></specSet>",
                                  XmlEscape(obj.type), XmlEscape(path), MoRefXml("obj", obj)));
  }
  // Some properties of objects of one type, in one request: per object, in
  // the answer's order, its reference and its properties by path.
  struct ObjectProps {
    MoRef obj;
    std::map<std::string, XmlElement> props;
    const XmlElement* Get(const std::string& path) const {
      auto it = props.find(path);
      return it == props.end() ? nullptr : &it->second;
    }
  };
  base::Result<std::vector<ObjectProps>> Properties(const std::vector<MoRef>& objs, std::string_view type,
                                                    const std::vector<std::string>& paths) {
    if (objs.empty()) return std::vector<ObjectProps>{};
    std::string spec = "<specSet><propSet><type>" + XmlEscape(type) + "</type>";
    for (const auto& p : paths) spec += "<pathSet>" + XmlEscape(p) + "</pathSet>";
    spec += "</propSet>";
    for (const auto& o : objs) spec += "<objectSet>" + MoRefXml("obj", o) + "</objectSet>";
    spec += "</specSet>";
    UNICORV_ASSIGN_OR_RETURN(auto answer, soap->Call("RetrieveProperties", property_collector, spec));
    std::vector<ObjectProps> out;
    for (const XmlElement* ret : answer.All("returnval")) {
      ObjectProps o;
      if (const XmlElement* obj = ret->Child("obj")) o.obj = MoRefOf(*obj);
      for (const XmlElement* ps : ret->All("propSet")) {
        if (const XmlElement* val = ps->Child("val")) o.props[ps->Text("name")] = *val;
      }
      out.push_back(std::move(o));
    }
    return out;
  }
  // `path` from the inventory's root; a leading "/" names that root, which
  // the search index's paths leave out.
  base::Result<MoRef> FindByPath(const std::string& path) {
    const std::string from_root = path.starts_with('/') ? path.substr(1) : path;
    UNICORV_ASSIGN_OR_RETURN(auto res, soap->Call("FindByInventoryPath", search_index,
                                                  "<inventoryPath>" + XmlEscape(from_root) + "</inventoryPath>"));
    const XmlElement* ret = res.Child("returnval");
    if (!ret) return base::NotFound(fmt::format("'{}' not found", path));
    return MoRefOf(*ret);
  }
};

// The policy service's client, on the vCenter session.
struct VSphere::Spbm {
  std::unique_ptr<SoapClient> soap;
  MoRef profile_manager, placement_solver;
};

// The "val" of a RetrieveProperties answer.
inline const XmlElement* ValOf(const XmlElement& answer) {
  const XmlElement* ret = answer.Child("returnval");
  const XmlElement* prop = ret ? ret->Child("propSet") : nullptr;
  return prop ? prop->Child("val") : nullptr;
}

}  // namespace unicorv::pkg::cloudprovider::vsphere
