// The internal clientset's private scheme: every API group installed with
// its internal and external forms, so requests are encoded in a group's
// preferred external version and answers decoded straight into internal
// objects. Made once on first use; read-only afterwards.
#pragma once

#include "machinery/machinery/announced/announced.h"
#include "machinery/machinery/registered/registered.h"
#include "machinery/runtime/parameter_codec.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/serializer/codec_factory.h"

namespace unicorv::pkg::client::clientset_generated::internalclientset::scheme {

machinery::runtime::Scheme& Scheme();
const machinery::runtime::serializer::CodecFactory& Codecs();
const machinery::runtime::ParameterCodec& ParameterCodec();
// From CORV_API_VERSIONS at first use (a malformed value ends the process).
machinery::machinery::registered::APIRegistrationManager& Registry();
machinery::machinery::announced::APIGroupFactoryRegistry& GroupFactoryRegistry();

// Installs every group the set speaks, in the set's order (admission
// registration, core, apps, authentication, authorization, autoscaling,
// batch, certificates, extensions, networking, policy, rbac, settings,
// storage), then ExtraInstall. The module's own start-up is the caller.
void Install(machinery::machinery::announced::APIGroupFactoryRegistry* registry,
             machinery::machinery::registered::APIRegistrationManager* manager, machinery::runtime::Scheme* scheme);
// The component configuration group, which the set decodes though no group
// client speaks it.
void ExtraInstall(machinery::machinery::announced::APIGroupFactoryRegistry* registry,
                  machinery::machinery::registered::APIRegistrationManager* manager, machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::client::clientset_generated::internalclientset::scheme
