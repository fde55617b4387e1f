/*
 * Builds status sentences from parameter values and keeps nothing between calls. The keyframe text
 * prints a sorted frame list and then scans neighbouring frames for gaps, while the detail pack
 * text goes through early returns so that the file read comes last.
 */
#include "plugin/StatusTextsInternal.h"

#include "inference/GeneratedFeaturePack.h"

namespace velmora {

namespace {

constexpr int64_t kFullReachFrames = 24;
constexpr int64_t kFadeOutFrames = 48;
// Twice kRangeMarginFrames, which is itself one more than kFadeOutFrames, so the three must change
// together. Keyframes 0 and 98 leave just frame 49 unreached, 49 away from both; with 0 and 97
// every frame between lies within 48 of one.
constexpr int64_t kUncoveredGapFrames = 98;
constexpr int64_t kRangeMarginFrames = 49;
constexpr size_t kListLimit = 10;
constexpr size_t kListedBeforeEllipsis = 8;

}  // namespace

std::string ManualKeyframeStatusText(const std::vector<int64_t>& frames) {
    const size_t n = frames.size();
    if (n == 0) {
        return "No manual keyframes. Add keyframes on Manual Keyframes at the frames to use.";
    }
    std::string text = std::to_string(n) + (n == 1 ? " keyframe: " : " keyframes: ") + std::to_string(frames[0]);
    for (size_t i = 1; i < n; ++i) {
        // Eleven keyframes print eight, the ellipsis and the last, so the ellipsis stands for at
        // least two frames; nine or ten print in full.
        if (i == kListedBeforeEllipsis && n > kListLimit) {
            text += ", ... " + std::to_string(frames[n - 1]);
            break;
        }
        text += ", " + std::to_string(frames[i]);
    }
    bool unreached = false;
    int64_t unreachedStart = 0;
    int64_t unreachedEnd = 0;
    if (n == 1) {
        text += ".";
    } else {
        int64_t longest = 0;
        for (size_t i = 1; i < n; ++i) {
            const int64_t gap = frames[i] - frames[i - 1];
            if (gap > longest) longest = gap;
            // Later stretches are not recorded, though the longest gap still covers the whole
            // list. Keyframes 10 and 210 give the stretch 59-161.
            if (!unreached && gap >= kUncoveredGapFrames) {
                unreached = true;
                unreachedStart = frames[i - 1] + kRangeMarginFrames;
                unreachedEnd = frames[i] - kRangeMarginFrames;
            }
        }
        text += ". Longest gap " + std::to_string(longest) + " frames.";
    }
    text += " Each keyframe reaches " + std::to_string(kFullReachFrames) + " frames fully and fades out by " +
            std::to_string(kFadeOutFrames) + ".";
    if (unreached) {
        text += " Frames " + std::to_string(unreachedStart) + "-" + std::to_string(unreachedEnd) + " are more than " +
                std::to_string(kFadeOutFrames) + " frames from any keyframe and keep their own generation.";
    }
    return text;
}

std::string GeneratedDetailPackStatusText(int generatedFeatureDetail, int uhdDetailReprojection,
                                          const std::string& configuredPack) {
    if (generatedFeatureDetail <= 0) return "Off";
    if (uhdDetailReprojection == 0) return "Inactive: set UHD Detail Reprojection to Auto or Always.";
    // The path is taken byte for byte as the user typed it (a native path of the same bytes): naming
    // that file is what the setting is for.
    // The installed and user pack folders still take precedence over it.
    inference::GeneratedFeaturePack pack;
    // Nothing is cached, so each call that gets here reads again; on failure the status message
    // becomes part of the displayed text.
    const Status status = inference::ReadAvailableGeneratedFeaturePack(std::filesystem::path(configuredPack), 1, pack);
    if (status.ok()) return "Real-ESRGAN ready for active UHD renders.";
    return "Unavailable; using normal UHD. " + status.message;
}

}  // namespace velmora
