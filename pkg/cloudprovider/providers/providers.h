// Registers the cloud providers the program carries ("aws", "azure",
// "cloudstack", "gce", "mesos", "openstack", "ovirt", "photon",
// "rackspace", "vsphere") with the provider registry.
// Nothing is contacted: a provider is built only when a component's
// configuration names it.
#pragma once

namespace unicorv::pkg::cloudprovider::providers {

// Idempotent.
void RegisterAll();

}  // namespace unicorv::pkg::cloudprovider::providers
