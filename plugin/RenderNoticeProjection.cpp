#include "plugin/RenderNoticeProjectionInternal.h"

#include "diagnostics/DiagnosticLog.h"

namespace velmora {

namespace {

constexpr const char* kProjectionRefused = "host did not accept a render status projection";

const char* DirectMessageTypeName(OFX::Message::MessageTypeEnum type) noexcept {
    switch (type) {
        case OFX::Message::eMessageError: return kOfxMessageError;
        case OFX::Message::eMessageWarning: return kOfxMessageWarning;
        default: return kOfxMessageMessage;
    }
}

void ProjectOne(OFX::ImageEffect& effect, const OfxMessageSuiteV2* directSuite, native::RenderExchange& exchange,
                native::RenderNotice& notice, std::vector<native::RenderNotice>& deferred) {
    switch (notice.kind) {
        case native::kRenderNoticeDeferredMessage: deferred.push_back(std::move(notice)); return;
        case native::kRenderNoticeWarning:
            PostPersistentMessage(effect, directSuite, OFX::Message::eMessageWarning, notice.channel, notice.text);
            return;
        case native::kRenderNoticeClearMessage: ClearRenderPersistentMessage(effect, directSuite); return;
        case native::kRenderNoticeProgressStart: effect.progressStart(notice.text, notice.channel); return;
        case native::kRenderNoticeProgressUpdate:
            if (!effect.progressUpdate(notice.value)) exchange.Cancel();  // the user asked to stop
            return;
        case native::kRenderNoticeProgressEnd: effect.progressEnd(); return;
        default:  // kind 2, and kinds this host path does not know, are plain persistent messages
            PostPersistentMessage(effect, directSuite, OFX::Message::eMessageMessage, notice.channel, notice.text);
            return;
    }
}

}  // namespace

void PostPersistentMessage(OFX::ImageEffect& effect, const OfxMessageSuiteV2* directSuite,
                           OFX::Message::MessageTypeEnum type, const std::string& id, const std::string& text) {
    try {
        effect.setPersistentMessage(type, id, text);
    } catch (const OFX::Exception::Suite&) {
        if (directSuite == nullptr || directSuite->setPersistentMessage == nullptr) return;
        // The text is passed as an argument, never as the format.
        (void)directSuite->setPersistentMessage(effect.getHandle(), DirectMessageTypeName(type), id.c_str(), "%s",
                                                text.c_str());
    }
}

void ClearRenderPersistentMessage(OFX::ImageEffect& effect, const OfxMessageSuiteV2* directSuite) {
    try {
        effect.clearPersistentMessage();
    } catch (const OFX::Exception::Suite&) {
        if (directSuite == nullptr || directSuite->clearPersistentMessage == nullptr) return;
        (void)directSuite->clearPersistentMessage(effect.getHandle());
    }
}

void ProjectRenderNotices(OFX::ImageEffect& effect, const OfxMessageSuiteV2* directSuite,
                          native::RenderExchange& exchange, std::vector<native::RenderNotice> notices,
                          std::vector<native::RenderNotice>& deferred) noexcept {
    for (native::RenderNotice& notice : notices) {
        try {
            ProjectOne(effect, directSuite, exchange, notice, deferred);
        } catch (...) {
            try {
                WriteDiagnosticLogLine(kProjectionRefused);
            } catch (...) {
            }
        }
    }
}

OfxStatus RenderFailureOfxStatus(StatusCode code, bool hostIsNuke) noexcept {
    const bool memory = code == StatusCode::GpuOutOfMemory || code == StatusCode::OutOfMemory;
    return memory && !hostIsNuke ? kOfxStatErrMemory : kOfxStatFailed;
}

OfxStatus ConcludeRender(OFX::ImageEffect& effect, const OfxMessageSuiteV2* directSuite, const Status& status,
                         bool aborted, const std::vector<native::RenderNotice>& deferred, bool hostIsNuke) noexcept {
    if (status.ok() || !aborted) {
        const OFX::Message::MessageTypeEnum type =
            status.ok() ? OFX::Message::eMessageWarning : OFX::Message::eMessageError;
        for (const native::RenderNotice& notice : deferred) {
            try {
                PostPersistentMessage(effect, directSuite, type, notice.channel, notice.text);
            } catch (...) {
                try {
                    WriteDiagnosticLogLine(kProjectionRefused);
                } catch (...) {
                }
            }
        }
    }
    if (status.ok() || aborted) return kOfxStatOK;
    return RenderFailureOfxStatus(status.code, hostIsNuke);
}

}  // namespace velmora
