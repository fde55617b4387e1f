// Readers that take a group of controls in one call, the synchronisers of the two read-only status
// texts of the operational page, and the visibility of the controls that depend on others. The
// synchronisers never throw and never log: a status text or a control's visibility is their only
// output, and a status text is written only when it changed.

#include <atomic>
#include <span>

#include "diagnostics/DiagnosticLog.h"

#include "motion/KeyframePlacement.h"
#include "plugin/StatusTextsInternal.h"
#include "plugin/VelmoraPluginInternal.h"

velmora::FaceRegionMaskSettings VelmoraPlugin::ReadMaskSettings(double time) const {
    velmora::FaceRegionMaskSettings settings;
    settings.mode = params_.maskMode->getValue();
    settings.expand = params_.maskExpand->getValueAtTime(time);
    settings.feather = params_.maskFeather->getValueAtTime(time);
    settings.eyeLeft = maskRegions_[0]->getValue();
    settings.eyeRight = maskRegions_[1]->getValue();
    settings.brows = maskRegions_[2]->getValue();
    settings.nose = maskRegions_[3]->getValue();
    settings.mouth = maskRegions_[4]->getValue();
    settings.cheeks = maskRegions_[5]->getValue();
    settings.jaw = maskRegions_[6]->getValue();
    settings.forehead = maskRegions_[7]->getValue();
    settings.output = params_.maskOutput->getValue();
    return settings;
}

std::vector<int64_t> VelmoraPlugin::ReadManualKeyframes() const {
    const unsigned int count = params_.keyframeManual->getNumKeys();
    std::vector<double> times;
    times.reserve(count);
    for (unsigned int i = 0; i < count; ++i) {
        times.push_back(params_.keyframeManual->getKeyTime(static_cast<int>(i)));
    }
    return velmora::KeyframeFramesFromKeyTimes(std::span<const double>(times));
}

std::optional<std::vector<int64_t>> VelmoraPlugin::ReadManualKeyframesIfOffered() const {
    try {
        return ReadManualKeyframes();
    } catch (const OFX::Exception::Suite& error) {
        if (error.status() != kOfxStatErrMissingHostFeature) throw;
    }
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true)) {
        velmora::WriteDiagnosticLogLine(
            "host offers no keyframe queries status=kOfxStatErrMissingHostFeature param=keyframe_manual");
    }
    return std::nullopt;
}

void VelmoraPlugin::SynchronizeMaskUi() {
    try {
        params_.generatedDetailModelPack->setIsSecret(true);
        generatedDetailPackStatus_->setIsSecret(params_.generatedFeatureDetail->getValue() == 0);

        const int maskMode = params_.maskMode->getValue();
        params_.maskExpand->setIsSecret(maskMode == 0);
        params_.maskFeather->setIsSecret(maskMode == 0);
        maskOverlay_->setIsSecret(maskMode == 0);
        params_.maskOutput->setIsSecret(maskMode == 0);
        for (OFX::ChoiceParam* region : maskRegions_) {
            region->setIsSecret(maskMode != 2);
        }

        params_.motionBlurShutterAngle->setIsSecret(params_.motionBlur->getValue() == 0);

        const int placement = params_.keyframePlacement->getValue();
        params_.keyframeInterval->setIsSecret(placement != 0);
        params_.keyframeOffset->setIsSecret(placement != 0);
        params_.keyframeManual->setIsSecret(placement != 1);
        keyframeStatus_->setIsSecret(placement != 1);
    } catch (...) {
        // parameters handled so far keep their new visibility
    }
}

void VelmoraPlugin::WriteStatusText(OFX::StringParam* param, const std::string& text) {
    if (param->getValue() == text) return;
    const bool saved = presetUiUpdating_;
    presetUiUpdating_ = true;
    try {
        param->setValue(text);
    } catch (...) {
        presetUiUpdating_ = saved;
        throw;
    }
    presetUiUpdating_ = saved;
}

void VelmoraPlugin::SynchronizeKeyframeStatusUi() {
    try {
        WriteStatusText(keyframeStatus_, velmora::ManualKeyframeStatusText(ReadManualKeyframes()));
    } catch (...) {
        // the status keeps the text it had
    }
}

void VelmoraPlugin::SynchronizeGeneratedDetailPackUi() {
    try {
        const int detail = params_.generatedFeatureDetail->getValue();
        const std::string pack = params_.generatedDetailModelPack->getValue();
        const int reprojection = params_.uhdDetailReprojection->getValue();
        WriteStatusText(generatedDetailPackStatus_, velmora::GeneratedDetailPackStatusText(detail, reprojection, pack));
    } catch (...) {
        // the status keeps the text it had
    }
}
