/*
 * Declares two nested adapters, each implementing a library's abstract interface on top of one
 * plug-in instance. The instance owns both and hands them out by reference, so calls run from the
 * library through the interface into the adapter and on to the plug-in. Neither adapter declares
 * state beyond its reference to the instance.
 */
#pragma once

// The two adapters through which libraries of the plug-in reach an effect instance: the rights
// state's host (parameters, host services, main-queue work) and the edit-block logic's instance
// (renderer base, face controls, viewer refresh counter). Only the instance's own source files
// include this header.

#include "plugin/VelmoraPluginInternal.h"

// Being nested, the class may use the plug-in's private members, which spares the plug-in a public
// interface for them.
class VelmoraPlugin::RightsHost final : public velmora::rights::InstanceRightsHost {
public:
    // Runs from the plug-in's own initialiser list, so it may only bind the reference and must not
    // use the object behind it.
    explicit RightsHost(VelmoraPlugin& plugin) noexcept : plugin_(plugin) {}

    // --- RightsParameterAccess ---
    std::string ReadText(velmora::rights::RightsTextParameter parameter) override;
    void WriteText(velmora::rights::RightsTextParameter parameter, const std::string& value) override;
    int32_t ReadInt(velmora::rights::RightsIntParameter parameter) override;
    void WriteInt(velmora::rights::RightsIntParameter parameter, int32_t value) override;
    void WriteCheckbox(bool value) override;
    void SetYesEnabled(bool enabled) override;

    // --- Host services ---
    void RequestParamSetSync() override;
    void RedrawOverlays() override;
    void PostWarningMessage(std::string_view messageId, std::string_view text) override;
    std::string ClaimScopeSourceFilePath() override;
    void RequestRuntimePrewarm() override;

    bool QualifiedRuntimeLoadingHost() override;
    bool QualifiedRightsNotificationHost() override;
    // Returns an int where its neighbours return bool, so callers should not reduce the answer to
    // true or false.
    int QualifiedRightsAutomaticPromptHost() override;
    bool CanPresentAutomaticRightsCertificationDialog() override;

    // The string view is guaranteed only for the duration of the call; work that runs later needs
    // its own copy of the key.
    int32_t QueueRightsCertificationDialog(uint64_t sourceGeneration, std::string_view sourceKey, uint64_t requestId,
                                           RightsDialogTrigger trigger) override;
    bool QueueDeferredRightsExplicitDialog(uint64_t sourceGeneration, std::string_view sourceKey, uint64_t requestId,
                                           RightsDialogTrigger trigger) override;
    // The attachment arrives by reference and the claim scope as a view, so both must be copied if
    // the decision is applied after this call returns.
    bool QueueDeferredRightsDialogDecision(uint64_t sourceGeneration, std::string_view claimScope,
                                           velmora::rights::RightsCertificationDecision decision,
                                           RightsDialogTrigger trigger,
                                           const velmora::rights::ReleaseAttachmentEdit& attachment) override;
    bool QueueDeferredRightsAutomaticDialog(uint64_t sourceGeneration, std::string_view claimScope) override;
    bool QueueDeferredRightsAutomaticCreationPulse() override;

    int32_t ReadAutomaticTrigger() override;
    void WriteAutomaticTrigger(int32_t value) override;
    int32_t ReadAutomaticDecisionTrigger() override;
    void WriteAutomaticDecisionTrigger(int32_t value) override;

    // OFX edit blocks must be balanced: each begin needs its end on every path, including early
    // returns and exceptions.
    void BeginEditBlock(std::string_view name) override;
    void EndEditBlock(std::string_view name) override;

    bool SourceClipConnected() override;
    // Takes a time because a clip's region can change from frame to frame.
    std::array<double, 4> SourceRegionOfDefinition(double time) override;

private:
    // A const method can still return a writable parameter, since constness of the adapter does
    // not extend to the object behind plugin_.
    OFX::StringParam* TextParam(velmora::rights::RightsTextParameter parameter) const;
    OFX::IntParam* IntParam(velmora::rights::RightsIntParameter parameter) const;

    VelmoraPlugin& plugin_;
};

// The plug-in passes this object to viewerFeedback_ at construction, so it must outlive that
// member.
class VelmoraPlugin::ViewerHost final : public velmora::TemporalViewerInstance {
public:
    explicit ViewerHost(VelmoraPlugin& plugin) noexcept : plugin_(plugin) {}

    // This and the next three accessors return references, so the caller works on the live object
    // and its changes take effect there.
    velmora::TemporalProcessingStatus& TemporalStatus() override;
    velmora::InteractiveEditTracker& EditTracker() override;
    velmora::DragReleaseTracker& DragTracker() override;
    velmora::MovingPreviewRefresh& MovingPreview() override;
    bool PublishedAdmissionIsCurrent() const override;
    uint64_t AnalysisCacheGeneration() const override;
    velmora::SteadyTimePoint RendererActivityTime() const override;

    OfxImageEffectHandle EffectHandle() const override;
    void SynchronizeMaskUi() override;
    void RedrawOverlays() override;
    bool RightsApprovalOverlayRequired() override;
    int CurrentRightsHashWakeupState() override;
    bool ExchangePresetUiUpdating(bool updating) override;

    double FaceControlValueAt(uint64_t index, double time) override;
    // In OFX a count of zero means the control has no keyframes.
    int FaceControlKeyCount(uint64_t index) override;
    // Has no time argument, unlike FaceControlValueAt, so the caller cannot choose the frame that
    // is written.
    void SetFaceControlValue(uint64_t index, double value) override;

    // Reading and writing are separate calls, so an increment built from them is not atomic; a
    // caller that counts up must also handle the largest int32_t, as signed overflow is undefined.
    int32_t ViewerRefreshEpoch() override;
    void SetViewerRefreshEpoch(int32_t value) override;

private:
    // Returns a reference and so cannot report a missing control by null; the index must be valid.
    OFX::DoubleParam& FaceControl(uint64_t index) const;

    VelmoraPlugin& plugin_;
};
