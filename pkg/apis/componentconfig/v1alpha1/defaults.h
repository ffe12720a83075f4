// Defaults of the "v1alpha1" component configuration records: what the node
// agent and the scheduler start from. Each rule fills only an absent, empty
// or zero value; the one exception: a proxy health or metrics address given
// without a port gets the default port.
#pragma once

#include "machinery/runtime/scheme.h"
#include "pkg/apis/componentconfig/v1alpha1/types.h"

namespace unicorv::pkg::apis::componentconfig::v1alpha1 {

void SetDefaults_CorvProxyConfiguration(CorvProxyConfiguration* obj);
void SetDefaults_CorvSchedulerConfiguration(CorvSchedulerConfiguration* obj);
void SetDefaults_LeaderElectionConfiguration(LeaderElectionConfiguration* obj);
void SetDefaults_CorvletConfiguration(CorvletConfiguration* obj);

void SetObjectDefaults_CorvProxyConfiguration(CorvProxyConfiguration* obj);
// The scheduler's rules, then the leader-election rules on LeaderElection.
void SetObjectDefaults_CorvSchedulerConfiguration(CorvSchedulerConfiguration* obj);
void SetObjectDefaults_CorvletConfiguration(CorvletConfiguration* obj);

// Registers the three walkers (proxy, scheduler, node agent). Never fails.
base::Status RegisterDefaults(machinery::runtime::Scheme* scheme);

// "host:port" for an address that lacks a port: IPv6 addresses are
// bracketed; a text that already names a port (or any other text with a
// colon) is returned unchanged.
std::string AppendDefaultPort(const std::string& address, int port);

}  // namespace unicorv::pkg::apis::componentconfig::v1alpha1
