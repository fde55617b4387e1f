#pragma once

// Two things a host does with an instance's project data: it tells the effect which media file is
// behind its Source clip (only hosts that name source files, here the emulated qualified host), and
// before it saves the project it runs the sync-private-data action of every instance that asked
// for it through its parameter set.

#include "host/internal/Host.h"

namespace velmora::host {

// The Source clip's string property naming the file behind it.
inline constexpr const char* kHostSourceFilePathProperty = "OfxImageEffectPropSrcFilePath";
// The parameter set's flag an instance raises when it wants its private data synced.
inline constexpr const char* kHostParamSetNeedsSyncingProperty = kOfxPropParamSetNeedsSyncing;

// Runs the sync-private-data action when the instance raised the flag, and lowers it; returns the
// action's status, or kOfxStatReplyDefault when the instance did not ask. Pumps the main queue
// afterwards like every other action.
OfxStatus SyncPrivateDataIfRequested(Instance& instance);

}  // namespace velmora::host
