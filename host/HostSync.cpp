/*
 * Answers an instance's raised sync flag with one action call on the plug-in's main entry.
 */
#include "host/HostSyncInternal.h"

namespace velmora::host {

OfxStatus SyncPrivateDataIfRequested(Instance& instance) {
    PropertySet& props = instance.Properties();
    if (props.GetInt(kHostParamSetNeedsSyncingProperty) == 0) return kOfxStatReplyDefault;
    // Lowered before the action runs, so a request raised during it survives for the next call.
    props.SetInt(kHostParamSetNeedsSyncingProperty, 0);
    Host& host = instance.OwnerHost();
    const OfxPlugin* plugin = host.Plugin();
    if (plugin == nullptr || plugin->mainEntry == nullptr) return kOfxStatFailed;
    const OfxStatus status =
        host.RunAction(plugin->mainEntry, kOfxActionSyncPrivateData, instance.Handle(), nullptr, nullptr);
    host.PumpMainQueue();
    return status;
}

}  // namespace velmora::host
