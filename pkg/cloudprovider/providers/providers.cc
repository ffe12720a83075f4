/*
 * RegisterAll keeps no state of its own and only calls each provider namespace's Register in turn,
 * so a provider is carried once it has both its include and its call here. Repeated calls are
 * harmless only while each Register guards itself, as Rackspace's does with a once-flag.
 */
#include "pkg/cloudprovider/providers/providers.h"

#include "pkg/cloudprovider/providers/aws/aws.h"
#include "pkg/cloudprovider/providers/azure/azure.h"
#include "pkg/cloudprovider/providers/cloudstack/cloudstack.h"
#include "pkg/cloudprovider/providers/gce/gce.h"
#include "pkg/cloudprovider/providers/mesos/mesos.h"
#include "pkg/cloudprovider/providers/openstack/openstack.h"
#include "pkg/cloudprovider/providers/ovirt/ovirt.h"
#include "pkg/cloudprovider/providers/photon/photon.h"
#include "pkg/cloudprovider/providers/rackspace/rackspace.h"
#include "pkg/cloudprovider/providers/vsphere/vsphere.h"

namespace unicorv::pkg::cloudprovider::providers {

void RegisterAll() {
  aws::Register();
  azure::Register();
  cloudstack::Register();
  gce::Register();
  mesos::Register();
  openstack::Register();
  ovirt::Register();
  photon::Register();
  rackspace::Register();
  vsphere::Register();
}

}  // namespace unicorv::pkg::cloudprovider::providers
