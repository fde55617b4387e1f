// velmora-reference --models DIR --graph FILE --source FRAME --render FRAME [--set NAME=VALUE]...
//                   [--reference FILE] [--error-map FILE]
//
// The frame the geometric models' edit would make at the frame's own resolution, and E, the error of
// a render against it (per pixel the largest channel's difference in 8-bit levels, inside the paste
// mask of the face's crop), per window of the face. The face's crop and landmarks and the keypoints
// of the edited decode come from the same models run on the source frame, with the face controls
// the render used (--set, as velmora-host takes them). The error map is E times four as grey.

#include <charconv>
#include <iomanip>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "host/FrameFilesInternal.h"
#include "host/reference/WarpReferenceInternal.h"
#include "inference/LivePortraitRuntime.h"
#include "presets/FaceControlValues.h"
#include "presets/ParameterSchema.h"

namespace {

using velmora::Status;
using velmora::host::FloatFrame;
namespace reference = velmora::host::reference;

int Fail(const std::string& message) {
    std::cerr << "velmora-reference: " << message << "\n";
    return 1;
}

int Usage() {
    std::cerr << "usage: velmora-reference --models DIR --graph FILE --source FRAME --render FRAME\n"
                 "                         [--set NAME=VALUE]... [--reference FILE] [--error-map FILE]\n";
    return 2;
}

cv::Mat RgbRows(const FloatFrame& frame) {
    return reference::RgbRowsOfBottomUp(frame.rgba.data(), frame.width, frame.height, 4);
}

// grey: one channel scaled by `gain`, else RGB.
Status Write(const std::string& path, const cv::Mat& image, double gain) {
    FloatFrame frame;
    frame.width = image.cols;
    frame.height = image.rows;
    frame.rgba.assign(static_cast<size_t>(frame.width) * frame.height * 4, 1.0f);
    frame.fileDepth = 8;
    frame.fileChannels = 3;
    for (int y = 0; y < frame.height; ++y) {
        float* out = frame.Row(frame.height - 1 - y);
        for (int x = 0; x < frame.width; ++x) {
            for (int c = 0; c < 3; ++c) {
                out[4 * x + c] = image.channels() == 1
                                     ? static_cast<float>(std::min(1.0, gain * image.ptr<float>(y)[x] / 255.0))
                                     : image.ptr<float>(y)[3 * x + c];
            }
        }
    }
    return velmora::host::WriteImageFile(path, frame);
}

bool SetControl(const std::string& assignment, velmora::inference::VelmoraParameters& controls) {
    const size_t equals = assignment.find('=');
    if (equals == std::string::npos) return false;
    const std::string name = assignment.substr(0, equals);
    const std::string text = assignment.substr(equals + 1);
    double value = 0.0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) return false;
    const auto& schema = velmora::FaceParameterSchema();
    for (size_t i = 0; i < schema.size(); ++i) {
        if (name == schema[i].id) {
            controls.*velmora::inference::kFaceControlMembers[i] = value;
            return true;
        }
    }
    // The other settings (the UHD modes, say) change the render, not the edit the models make.
    for (const velmora::OperationalParameterSpec& spec : velmora::OperationalParameterSchema()) {
        if (name == spec.id) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> paths;
    velmora::inference::VelmoraParameters controls;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) return Usage();
        const std::string value = argv[++i];
        if (option == "--set") {
            if (!SetControl(value, controls)) return Fail("--set takes NAME=VALUE of a parameter, not " + value);
        } else if (option == "--models" || option == "--graph" || option == "--source" || option == "--render" ||
                   option == "--reference" || option == "--error-map") {
            paths[option] = value;
        } else {
            return Usage();
        }
    }
    for (const char* required : {"--models", "--graph", "--source", "--render"}) {
        if (!paths.contains(required)) return Usage();
    }

    FloatFrame sourceFile, renderFile;
    if (Status s = velmora::host::ReadImageFile(paths["--source"], sourceFile); !s.ok()) return Fail(s.message);
    if (Status s = velmora::host::ReadImageFile(paths["--render"], renderFile); !s.ok()) return Fail(s.message);
    if (sourceFile.width != renderFile.width || sourceFile.height != renderFile.height) {
        return Fail("the render and the source differ in size");
    }
    const cv::Mat source = RgbRows(sourceFile);
    const cv::Mat render = RgbRows(renderFile);

    velmora::CropTransform crop;
    std::vector<velmora::Point2d> landmarks;
    if (Status s = reference::LocateFace(paths["--models"], source, crop, landmarks); !s.ok()) return Fail(s.message);
    velmora::inference::LivePortraitRuntime runtime;
    if (Status s = runtime.Load(paths["--models"]); !s.ok()) return Fail(s.message);
    reference::WarpKeypoints keypoints;
    if (Status s = reference::DecodeKeypoints(runtime, source, crop, controls, keypoints); !s.ok()) {
        return Fail(s.message);
    }
    reference::WarpReference warp;
    if (Status s = warp.Load(paths["--graph"]); !s.ok()) return Fail(s.message);
    cv::Mat frame, mask;
    if (Status s = warp.Render(source, crop, keypoints, frame, mask); !s.ok()) return Fail(s.message);
    std::vector<velmora::Point2d> drawn;
    if (Status s = warp.DrawnPoints(crop, keypoints, reference::WindowPoints(landmarks), drawn); !s.ok()) {
        return Fail(s.message);
    }
    reference::ReferenceError error;
    if (Status s = reference::MeasureAgainstReference(render, frame, mask, drawn, error); !s.ok()) {
        return Fail(s.message);
    }
    if (paths.contains("--reference")) {
        if (Status s = Write(paths["--reference"], frame, 1.0); !s.ok()) return Fail(s.message);
    }
    if (paths.contains("--error-map")) {
        if (Status s = Write(paths["--error-map"], error.map, 4.0); !s.ok()) return Fail(s.message);
    }

    std::cout << std::fixed << std::setprecision(2) << "window mean_e largest_e pixels\n";
    for (int w = 0; w < reference::kErrorWindowCount; ++w) {
        const reference::WindowError& e = error.windows[static_cast<size_t>(w)];
        std::cout << reference::ErrorWindowName(static_cast<reference::ErrorWindow>(w)) << ' ' << e.mean << ' '
                  << e.largest << ' ' << e.pixels << '\n';
    }
    std::cout << "face " << error.face.mean << ' ' << error.face.largest << ' ' << error.face.pixels << '\n';
    return 0;
}
