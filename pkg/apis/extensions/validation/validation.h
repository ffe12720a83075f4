// Validation of the extensions scale subresource, deployment rollback
// requests, and deployments, replica sets and daemon sets on create. Each returns every field error at once; empty means valid.
//
// Thread safety: pure functions over their arguments.
#pragma once

#include "machinery/util/validation/field/field.h"
#include "pkg/apis/extensions/types.h"

namespace unicorv::pkg::apis::extensions::validation {

// Metadata (namespaced, name a DNS subdomain) and a non-negative
// spec.replicas.
machinery::util::validation::field::ErrorList ValidateScale(const Scale& scale);
// updatedAnnotations, a required name and a non-negative
// rollbackTo.revision.
machinery::util::validation::field::ErrorList ValidateDeploymentRollback(const DeploymentRollback& rollback);

// Metadata (namespaced, name a DNS subdomain) and the spec. Shared spec
// rules: a present, non-empty selector that matches the template's labels;
// a valid pod template with restart policy "Always"; non-negative counts.
// Deployments add the strategy rules ("Recreate" with no rolling update, or
// "RollingUpdate" whose max unavailable and max surge are non-negative
// integers or percentages, not both 0, max unavailable at most 100%), a
// non-negative rollback revision and a progress deadline above
// minReadySeconds. Daemon sets add an update strategy of "OnDelete" or
// "RollingUpdate" whose max unavailable is not 0.
machinery::util::validation::field::ErrorList ValidateDeployment(const Deployment& d);
machinery::util::validation::field::ErrorList ValidateReplicaSet(const ReplicaSet& rs);
machinery::util::validation::field::ErrorList ValidateDaemonSet(const DaemonSet& ds);
// The spec rules of ValidateDaemonSet alone.
machinery::util::validation::field::ErrorList DaemonSetSpecErrors(const DaemonSet& ds);

// The metadata update rules (which may repair the new record from the
// stored one, so both are written), then the spec rules of the new object.
machinery::util::validation::field::ErrorList ValidateDeploymentUpdate(Deployment& now, Deployment& before);
machinery::util::validation::field::ErrorList ValidateReplicaSetUpdate(ReplicaSet& now, ReplicaSet& before);
// Metadata update rules; the template generation never goes down and goes
// up exactly when the template changes ("must not be decremented", "must be
// incremented upon template update", "must not be incremented without
// template update"); then the spec rules.
machinery::util::validation::field::ErrorList ValidateDaemonSetUpdate(DaemonSet& now, DaemonSet& before);

// Status writes: the metadata update rules, then non-negative counters
// (and, for deployments and replica sets, ready and available replicas not
// above status.replicas, available not above ready).
machinery::util::validation::field::ErrorList ValidateDeploymentStatusUpdate(Deployment& now, Deployment& before);
machinery::util::validation::field::ErrorList ValidateReplicaSetStatusUpdate(ReplicaSet& now, ReplicaSet& before);
machinery::util::validation::field::ErrorList ValidateDaemonSetStatusUpdate(DaemonSet& now, DaemonSet& before);

// Namespaced metadata and the spec: a default backend or rules; rule hosts
// that are DNS names (a "*." wildcard allowed), not IP addresses; every
// HTTP rule with paths, each absolute and a valid regular expression, and
// a backend (a service name that is a DNS-1035 label and a valid port
// number or name); TLS hosts that are DNS names.
machinery::util::validation::field::ErrorList ValidateIngress(const Ingress& ing);
// Metadata update rules, then the spec rules of the new ingress.
machinery::util::validation::field::ErrorList ValidateIngressUpdate(Ingress& now, Ingress& before);
// Metadata update rules, then the load-balancer status of the new ingress.
machinery::util::validation::field::ErrorList ValidateIngressStatusUpdate(Ingress& now, Ingress& before);

// Network policies of this group: the rules of the networking group's
// records (namespaced metadata; pod selector; ports with protocol TCP or UDP
// and a valid number or name; exactly one peer type per from entry).
machinery::util::validation::field::ErrorList ValidateNetworkPolicy(const NetworkPolicy& np);
// Metadata update rules; a spec that differs at all is refused
// ("updates to networkpolicy spec are forbidden.").
machinery::util::validation::field::ErrorList ValidateNetworkPolicyUpdate(NetworkPolicy& now, NetworkPolicy& before);

}  // namespace unicorv::pkg::apis::extensions::validation
