// The credential plug-in bundle: every plug-in of this folder registered
// with the REST client's registry at once.
#pragma once

namespace unicorv::client::plugin::pkg::client::auth {

// Registers "azure", "gcp" and "oidc" on the first call; later calls do
// nothing. A registration that fails ends the process.
void RegisterPlugins();

}  // namespace unicorv::client::plugin::pkg::client::auth
