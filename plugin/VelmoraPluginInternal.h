#pragma once

// The OFX effect instance: one object per effect instance the host creates. It derives publicly from
// the support layer's ImageEffect and privately from the production renderer, which is constructed
// in place as part of the instance: the renderer's settings mutex, published rights admission,
// rights epoch and interactive edit objects are the instance's.
//
// The class is implemented across several files, one per concern; each section below names its
// file. Sections keep their members together so that a concern can grow without touching the
// others. Everything runs on the host's UI thread unless a member says otherwise.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "image/FaceRegionMask.h"
#include "platform/ofx/OfxSupport.h"
#include "plugin/DeferredMainQueueWorkInternal.h"
#include "plugin/EditBlocksInternal.h"
#include "plugin/TemporalProcessingOverlayInternal.h"
#include "presets/VelmoraPreset.h"
#include "render/ProductionRenderer.h"
#include "render/RenderWorkerPool.h"
#include "rights/InstanceRights.h"
#include "rights/RightsHash.h"

// Besides the support layer's effect and the renderer, the instance is what deferred main-queue
// work calls (DeferredRightsWorkInstance) and what the viewer overlay draws for
// (TemporalOverlaySource).
class VelmoraPlugin : public OFX::ImageEffect,
                      private velmora::native::ProductionRenderer,
                      public DeferredRightsWorkInstance,
                      public velmora::TemporalOverlaySource {
public:
    static constexpr std::size_t kFaceControlCount = 25;
    static constexpr std::size_t kMaskRegionCount = 8;
    static constexpr uint64_t kFallbackDecodedResultBytes = 134217728;  // 128 MiB

    // ==== Construction and teardown (VelmoraPlugin.cpp) =========================================
    explicit VelmoraPlugin(OfxImageEffectHandle handle);
    ~VelmoraPlugin() override;

    OfxImageEffectHandle EffectHandle() const noexcept { return effectHandle_; }
    // 64 lower-case hexadecimal digits, different for every instance of the process.
    const std::string& FlowId() const noexcept { return flowId_; }
    const velmora::native::ProductionRenderer& Renderer() const noexcept { return *this; }
    // The decoded-result cache budget chosen at construction, in bytes.
    uint64_t DecodedResultBudgetBytes() const;

    // ==== Editor state and viewer feedback (VelmoraPluginViewer.cpp) =============================
    // The host shows this instance's controls (between beginEdit and endEdit).
    bool EditorOpen() const noexcept { return viewerFeedback_.EditorOpen(); }
    // A change queued a viewer poll: the poll counts idle polls from zero again.
    void ResetViewerIdlePolls() noexcept { viewerFeedback_.ResetIdlePolls(); }
    void beginEdit() override;
    void endEdit() override;
    // The main-queue viewer poll: the delay before the next poll in milliseconds, 0 to stop.
    uint32_t pollTemporalViewerFeedback() override;
    // The overlay's two questions (UI thread, never throw).
    bool rightsApprovalOverlayBounds(double time, std::array<double, 4>& bounds) override;
    velmora::TemporalProcessingSnapshot temporalProcessingSnapshot(std::optional<double> time) const override;

    // ==== Render path (VelmoraPluginRender.cpp) =================================================
    void render(const OFX::RenderArguments& args) override;
    // Every control a render reads, sampled at the time (animated ones) or as current values,
    // under the settings mutex unless this thread is the preset writer (which holds it). Host
    // thread only; parameter errors propagate.
    velmora::native::RenderSettings SampleRenderSettings(double time);

    // ---- Host queries (VelmoraPluginHostQueries.cpp); identity and frames needed run on render
    // threads, the rest on the UI thread.
    bool isIdentity(const OFX::IsIdentityArguments& args, OFX::Clip*& identityClip, double& identityTime) override;
    void getFramesNeeded(const OFX::FramesNeededArguments& args, OFX::FramesNeededSetter& setter) override;
    void getClipPreferences(OFX::ClipPreferencesSetter& setter) override;
    void purgeCaches() override;
    void beginChanged(OFX::InstanceChangeReason reason) override;
    void endChanged(OFX::InstanceChangeReason reason) override;

private:
    // Held for parameter reads of renders and host queries; empty on the preset-writer thread.
    std::unique_lock<std::mutex> LockSettingsForSampling();

public:
    // ==== Parameter changes (VelmoraPluginParams.cpp) ===========================================
    void changedParam(const OFX::InstanceChangedArgs& args, const std::string& paramName) override;

private:
    // After the renderer recorded a relevant user edit as `generation`, the edit reaches the drag
    // release tracker, the viewer poll and the automatic rights prompt. faceIndex is -1 for other
    // than face controls.
    void AnnounceUserEdit(const std::string& paramName, double time, int faceIndex, uint64_t generation);
    // Preset controls (VelmoraPluginPresetCommands.cpp), for user edits only. The name of the
    // selected option's preset, empty for "(No Preset)" or an index beyond the library.
    std::string SelectedPresetName() const;
    // Copies the selected preset's name into "preset_name"; failures leave the dispatch.
    void ApplyPresetSelection();
    // "preset_save", "preset_recall", "preset_delete" or "preset_refresh"; reports every failure.
    void RunPresetCommand(const std::string& paramName, double time);
    void SavePresetCommand(double time);
    void RecallPresetCommand(double time);
    void DeletePresetCommand();

public:
    // ==== Clip changes and pending host initialisation (VelmoraPluginClip.cpp) ==================
    void changedClip(const OFX::InstanceChangedArgs& args, const std::string& clipName) override;
    // Finishes, once, the setup that must wait for the first instance-changed event.
    void ApplyPendingHostInitializationFromInstanceChanged();
    bool PendingHostInitialization() const noexcept { return pendingHostInitialization_.load(); }
    bool DecodedCacheCorrectionPending() const noexcept { return decodedCacheCorrectionPending_; }

    // ==== Preset library (VelmoraPluginPresets.cpp) =============================================
    // Fills the library from the built-in presets and the user store without touching parameters.
    void InitializePresetLibraryData();
    // Logs and shows a preset problem as a host warning; never throws.
    void ReportPresetError(const std::string& message);
    // Rebuilds the options of "preset_selection" from the list, selects the named entry and makes
    // the list the library. False after a reported failure.
    bool ApplyPresetOptions(std::vector<velmora::VelmoraPreset> presets, const std::string& selectedName);
    // Reloads the user presets and applies the built-ins followed by them.
    bool RefreshPresetOptions(const std::string& selectedName);
    const std::vector<velmora::VelmoraPreset>& PresetLibrary() const noexcept { return presetLibrary_; }
    const std::string& PendingPresetError() const noexcept { return pendingPresetError_; }

    // ==== Group readers and status texts (VelmoraPluginStatus.cpp) ==============================
    velmora::FaceRegionMaskSettings ReadMaskSettings(double time) const;
    // The frames of the keys of "keyframe_manual", ascending, without repeats.
    std::vector<int64_t> ReadManualKeyframes() const;
    // The same, or nothing from a host that offers no keyframe queries (it answers them with
    // kOfxStatErrMissingHostFeature); the log names such a host once per process. Other errors
    // propagate.
    std::optional<std::vector<int64_t>> ReadManualKeyframesIfOffered() const;
    // Rewrite their status parameter when the text changed; never throw.
    void SynchronizeKeyframeStatusUi();
    void SynchronizeGeneratedDetailPackUi();
    // Shows or hides the parameters that depend on others (mask, motion blur, keyframe placement,
    // generated detail). Reads current values; stops silently at the first failure.
    void SynchronizeMaskUi();

    // ==== Rights certification (VelmoraPluginRights.cpp) ========================================
    // Opened by each host action for its whole run so that source lookups share one resolution.
    class RightsSourceResolutionScope {
    public:
        explicit RightsSourceResolutionScope(const VelmoraPlugin& plugin) noexcept;
        ~RightsSourceResolutionScope();
        RightsSourceResolutionScope(const RightsSourceResolutionScope&) = delete;
        RightsSourceResolutionScope& operator=(const RightsSourceResolutionScope&) = delete;

    private:
        velmora::rights::RightsSourceResolutionScope scope_;
    };

    void setRightsAutomaticCreationContext(bool editPage);
    // Any thread.
    bool rightsCertificationApproved() const noexcept;
    // The automatic certification prompt is still due for this instance.
    bool AutomaticPromptNeeded() const noexcept;
    void SetAutomaticPromptNeeded(bool needed) noexcept;
    // The instance is writing its own rights parameters (the rights-UI update flag): the change
    // events those writes cause are its own.
    bool RightsUiUpdating() const noexcept;
    // A rights decision is being recorded inside the instance's own host edit block.
    bool RightsEditTransaction() const noexcept;
    std::string CurrentRightsFallbackClaimScope() const;
    std::string CurrentHostSourceLocator() const;
    void SynchronizeRightsCertificationState(bool updateUi);
    void PrepareRightsCertificationForForegroundAction();
    void InvalidateRightsCertification(bool clearDecision, bool newIdentity);
    int PulseRightsAutomaticTriggerIfNeeded();
    void EnsureUniqueRightsInstanceIdentity(bool forceNew);
    bool RightsDismissalMatchesCurrentSource() const;
    void RequestRightsRuntimePrewarm();
    // The source binding certification is checked against.
    std::string RightsClaimScope() const;
    void SetRightsClaimScope(std::string scope);
    // Any thread: 0 no content-hash request outstanding, 1 one outstanding, 2 its result is ready.
    int CurrentRightsHashWakeupState() const noexcept;
    // Any thread: the viewer must show the rights banner.
    bool rightsApprovalOverlayRequired() const noexcept;
    // Confirms the staged rights decision against the parameters the host is about to save.
    void syncPrivateData() override;
    // Step of the parameter change dispatch for every change: the rights pre-step and, for a
    // parameter whose name begins with "rights_", the whole rights dispatch (the caller returns
    // after it for such names). "rights_release_attachment" is handled by the caller.
    void HandleRightsParameterChange(const OFX::InstanceChangedArgs& args, const std::string& paramName);
    // Publishes the current "rights_release_attachment" for readers on any thread.
    void RefreshReleaseAttachmentSnapshot();
    uint64_t RightsEpoch() const noexcept { return rightsEpoch.load(); }
    // The whole rights state, for the instance's own files and tests.
    velmora::rights::InstanceRights& Rights() noexcept { return *rights_; }
    const velmora::rights::InstanceRights& Rights() const noexcept { return *rights_; }

    // ==== Deferred main-queue work (VelmoraPluginRights.cpp) =====================================
    int deliverDeferredRightsAutomaticCreationPulse() override;
    bool beginRightsCertificationDialog(uint64_t sourceGeneration, uint64_t requestNumber,
                                        RightsDialogTrigger trigger) override;
    velmora::rights::ReleaseAttachmentEdit rightsReleaseAttachmentSnapshot(const std::string& claimScope) override;
    OfxStatus completeRightsCertificationDialog(uint64_t sourceGeneration, const std::string& claimScope,
                                                RightsDialogTrigger trigger,
                                                velmora::rights::RightsCertificationDecision decision,
                                                const velmora::rights::ReleaseAttachmentEdit& attachment) override;
    void abandonRightsCertificationDialogRequest(uint64_t requestNumber) override;
    bool armDeferredRightsAutomaticDialog(uint64_t workToken, uint64_t sourceGeneration,
                                          const std::string& claimScope) override;
    int prepareDeferredRightsAutomaticDialog(uint64_t workToken, uint64_t sourceGeneration,
                                             std::string& armedClaimScope) override;
    void deferDeferredRightsAutomaticDialog(uint64_t workToken) override;
    void cancelDeferredRightsAutomaticDialog(uint64_t workToken) override;
    bool armDeferredRightsDialogDecision(uint64_t workToken, uint64_t sourceGeneration, const std::string& claimScope,
                                         velmora::rights::RightsCertificationDecision decision,
                                         RightsDialogTrigger trigger) override;
    int deliverDeferredRightsAutomaticDecision(uint64_t workToken, uint64_t sourceGeneration,
                                               const std::string& claimScope,
                                               velmora::rights::RightsCertificationDecision decision,
                                               RightsDialogTrigger trigger,
                                               const velmora::rights::ReleaseAttachmentEdit& attachment) override;

private:
    // ---- Construction steps (VelmoraPlugin.cpp) -------------------------------------------------
    void FetchParameters();
    // Restores the rights state from the hidden rights parameters (VelmoraPluginRights.cpp).
    void RestoreRightsStateAtConstruction();
    // Writes a status text only when it differs, under the preset-UI update flag
    // (VelmoraPluginStatus.cpp).
    void WriteStatusText(OFX::StringParam* param, const std::string& text);

    // ---- 1-2. Identity ----------------------------------------------------------------------------
    OfxImageEffectHandle effectHandle_ = nullptr;
    std::string flowId_;

    // ---- 3. Clips -------------------------------------------------------------------------------
    OFX::Clip* outputClip_ = nullptr;
    OFX::Clip* sourceClip_ = nullptr;

    // ---- 4. Face controls, in face schema order --------------------------------------------------
    std::array<OFX::DoubleParam*, kFaceControlCount> faceParams_{};

    // ---- 5. Operational settings -------------------------------------------------------------------
    struct OperationalParams {
        OFX::ChoiceParam* inputEncoding = nullptr;
        OFX::ChoiceParam* inferenceBackend = nullptr;
        OFX::ChoiceParam* cudaFailurePolicy = nullptr;
        OFX::ChoiceParam* uhdDetailReprojection = nullptr;
        OFX::ChoiceParam* generatedFeatureDetail = nullptr;
        OFX::ChoiceParam* uhdMouthPixels = nullptr;
        OFX::ChoiceParam* automaticMouthSource = nullptr;
        OFX::ChoiceParam* frameEdgeFill = nullptr;
        OFX::ChoiceParam* uhdEyePixels = nullptr;
        OFX::ChoiceParam* uhdDetailTemporalDenoise = nullptr;
        OFX::ChoiceParam* detailConsistency = nullptr;
        OFX::ChoiceParam* maskMode = nullptr;
        OFX::ChoiceParam* maskOutput = nullptr;
        OFX::ChoiceParam* motionBlur = nullptr;
        OFX::ChoiceParam* keyframePlacement = nullptr;
        OFX::ChoiceParam* keyframeRegion = nullptr;
        OFX::ChoiceParam* noFaceBehavior = nullptr;
        OFX::ChoiceParam* temporalConsistency = nullptr;
        OFX::ChoiceParam* faceSelection = nullptr;
        OFX::ChoiceParam* previewPolicy = nullptr;
        OFX::ChoiceParam* manualPreviewTier = nullptr;
        OFX::IntParam* gpuDevice = nullptr;
        OFX::IntParam* keyframeInterval = nullptr;
        OFX::IntParam* keyframeOffset = nullptr;
        OFX::IntParam* decodedPixelCacheMb = nullptr;
        OFX::DoubleParam* plateGrainMix = nullptr;
        OFX::DoubleParam* automaticPlacementSoftness = nullptr;
        OFX::DoubleParam* mouthMotionSmoothing = nullptr;
        OFX::DoubleParam* eyeMotionSmoothing = nullptr;
        OFX::DoubleParam* maskExpand = nullptr;
        OFX::DoubleParam* maskFeather = nullptr;
        OFX::DoubleParam* motionBlurShutterAngle = nullptr;
        OFX::DoubleParam* keyframeStabilizer = nullptr;
        OFX::DoubleParam* keyframeManual = nullptr;
        OFX::DoubleParam* keyframeRegionExpand = nullptr;
        OFX::DoubleParam* keyframeRegionSoftness = nullptr;
        OFX::DoubleParam* uhdDetailReprojectionBlend = nullptr;
        OFX::DoubleParam* mix = nullptr;
        OFX::DoubleParam* faceDetectionCropLeft = nullptr;
        OFX::DoubleParam* faceDetectionCropRight = nullptr;
        OFX::DoubleParam* faceDetectionCropTop = nullptr;
        OFX::DoubleParam* faceDetectionCropBottom = nullptr;
        OFX::BooleanParam* keyframeSmallFaces = nullptr;
        OFX::BooleanParam* temporalStabilize = nullptr;
        OFX::BooleanParam* showFaceDetectableRegion = nullptr;
        OFX::StringParam* generatedDetailModelPack = nullptr;
    };
    OperationalParams params_;

    // ---- 6. Mask regions: the eight region choices, then the overlay switch ----------------------
    std::array<OFX::ChoiceParam*, kMaskRegionCount> maskRegions_{};
    OFX::BooleanParam* maskOverlay_ = nullptr;

    // ---- 7. Status and command parameters --------------------------------------------------------
    OFX::StringParam* generatedDetailPackStatus_ = nullptr;
    OFX::StringParam* keyframeStatus_ = nullptr;
    OFX::PushButtonParam* resetAdaptiveProfile_ = nullptr;
    OFX::ChoiceParam* presetSelection_ = nullptr;
    OFX::StringParam* presetName_ = nullptr;
    OFX::IntParam* viewerRefreshEpoch_ = nullptr;

    // ---- 8. Rights parameters --------------------------------------------------------------------
    struct RightsParams {
        OFX::PushButtonParam* openNotice = nullptr;
        OFX::PushButtonParam* yes = nullptr;
        OFX::PushButtonParam* no = nullptr;
        OFX::BooleanParam* checkbox = nullptr;
        OFX::StringParam* status = nullptr;
        OFX::StringParam* receipt = nullptr;
        OFX::StringParam* releaseAttachment = nullptr;
        OFX::StringParam* sourceIdentity = nullptr;
        OFX::StringParam* sourceLocator = nullptr;
        OFX::StringParam* instanceIdentity = nullptr;
        OFX::StringParam* dismissalBinding = nullptr;
        OFX::IntParam* decision = nullptr;
        OFX::IntParam* epoch = nullptr;
        OFX::IntParam* autoTrigger = nullptr;
        OFX::IntParam* autoDecisionTrigger = nullptr;
    };
    RightsParams rightsParams_;

    // ---- 9. Rights certification state (VelmoraPluginRights.cpp, VelmoraRightsHost.cpp) ---------
    // The rights state reaches the parameters and the host through rightsHost_. It is made at the
    // construction step that creates the rights hash client and released (hash client, identity
    // claim) right after unregistration; it owns the rights-UI update and edit transaction flags
    // and the automatic-prompt-needed flag.
    class RightsHost;
    std::unique_ptr<RightsHost> rightsHost_;
    std::unique_ptr<velmora::rights::InstanceRights> rights_;

    // ---- 10. Preset library (VelmoraPluginPresets.cpp) --------------------------------------------
    std::vector<velmora::VelmoraPreset> presetLibrary_;
    std::string pendingPresetError_;
    bool pendingPresetErrorFromSharedCache_ = false;

    // ---- 11. Decoded-cache repair and pending host initialisation (VelmoraPluginClip.cpp) ---------
    bool decodedCacheCorrectionPending_ = false;
    std::atomic<bool> pendingHostInitialization_{true};
    struct SourceClipState {
        bool valid = false;
        bool connected = false;
        double first = 0.0;
        double last = 0.0;
    };
    SourceClipState sourceClipState_;

    // ---- 12. Render workers (VelmoraPluginRender.cpp) ---------------------------------------------
    std::unique_ptr<velmora::native::RenderWorkerPool> workerPool_ =
        std::make_unique<velmora::native::RenderWorkerPool>();

    // ---- 13. Preset writer: the thread of a preset write in progress (read by render threads) -----
    std::atomic<std::thread::id> presetWriterThread_{};

    // ---- 14. Own-write and edit flags ------------------------------------------------------------
    bool presetUiUpdating_ = false;
    // The rights-UI update flag is the rights state's own (InstanceRights::ParameterWrite sets it);
    // read it through RightsUiUpdating().

    // ---- 15. Editor-open flag, idle polls and the viewer feedback (VelmoraPluginViewer.cpp) -------
    class ViewerHost;
    std::unique_ptr<ViewerHost> viewerHost_;
    velmora::TemporalViewerFeedback viewerFeedback_;

    // ---- 17. Identity decisions --------------------------------------------------------------------
    std::atomic<int32_t> lastIdentityDecision_{-1};
};

// Process-wide runtime hooks of the load and unload actions.
void InitializeVelmoraRuntime();
void ShutdownVelmoraRuntime();
