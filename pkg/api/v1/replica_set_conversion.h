// Conversions between a v1 replication controller and an internal replica
// set of the extensions group, so that one can stand for the other.
//
// Controller to replica set carries the replica count (when given), the
// selector map as match labels and the template, and the five status
// counters; neither the minimum ready seconds nor the conditions. Replica
// set to controller carries the count, the minimum ready seconds, the
// template and the counters; a selector with an expression that is not
// "In" with one value fails the conversion with the selector's message.
//
// Like every conversion of this package, the source is read without being
// changed and the destination written only on success.
#pragma once

#include "base/status.h"
#include "pkg/api/v1/types.h"
#include "pkg/apis/extensions/types.h"

namespace unicorv::pkg::api::v1 {

namespace extensions = ::unicorv::pkg::apis::extensions;

base::Status Convert_v1_ReplicationController_to_extensions_ReplicaSet(const v1::ReplicationController& in,
                                                                       extensions::ReplicaSet* out);
base::Status Convert_v1_ReplicationControllerSpec_to_extensions_ReplicaSetSpec(const v1::ReplicationControllerSpec& in,
                                                                               extensions::ReplicaSetSpec* out);
base::Status Convert_v1_ReplicationControllerStatus_to_extensions_ReplicaSetStatus(
    const api::ReplicationControllerStatus& in, extensions::ReplicaSetStatus* out);
base::Status Convert_extensions_ReplicaSet_to_v1_ReplicationController(const extensions::ReplicaSet& in,
                                                                       v1::ReplicationController* out);
base::Status Convert_extensions_ReplicaSetSpec_to_v1_ReplicationControllerSpec(const extensions::ReplicaSetSpec& in,
                                                                               v1::ReplicationControllerSpec* out);
base::Status Convert_extensions_ReplicaSetStatus_to_v1_ReplicationControllerStatus(
    const extensions::ReplicaSetStatus& in, api::ReplicationControllerStatus* out);

}  // namespace unicorv::pkg::api::v1
