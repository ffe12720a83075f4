// The vCenter session the provider's operations share (vsphere.cc and
// disks.cc): the SOAP client and the service's managers.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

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
  base::Result<MoRef> FindByPath(const std::string& path) {
    UNICORV_ASSIGN_OR_RETURN(auto res, soap->Call("FindByInventoryPath", search_index,
                                                  "<inventoryPath>" + XmlEscape(path) + "</inventoryPath>"));
    const XmlElement* ret = res.Child("returnval");
    if (!ret) return base::NotFound(fmt::format("'{}' not found", path));
    return MoRefOf(*ret);
  }
};

// The "val" of a RetrieveProperties answer.
inline const XmlElement* ValOf(const XmlElement& answer) {
  const XmlElement* ret = answer.Child("returnval");
  const XmlElement* prop = ret ? ret->Child("propSet") : nullptr;
  return prop ? prop->Child("val") : nullptr;
}

}  // namespace unicorv::pkg::cloudprovider::vsphere
