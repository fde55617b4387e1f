// Runs the plug-in's actions. Every entry-point call goes through Host::RunAction, which records it
// and marks the calling thread as inside an action for as long as it runs (pumping the main queue
// counts too); suite calls that must stay on such threads check that mark. Handle-less suite calls
// reach the host through the active host kept here, and the records they add (descriptor calls,
// messages) are kept here too, so that the suites and the instances use this file and it uses
// neither.

#include "host/internal/Host.h"
#include "platform/ofx/OfxStatusNames.h"

#include <cmath>
#include <iostream>

#include "host/HostInternal.h"

namespace velmora::host {

namespace {

std::atomic<Host::Impl*> gActiveHost{nullptr};
thread_local int tActionDepth = 0;

}  // namespace

std::string OfxStatusName(OfxStatus status) {
    const char* name = OFX::KnownStatusName(status);
    return name != nullptr ? std::string(name) : "OFX status " + std::to_string(status);
}

Host::Impl* ActiveHost() noexcept { return gActiveHost.load(); }

void SetActiveHost(Host::Impl* host) noexcept { gActiveHost.store(host); }

bool InActionContext() noexcept { return tActionDepth > 0; }

void NoteSuiteThread(const char*) {
    if (!InActionContext()) {
        if (Host::Impl* host = ActiveHost()) {
            host->threadViolations.fetch_add(1);
        }
    }
}

int CurrentActionDepth() noexcept { return tActionDepth; }

void EnterActionContext() noexcept { ++tActionDepth; }

void LeaveActionContext() noexcept { --tActionDepth; }

void Host::Impl::RecordDescriptorCall(const DescriptorCall& call) {
    std::lock_guard<std::mutex> lock(recordMutex);
    descriptorCalls.push_back(call);
}

void Host::Impl::RecordMessage(HostMessage message) {
    if (options.messageEcho != nullptr) {
        std::ostream& echo = *options.messageEcho;
        switch (message.kind) {
            case HostMessage::Kind::Message:
            case HostMessage::Kind::Persistent:
                echo << "velmora-host: " << (message.kind == HostMessage::Kind::Persistent ? "persistent " : "")
                     << message.type << " [" << message.id << "] " << message.text << "\n";
                break;
            case HostMessage::Kind::ClearPersistent: break;
            case HostMessage::Kind::ProgressStart:
                echo << "velmora-host: progress [" << message.id << "] " << message.text << "\n";
                break;
            case HostMessage::Kind::ProgressUpdate:
                echo << "velmora-host: progress " << static_cast<int>(std::lround(message.progress * 100.0)) << "%\n";
                break;
            case HostMessage::Kind::ProgressEnd: echo << "velmora-host: progress done\n"; break;
        }
    }
    std::lock_guard<std::mutex> lock(recordMutex);
    messages.push_back(std::move(message));
}

OfxStatus Host::RunAction(OfxPluginEntryPoint* entry, const char* action, const void* handle,
                          OfxPropertySetHandle inArgs, OfxPropertySetHandle outArgs, const std::string& detail) {
    if (entry == nullptr) {
        return kOfxStatErrBadHandle;
    }
    size_t index = 0;
    {
        std::lock_guard<std::mutex> lock(impl_->recordMutex);
        index = impl_->actions.size();
        impl_->actions.push_back(
            ActionRecord{action == nullptr ? "" : action, detail, kOfxStatOK, CurrentActionDepth()});
    }
    OfxStatus status = kOfxStatErrFatal;
    {
        ActionContextScope scope;
        try {
            status = entry(action, handle, inArgs, outArgs);
        } catch (...) {
            // An exception must not leave a plug-in's entry point; the host survives it as fatal.
            status = kOfxStatErrFatal;
        }
    }
    std::lock_guard<std::mutex> lock(impl_->recordMutex);
    impl_->actions[index].status = status;
    return status;
}

size_t Host::PumpMainQueue() {
    ActionContextScope scope;
    return impl_->queue->RunDue();
}

}  // namespace velmora::host
