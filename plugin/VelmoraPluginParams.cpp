// Parameter changes. The first change of any parameter completes the instance's pending host
// initialisation (status texts, preset options, decoded-cache repair, held-back preset warning).

#include "plugin/VelmoraPlugin.h"

void VelmoraPlugin::changedParam(const OFX::InstanceChangedArgs&, const std::string&) {
    ApplyPendingHostInitializationFromInstanceChanged();
}
