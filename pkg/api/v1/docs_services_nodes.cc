// Documentation texts of the service, endpoints and node records.
#include "pkg/api/v1/docs_table.h"

namespace unicorv::pkg::api::v1::docs_internal {
namespace {

// clang-format off
constexpr DocRow kServiceAndNodeRows[] = {
    {"Service", "", "A stable name and virtual address for a set of pods: the service proxy forwards what reaches the service's ports to the ready pods that the selector chooses."},
    {"Service", "metadata", "The service's object metadata."},
    {"Service", "spec", "How the service is reached and which pods serve it."},
    {"Service", "status", "The service's current state, such as the load balancer in front of it."},

    {"ServiceList", "", "A list of services."},
    {"ServiceList", "metadata", "The list's metadata, such as the resource version it was read at."},
    {"ServiceList", "items", "The services."},

    {"ServiceSpec", "", "How a service is reached and which pods serve it."},
    {"ServiceSpec", "ports", "The ports the service offers; each needs a name when there are several."},
    {"ServiceSpec", "selector", "The labels of the pods that serve the service; the endpoints controller keeps the service's endpoints in step with them. When empty, the endpoints are left to someone else."},
    {"ServiceSpec", "clusterIP", "The service's virtual address inside the cluster, usually taken from the service address range when the service is created; once set it cannot be changed, unless the type changes to or from \"ExternalName\". \"None\" makes a headless service with no virtual address, and an \"ExternalName\" service has none."},
    {"ServiceSpec", "type", "How the service is exposed: \"ClusterIP\" (on its virtual address only), \"NodePort\" (also on a port of every node), \"LoadBalancer\" (also through an external load balancer) or \"ExternalName\" (a DNS alias for externalName, with no proxying). \"ClusterIP\" when empty."},
    {"ServiceSpec", "externalIPs", "Further addresses, not managed by the cluster, on which nodes accept traffic for the service's ports."},
    {"ServiceSpec", "sessionAffinity", "\"ClientIP\" sends the connections of one client address to the same pod for a while; \"None\" balances each connection on its own. \"None\" when empty."},
    {"ServiceSpec", "loadBalancerIP", "The address asked of the load balancer, when the provider lets it be chosen; ignored otherwise."},
    {"ServiceSpec", "loadBalancerSourceRanges", "The client address ranges the load balancer lets through, as CIDR blocks; all when empty, and only where the provider supports it."},
    {"ServiceSpec", "externalName", "For an \"ExternalName\" service, the DNS name the service's name is an alias for; a lower-case DNS name."},
    {"ServiceSpec", "externalTrafficPolicy", "For \"NodePort\" and \"LoadBalancer\" services: \"Local\" sends outside traffic only to pods on the node it arrived at and keeps the client's address; \"Cluster\" may forward it to another node, hiding the client's address. \"Cluster\" when empty."},
    {"ServiceSpec", "healthCheckNodePort", "For a \"LoadBalancer\" service with the \"Local\" policy, the node port on which the service proxy answers health checks telling whether the node has a ready pod of the service; taken from the node port range when unset."},

    {"ServicePort", "", "One port that a service offers."},
    {"ServicePort", "name", "The port's name, a DNS label unique in the service; endpoint ports carry the same name. Required when the service has several ports."},
    {"ServicePort", "protocol", "\"TCP\" or \"UDP\"; \"TCP\" when empty."},
    {"ServicePort", "port", "The port number on the service's address, from 1 to 65535."},
    {"ServicePort", "targetPort", "The port on the pods that traffic goes to: a number, or the name of a container port that is looked up in each pod. The same number as port when unset; ignored for services without a selector."},
    {"ServicePort", "nodePort", "For \"NodePort\" and \"LoadBalancer\" services, the port opened on every node; taken from the node port range when unset, and refused when already in use."},

    {"ServiceStatus", "", "The current state of a service."},
    {"ServiceStatus", "loadBalancer", "The load balancer in front of the service, when there is one."},

    {"LoadBalancerStatus", "", "The state of a load balancer."},
    {"LoadBalancerStatus", "ingress", "The addresses at which the load balancer takes traffic."},

    {"LoadBalancerIngress", "", "One address of a load balancer: an IP address or a host name."},
    {"LoadBalancerIngress", "ip", "The IP address, for load balancers reached by address."},
    {"LoadBalancerIngress", "hostname", "The host name, for load balancers reached by DNS name."},

    {"Endpoints", "", "The addresses and ports behind a service, under the service's name; for a service with a selector the endpoints controller writes it, for one without, whoever manages the service."},
    {"Endpoints", "metadata", "The object metadata; the name is the service's."},
    {"Endpoints", "subsets", "The groups of addresses and the ports they all serve; every address with every port of its subset is one endpoint."},

    {"EndpointsList", "", "A list of endpoints objects."},
    {"EndpointsList", "metadata", "The list's metadata, such as the resource version it was read at."},
    {"EndpointsList", "items", "The endpoints objects."},

    {"EndpointSubset", "", "A group of addresses that all serve the same ports."},
    {"EndpointSubset", "addresses", "The addresses that are ready to take traffic."},
    {"EndpointSubset", "notReadyAddresses", "The addresses that are not ready yet, or no longer; the service proxy does not send them traffic."},
    {"EndpointSubset", "ports", "The ports served by every address of the subset."},

    {"EndpointAddress", "", "One address behind a service."},
    {"EndpointAddress", "ip", "The IP address; not a loopback, link-local or link-local multicast address."},
    {"EndpointAddress", "hostname", "The host name of the address, for DNS records of the endpoint."},
    {"EndpointAddress", "nodeName", "The node the address is on, when it is a pod's."},
    {"EndpointAddress", "targetRef", "The object behind the address, usually a pod."},

    {"EndpointPort", "", "One port of an endpoint subset."},
    {"EndpointPort", "name", "The name of the service port this port serves; may be empty when the service has one port."},
    {"EndpointPort", "port", "The port number, from 1 to 65535."},
    {"EndpointPort", "protocol", "\"TCP\" or \"UDP\"; \"TCP\" when empty."},

    {"ServiceProxyOptions", "", "The options of a request proxied to a service."},
    {"ServiceProxyOptions", "path", "The path the request is forwarded to on the service."},

    {"Node", "", "A machine that runs pods; its node agent registers it and keeps its status up to date."},
    {"Node", "metadata", "The node's object metadata; the name is the node's host name unless the node agent is told otherwise."},
    {"Node", "spec", "How the node is set up and whether it takes new pods."},
    {"Node", "status", "What the node agent last reported of the node; it may lag behind."},

    {"NodeList", "", "A list of nodes."},
    {"NodeList", "metadata", "The list's metadata, such as the resource version it was read at."},
    {"NodeList", "items", "The nodes."},

    {"NodeSpec", "", "The set-up of a node."},
    {"NodeSpec", "podCIDR", "The address range the node's pods take their addresses from."},
    {"NodeSpec", "externalID", "An older identifier of the node given by the cloud provider; the node's name when empty."},
    {"NodeSpec", "providerID", "The node's identifier in the cloud provider, as \"<provider>://<id>\"."},
    {"NodeSpec", "unschedulable", "Keep new pods off the node; pods already on it stay."},
    {"NodeSpec", "taints", "The node's taints: pods that do not tolerate them are kept off the node, or evicted from it."},

    {"NodeStatus", "", "What is known of a node: its resources, conditions, addresses and software."},
    {"NodeStatus", "capacity", "The node's total resources, such as CPU, memory and the number of pods it can hold."},
    {"NodeStatus", "allocatable", "The part of the capacity that pods may use, after what is set aside for the system; the whole capacity when unset."},
    {"NodeStatus", "phase", "An older summary of the node's life: \"Pending\", \"Running\" or \"Terminated\"."},
    {"NodeStatus", "conditions", "The node's current conditions, such as \"Ready\", \"OutOfDisk\", \"MemoryPressure\" and \"DiskPressure\"."},
    {"NodeStatus", "addresses", "The addresses of the node, by type."},
    {"NodeStatus", "daemonEndpoints", "The ports the node's daemons listen on."},
    {"NodeStatus", "nodeInfo", "The versions and identifiers of the node's system and software."},
    {"NodeStatus", "images", "The images present on the node, largest first."},
    {"NodeStatus", "volumesInUse", "The attachable volumes that pods on the node have mounted or are about to mount."},
    {"NodeStatus", "volumesAttached", "The volumes attached to the node."},

    {"NodeCondition", "", "One condition of a node: a named aspect that holds, does not hold, or is unknown."},
    {"NodeCondition", "type", "The aspect, such as \"Ready\", \"OutOfDisk\", \"MemoryPressure\", \"DiskPressure\" or \"NetworkUnavailable\"."},
    {"NodeCondition", "status", "\"True\", \"False\" or \"Unknown\"; \"Unknown\" also when the node agent has stopped reporting."},
    {"NodeCondition", "lastHeartbeatTime", "When the node agent last reported the condition."},
    {"NodeCondition", "lastTransitionTime", "When the status last changed."},
    {"NodeCondition", "reason", "A short reason in one word for the last change."},
    {"NodeCondition", "message", "Details of the last change, for people."},

    {"NodeAddress", "", "One address of a node."},
    {"NodeAddress", "type", "The kind of address: \"Hostname\", \"ExternalIP\", \"InternalIP\", \"ExternalDNS\" or \"InternalDNS\"."},
    {"NodeAddress", "address", "The address."},

    {"NodeDaemonEndpoints", "", "The ports the daemons of a node listen on."},
    {"NodeDaemonEndpoints", "corvletEndpoint", "The port of the node agent's own API server."},

    {"DaemonEndpoint", "", "The port a daemon listens on."},
    {"DaemonEndpoint", "Port", "The port number, from 1 to 65535."},

    {"NodeSystemInfo", "", "Identifiers and versions of a node's system and software."},
    {"NodeSystemInfo", "machineID", "The machine ID of the node, as the host reports it."},
    {"NodeSystemInfo", "systemUUID", "The hardware UUID of the node, as the host reports it."},
    {"NodeSystemInfo", "bootID", "The ID of the node's current boot; it changes when the node restarts."},
    {"NodeSystemInfo", "kernelVersion", "The kernel's release, as \"uname -r\" gives it."},
    {"NodeSystemInfo", "osImage", "The name of the operating system distribution."},
    {"NodeSystemInfo", "containerRuntimeVersion", "The container runtime and its version, as \"<runtime>://<version>\"."},
    {"NodeSystemInfo", "corvletVersion", "The version of the node agent."},
    {"NodeSystemInfo", "corvProxyVersion", "The version of the service proxy."},
    {"NodeSystemInfo", "operatingSystem", "The operating system, such as \"linux\"."},
    {"NodeSystemInfo", "architecture", "The processor architecture, such as \"amd64\"."},

    {"ContainerImage", "", "One image present on a node."},
    {"ContainerImage", "names", "The names the image is known by, tags and digests."},
    {"ContainerImage", "sizeBytes", "The image's size in bytes."},

    {"AttachedVolume", "", "A volume attached to a node."},
    {"AttachedVolume", "name", "The volume's unique name."},
    {"AttachedVolume", "devicePath", "The device on the node through which the volume is reached."},

    {"NodeResources", "", "An older record of the resources of a node."},
    {"NodeResources", "capacity", "The node's resources, by name."},

    {"NodeProxyOptions", "", "The options of a request proxied to a node."},
    {"NodeProxyOptions", "path", "The path the request is forwarded to on the node."},
};
// clang-format on

}  // namespace

// The array has internal linkage, so other source files reach these rows through this function
// rather than by the array's name. The span points straight into static, read-only storage:
// callers own nothing, have nothing to free and cannot change a row through it. Rows come out in
// the order written, a type's own row before its fields; ServicePort, for example, yields six, the
// first with an empty field name and then name, protocol, port, targetPort and nodePort. Spelling
// matters to an exact comparison: DaemonEndpoint's field is "Port" with a capital, while
// ServicePort and EndpointPort have "port".
std::span<const DocRow> ServiceAndNodeDocs() { return kServiceAndNodeRows; }

}  // namespace unicorv::pkg::api::v1::docs_internal
