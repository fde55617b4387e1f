#pragma once

// The UI services of the process: main queue, rights dialog presenter and current overlay sink.
// A plug-in bundle carries its own copy of this library, so the services live in one record that
// every module finds under the exported C symbol kProcessUiServicesSymbol in the process's global
// symbol scope: the application (the headless host executable) exports it and its record is then
// the one every module uses. A module that finds no exported record uses its own.

#include <atomic>
#include <cstdint>

#include "platform/ui/MainQueue.h"
#include "platform/ui/OverlaySink.h"
#include "platform/ui/RightsDialogPresenter.h"

namespace velmora::platform {

inline constexpr const char* kProcessUiServicesSymbol = "VelmoraProcessUiServicesV1";

struct ProcessUiServicesRecord {
    uint32_t structSize = sizeof(ProcessUiServicesRecord);
    std::atomic<MainQueue*> mainQueue{nullptr};
    std::atomic<RightsDialogPresenter*> rightsDialogPresenter{nullptr};
    std::atomic<OverlayDrawingSink*> overlaySink{nullptr};
    PumpedMainQueue defaultMainQueue;
};

// The record all of this module's services use.
ProcessUiServicesRecord& ProcessUiServices();

}  // namespace velmora::platform

// This module's own record (the definition every module carries; the exported one wins).
extern "C" velmora::platform::ProcessUiServicesRecord* VelmoraProcessUiServicesV1(void);
