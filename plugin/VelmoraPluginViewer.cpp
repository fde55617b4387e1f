// The editor overrides, the main-queue viewer poll and the overlay's questions of the instance.
// The logic lives in velmora::TemporalViewerFeedback (plugin/EditBlocksInternal.h) and the rights state;
// ViewerHost gives the former the renderer base, the face controls and "viewer_refresh_epoch".

#include <stdexcept>
#include <utility>

#include "plugin/VelmoraPluginAdaptersInternal.h"
#include "render/RendererCaches.h"

// ---- The instance -------------------------------------------------------------------------------

void VelmoraPlugin::beginEdit() {
    // The flag goes up before the feedback object runs, so anything inside BeginEdit that consults
    // the rights state already finds the editor open.
    rights_->editor_open = true;
    viewerFeedback_.BeginEdit();
}

void VelmoraPlugin::endEdit() {
    // Mirrors beginEdit: the flag falls first, then the feedback object is told. It is a plain
    // bool and not a counter, so one endEdit clears it even after two beginEdit calls.
    rights_->editor_open = false;
    viewerFeedback_.EndEdit();
}

uint32_t VelmoraPlugin::pollTemporalViewerFeedback() { return viewerFeedback_.Poll(); }

bool VelmoraPlugin::rightsApprovalOverlayBounds(double time, std::array<double, 4>& bounds) {
    return rights_->rightsApprovalOverlayBounds(time, bounds);
}

velmora::TemporalProcessingSnapshot VelmoraPlugin::temporalProcessingSnapshot(std::optional<double> time) const {
    return viewerFeedback_.Snapshot(time);
}

// ---- ViewerHost ---------------------------------------------------------------------------------

velmora::TemporalProcessingStatus& VelmoraPlugin::ViewerHost::TemporalStatus() { return plugin_.temporalStatus; }

velmora::InteractiveEditTracker& VelmoraPlugin::ViewerHost::EditTracker() { return plugin_.editTracker; }

velmora::DragReleaseTracker& VelmoraPlugin::ViewerHost::DragTracker() { return plugin_.dragReleaseTracker; }

velmora::MovingPreviewRefresh& VelmoraPlugin::ViewerHost::MovingPreview() { return plugin_.movingPreviewRefresh; }

bool VelmoraPlugin::ViewerHost::PublishedAdmissionIsCurrent() const { return plugin_.RightsApproved(); }

uint64_t VelmoraPlugin::ViewerHost::AnalysisCacheGeneration() const {
    return plugin_.ReadCacheGenerations().analysisEpoch;
}

velmora::SteadyTimePoint VelmoraPlugin::ViewerHost::RendererActivityTime() const {
    return plugin_.LastRenderActivity();
}

OfxImageEffectHandle VelmoraPlugin::ViewerHost::EffectHandle() const { return plugin_.effectHandle_; }

void VelmoraPlugin::ViewerHost::SynchronizeMaskUi() { plugin_.SynchronizeMaskUi(); }

void VelmoraPlugin::ViewerHost::RedrawOverlays() { plugin_.redrawOverlays(); }

bool VelmoraPlugin::ViewerHost::RightsApprovalOverlayRequired() { return plugin_.rightsApprovalOverlayRequired(); }

int VelmoraPlugin::ViewerHost::CurrentRightsHashWakeupState() { return plugin_.CurrentRightsHashWakeupState(); }

// Hands back the flag's previous value so that the caller can restore it. Restoring that value,
// and not a plain false, keeps nesting intact: if WriteStatusText has already raised the flag, an
// inner exchange returns true and puts true back.
bool VelmoraPlugin::ViewerHost::ExchangePresetUiUpdating(bool updating) {
    return std::exchange(plugin_.presetUiUpdating_, updating);
}

OFX::DoubleParam& VelmoraPlugin::ViewerHost::FaceControl(uint64_t index) const {
    // The size test has to come first, because the short circuit then keeps a large index from
    // reading past the container. An empty slot is refused in the same way as an index past the
    // end, so the readers and the writer below never dereference null.
    if (index >= plugin_.faceParams_.size() || plugin_.faceParams_[index] == nullptr) {
        throw std::out_of_range("no face control at index " + std::to_string(index));
    }
    return *plugin_.faceParams_[index];
}

double VelmoraPlugin::ViewerHost::FaceControlValueAt(uint64_t index, double time) {
    return FaceControl(index).getValueAtTime(time);
}

int VelmoraPlugin::ViewerHost::FaceControlKeyCount(uint64_t index) {
    return static_cast<int>(FaceControl(index).getNumKeys());
}

void VelmoraPlugin::ViewerHost::SetFaceControlValue(uint64_t index, double value) {
    // Takes no time, unlike FaceControlValueAt, so the write is not aimed at a chosen frame of an
    // animated control.
    FaceControl(index).setValue(value);
}

int32_t VelmoraPlugin::ViewerHost::ViewerRefreshEpoch() { return plugin_.viewerRefreshEpoch_->getValue(); }

// The write does not raise presetUiUpdating_ by itself, as WriteStatusText does. A caller that
// wants the flag up around it uses ExchangePresetUiUpdating before and after.
void VelmoraPlugin::ViewerHost::SetViewerRefreshEpoch(int32_t value) { plugin_.viewerRefreshEpoch_->setValue(value); }
