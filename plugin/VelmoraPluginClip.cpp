// Changes of the "Source" clip (rebinding the rights source and clearing per-clip caches) and the
// setup that must wait for the host's first instance-changed event.

#include <exception>

#include "diagnostics/DiagnosticLog.h"
#include "inference/DecodedResultCache.h"
#include "install/MachineIdentity.h"
#include "plugin/DeferredMainQueueWorkInternal.h"
#include "plugin/PresetLibraryCacheInternal.h"
#include "plugin/VelmoraPluginInternal.h"
#include "rights/RightsCertification.h"

namespace {

constexpr uint64_t kSixteenGiB = 17179869184ull;

bool StartsWith(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Settles the rights binding first, because the later steps depend on it: bindingChanged forces
// the cache purge and picks the certification path, and currentBinding decides whether the
// automatic trigger is pulsed. Clips other than "Source" are ignored.
void VelmoraPlugin::changedClip(const OFX::InstanceChangedArgs& args, const std::string& clipName) {
    RightsSourceResolutionScope resolution(*this);
    if (clipName != "Source") return;
    const bool userEditWithControlsOpen = args.reason == OFX::eChangeUserEdit && EditorOpen();

    bool bindingChanged = false;
    std::string currentBinding;
    try {
        // The old binding comes from the first non-empty of four places: the claim scope, an
        // approved admission's locator, the locator parameter, and a "locator:" dismissal.
        std::string previous = RightsClaimScope();
        bool boundToInstance = false;
        if (previous.empty()) {
            const velmora::rights::RightsAdmissionPointer admission =
                velmora::rights::LoadRightsAdmission(rightsAdmission);
            if (admission && admission->approved) {
                previous = admission->source_locator;
                // An approval without a locator belongs to the instance, so a locator that turns
                // up later counts as a change.
                if (previous.empty()) boundToInstance = true;
            }
        }
        if (previous.empty()) previous = rightsParams_.sourceLocator->getValue();

        const std::string dismissal = rightsParams_.dismissalBinding->getValue();
        if (previous.empty() && StartsWith(dismissal, "locator:")) {
            // The prefix has 8 characters, so "locator:abc" yields "abc".
            previous = dismissal.substr(8);
        } else if (StartsWith(dismissal, "instance:")) {
            boundToInstance = true;
        }

        const std::string receiptText = rightsParams_.receipt->getValue();
        if (!receiptText.empty()) {
            velmora::rights::CertificationReceipt receipt;
            // A receipt that does not parse is ignored; only an instance-scoped one has an effect
            // here.
            if (velmora::rights::ParseCertificationReceipt(receiptText, receipt) ==
                    velmora::rights::ReceiptStatus::Ok &&
                receipt.source_scope == velmora::rights::SourceIdentityScope::Instance) {
                boundToInstance = true;
            }
        }

        currentBinding = CurrentRightsFallbackClaimScope();
        if (currentBinding.empty()) currentBinding = CurrentHostSourceLocator();
        if (!currentBinding.empty()) {
            // From "A" to "B" is a change. With no previous binding, a new one is a change only if
            // the rights were bound to the instance. An empty current binding never gets here, so
            // losing the source is not a rebinding.
            bindingChanged = previous.empty() ? boundToInstance : previous != currentBinding;
            if (bindingChanged) SetRightsClaimScope(currentBinding);
        }
    } catch (...) {
        bindingChanged = false;  // an unreadable binding counts as unchanged
    }
    if (bindingChanged) {
        rights_->AdvanceSourceGeneration();
    } else if (!currentBinding.empty()) {
        EnsureUniqueRightsInstanceIdentity(false);
    }

    // Filled separately so that an exception halfway through the reads cannot leave a mixed state
    // in sourceClipState_. A disconnected clip is still a valid state, with range 0 to 0.
    SourceClipState next;
    bool readable = true;
    try {
        if (sourceClip_ != nullptr && sourceClip_->isConnected()) {
            const OfxRangeD range = sourceClip_->getFrameRange();
            next.connected = true;
            next.first = range.min;
            next.last = range.max;
        }
        next.valid = true;
    } catch (...) {
        readable = false;
        // Forgetting the old state drops the caches now and again at the next readable
        // notification, since nothing remains to compare with.
        sourceClipState_.valid = false;
    }
    // The caches survive only an exact match: a range going from 0-100 to 0-120 drops them, and so
    // does a new binding with the same range.
    if (readable && sourceClipState_.valid && sourceClipState_.connected == next.connected &&
        sourceClipState_.first == next.first && sourceClipState_.last == next.last && !bindingChanged) {
        sourceClipState_ = next;
        velmora::WriteDiagnosticLogLine("source clip notification kept caches reason=unchanged-binding");
    } else {
        if (readable) sourceClipState_ = next;
        InvalidatePerSourceCaches();
    }

    // A changed binding takes precedence over a user edit made with the controls open.
    if (bindingChanged) {
        InvalidateRightsCertification(true, true);
    } else if (userEditWithControlsOpen) {
        PrepareRightsCertificationForForegroundAction();
    } else {
        SynchronizeRightsCertificationState(false);
    }

    if (!currentBinding.empty()) {
        const int pulse = PulseRightsAutomaticTriggerIfNeeded();
        if (pulse == 2 || pulse == 4) {
            QueueVelmoraDeferredRightsAutomaticCreationPulse(effectHandle_);
        }
    } else {
        velmora::WriteDiagnosticLogLine(
            "rights automatic source wakeup deferred source_ready=false wakeup=changed-clip");
    }
}

void VelmoraPlugin::ApplyPendingHostInitializationFromInstanceChanged() {
    // The exchange clears the flag before the work starts, so a nested or later call returns at
    // once and a failed step is not retried.
    if (!pendingHostInitialization_.exchange(false)) return;

    SynchronizeGeneratedDetailPackUi();
    SynchronizeKeyframeStatusUi();

    bool optionsPrepared = false;
    std::vector<velmora::VelmoraPreset> library;
    std::string selectedName;
    try {
        library = presetLibrary_;
        const int stored = presetSelection_->getValue();
        const std::vector<velmora::VelmoraPreset> builtIns = velmora::BuiltInVelmoraPresets();
        // Options count from 1: a stored 3 selects builtIns[2]. The lower bound keeps 0 from
        // wrapping in the subtraction; 0 or a value past the built-ins leaves the name empty.
        if (stored >= 1 && static_cast<std::size_t>(stored) <= builtIns.size()) {
            selectedName = builtIns[static_cast<std::size_t>(stored) - 1].name;
        }
        optionsPrepared = true;
    } catch (...) {
        ReportPresetError("Cannot prepare the initialized Velmora preset library.");
    }

    if (decodedCacheCorrectionPending_) {
        decodedCacheCorrectionPending_ = false;
        try {
            // The comparison is strict, so a machine with exactly 16 GiB gets 128.
            const int fallback = velmora::PhysicalMemoryBytes() > kSixteenGiB ? 512 : 128;
            uint64_t bytes = 0;
            const int stored = params_.decodedPixelCacheMb->getValue();
            if (!velmora::inference::DecodedResultCacheBytesForMegabytes(stored, bytes).ok()) {
                // While the flag is set, beginChanged and endChanged ignore the write. The earlier
                // value is restored on both paths, so an enclosing update keeps its flag.
                const bool saved = presetUiUpdating_;
                presetUiUpdating_ = true;
                try {
                    params_.decodedPixelCacheMb->setValue(fallback);
                } catch (...) {
                    presetUiUpdating_ = saved;
                    throw;
                }
                presetUiUpdating_ = saved;
            }
        } catch (...) {
            velmora::WriteDiagnosticLogLine("decoded cache parameter correction failed");
        }
    }

    if (optionsPrepared) {
        ApplyPresetOptions(std::move(library), selectedName);
    }

    if (!pendingPresetError_.empty()) {
        if (pendingPresetErrorFromSharedCache_) {
            bool alreadyShown = false;
            try {
                PresetLibraryCacheRecord& cache = PresetLibraryCache();
                std::lock_guard<std::mutex> lock(cache.mutex);
                // Test and mark share one lock, so of several instances using this record only the
                // first shows the warning. A record that has since loaded successfully also
                // silences it.
                if (cache.loaded && (cache.status.ok() || cache.warningReported)) {
                    alreadyShown = true;
                } else {
                    cache.warningReported = true;
                }
            } catch (...) {
                // without the cache the message is shown
            }
            if (alreadyShown) {
                velmora::WriteDiagnosticLogLine("preset load warning already reported");
                pendingPresetError_.clear();
                pendingPresetErrorFromSharedCache_ = false;
                return;
            }
        }
        // The message must be reported before it is cleared, because it is passed by reference.
        ReportPresetError(pendingPresetError_);
        pendingPresetError_.clear();
        pendingPresetErrorFromSharedCache_ = false;
    }
}
