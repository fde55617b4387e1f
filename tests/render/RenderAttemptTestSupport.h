#pragma once

// A certified renderer on the synthetic runtime, driven through the render exchange the way the host
// render action drives it: a worker thread runs Execute while the test thread serves its requests
// with host images and the sampled settings (the schema's defaults with the test's overrides), and
// collects the notices. The diagnostic log of the process is read back line by line.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../runtime/RuntimeRegistryTestSupport.h"
#include "diagnostics/DiagnosticLog.h"
#include "install/PlatformDirectories.h"
#include "presets/ParameterSchema.h"
#include "render/ProductionRenderer.h"
#include "render/stages/AttemptStateInternal.h"
#include "rights/RightsAdmission.h"
#include "tests/common/Eventually.h"
#include "tests/common/ProcessScratchHome.h"

namespace velmora::native::testing {

// An interleaved float host image; row 0 of pixels is the bottom row (host order).
struct HostFrame {
    int width = 0;
    int height = 0;
    int components = 4;
    std::vector<float> pixels;

    HostFrame(int w, int h, int c, float grey) : width(w), height(h), components(c) {
        pixels.assign(static_cast<size_t>(w) * h * c, grey);
        if (c == 4) {
            for (size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 1.0f;
        }
    }
    // The pixel at column x of top-down row y.
    float* At(int x, int yTopDown) {
        const int hostRow = height - 1 - yTopDown;
        return pixels.data() + (static_cast<size_t>(hostRow) * width + x) * components;
    }
    // Fills a square of side `side` with its top-left corner at (x, y) in top-down rows.
    void Square(int x, int y, int side, float value) {
        for (int row = y; row < y + side; ++row) {
            for (int column = x; column < x + side; ++column) {
                float* p = At(column, row);
                for (int c = 0; c < 3; ++c) p[c] = value;
            }
        }
    }
};

// The lines the process's diagnostic log received since the reader was made.
// Set before any test (and so before the first log line) runs: the log is read back by the tests.
inline const bool kRenderScratchHome = (test_support::ProcessScratchHome(), true);

// The lines that start with `prefix`, in their order.
inline std::vector<std::string> LinesStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
}

// The whole number a log line gives for `name=`, or -1 when the line has none.
inline long LogFieldNumber(const std::string& line, const std::string& name) {
    const size_t at = line.find(" " + name + "=");
    return at == std::string::npos ? -1 : std::stol(line.substr(at + name.size() + 2));
}

class LogLines {
public:
    LogLines() { offset_ = Size(); }
    std::vector<std::string> Lines() const {
        GlobalDiagnosticLog().Shutdown();
        std::ifstream in(UserLogFile(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const std::string all = text.str();
        std::vector<std::string> lines;
        std::istringstream rest(all.size() > offset_ ? all.substr(offset_) : std::string());
        for (std::string line; std::getline(rest, line);) lines.push_back(line);
        return lines;
    }
    std::vector<std::string> StartingWith(const std::string& prefix) const {
        return LinesStartingWith(Lines(), prefix);
    }

private:
    static size_t Size() {
        GlobalDiagnosticLog().Shutdown();
        std::error_code error;
        const auto size = std::filesystem::file_size(UserLogFile(), error);
        return error ? 0 : static_cast<size_t>(size);
    }
    size_t offset_ = 0;
};

// The settings the host would sample: every schema default, then the overrides.
inline RenderSettings DefaultSettings(const std::map<std::string, double>& overrides) {
    RenderSettings settings;
    for (const FaceParameterSpec& spec : FaceParameterSchema()) settings.values[spec.id] = spec.defaultValue;
    for (const OperationalParameterSpec& spec : OperationalParameterSchema()) {
        settings.values[spec.id] = spec.defaultValue;
    }
    for (const auto& [name, value] : overrides) settings.values[name] = value;
    return settings;
}

class TestRenderer : public ProductionRenderer {
public:
    using ProductionRenderer::adaptivePreviewMutex;
    using ProductionRenderer::analysisCache;
    using ProductionRenderer::decodedResults;
    using ProductionRenderer::edgeFillReferences;
    using ProductionRenderer::editTracker;
    using ProductionRenderer::lastVisible;
    using ProductionRenderer::maskPreviews;
    using ProductionRenderer::primaryFrames;
    using ProductionRenderer::rightsAdmission;
    using ProductionRenderer::rightsEpoch;
    using ProductionRenderer::runtimeLoadingUi;
    using ProductionRenderer::shotSignatures;
    using ProductionRenderer::temporalCache;
    using ProductionRenderer::tierProfileIdentity;
    using ProductionRenderer::uhdDetailReprojection;
    using ProductionRenderer::visibleProfileIdentity;
    using ProductionRenderer::visibleProfiles;
    // Held by a test to stop an attempt at the state checks that follow a presentation.
    using ProductionRenderer::stateMutex;

    // Publishes an approved admission of the current source generation.
    void Certify() {
        auto snapshot = std::make_shared<rights::RightsAdmissionSnapshot>();
        snapshot->approved = true;
        snapshot->source_generation = rightsEpoch.load();
        rights::ExchangeRightsAdmission(rightsAdmission, snapshot);
    }
};

struct ServedRender {
    Status status;
    int32_t observed = -1;
    std::vector<RenderNotice> notices;
    std::vector<RenderDataRequest> requests;  // every request the worker made, in order
};

// What the host thread does besides answering: `before` runs ahead of each answer (it may change
// the world, cancel the exchange, fill the response's error to refuse the request, or fill its
// settings to serve other values than the defaults with the overrides).
using RequestHook = std::function<void(RenderRequestKind, RenderExchange&, RenderDataResponse&)>;
// The source image the host lends for a time; null lends the render's own source frame.
using FrameAtTime = std::function<HostFrame*(double time)>;

// Answers one request for its own time ahead of the defaults: it may fill the response's image or
// settings (a clip whose frames or animated controls differ by time); what it leaves empty gets the
// default answer. Settings it fills still receive the renderer's edit snapshot.
using TimedAnswer = std::function<void(const RenderDataRequest&, RenderDataResponse&)>;

// A host frame lent to the worker under `handle`.
inline std::unique_ptr<RenderImage> LendHostFrame(HostFrame& frame, uint64_t handle, bool isOutput) {
    auto image = std::make_unique<RenderImage>();
    image->pixels = frame.pixels.data();
    image->rowBytes = static_cast<int64_t>(frame.width) * frame.components * 4;
    image->bounds = PixelBounds{0, 0, frame.width, frame.height};
    image->regionOfDefinition = image->bounds;
    image->components = frame.components;
    image->hostHandle = handle;
    image->isOutput = isOutput;
    return image;
}

// Runs Execute on a worker thread while this thread answers it.
inline ServedRender Serve(ProductionRenderer& renderer, const ProductionRenderArguments& arguments, HostFrame& source,
                          HostFrame& output, const std::map<std::string, double>& overrides,
                          const RequestHook& before = {}, const FrameAtTime& frameAt = {},
                          const TimedAnswer& timed = {}) {
    RenderExchange exchange;
    std::thread worker([&] { renderer.Execute(exchange, arguments); });
    ServedRender served;
    const auto lend = LendHostFrame;
    while (!exchange.Finished()) {
        for (RenderNotice& notice : exchange.TakeNotices()) served.notices.push_back(std::move(notice));
        exchange.TakeReleasedImages();
        std::optional<RenderDataRequest> request = exchange.WaitRequest(std::chrono::milliseconds(8));
        if (!request) continue;
        served.requests.push_back(*request);
        RenderDataResponse response;
        if (before) before(request->kind, exchange, response);
        if (timed && response.error.empty()) timed(*request, response);
        if (!response.error.empty()) {
            // refused as the hook asked
        } else if (request->kind == RenderRequestKind::Settings) {
            // A hook may answer with settings of its own (a text setting, say); else the defaults.
            if (!response.settings) response.settings = DefaultSettings(overrides);
            response.settings->editSnapshot = renderer.EditSnapshot();
        } else if (request->kind == RenderRequestKind::SourceImage) {
            HostFrame* other = frameAt ? frameAt(request->time) : nullptr;
            if (!response.image) response.image = lend(other != nullptr ? *other : source, request->sequence, false);
        } else {
            response.image = lend(output, request->sequence, true);
        }
        exchange.Reply(*request, std::move(response));
    }
    worker.join();
    for (RenderNotice& notice : exchange.TakeNotices()) served.notices.push_back(std::move(notice));
    served.status = exchange.Result();
    served.observed = exchange.ObservedApproval();
    return served;
}

// The synthetic runtime installed and admission open for every test.
class RenderAttemptTest : public runtime::testing::RuntimeRegistryTest {
protected:
    runtime::testing::InstalledSyntheticRuntime installed_;
};

// A 640 x 640 grey frame with a white 96-pixel square centred on (324, 324), which the synthetic
// detector takes for one face.
inline HostFrame FaceFrame() {
    HostFrame frame(640, 640, 4, 0.25f);
    frame.Square(324 - 48, 324 - 48, 96, 1.0f);
    return frame;
}

// A renderer ready to edit: processing caches of `cacheBytes` and an approved rights admission.
class ReadyRenderer : public TestRenderer {
public:
    explicit ReadyRenderer(uint64_t cacheBytes = uint64_t{64} << 20) {
        InitializeProcessingCaches(cacheBytes);
        Certify();
    }
};

// Where most render tests start: a ready renderer, the face frame as the source and a grey
// 640 x 640 output. Taken apart as `auto& [renderer, source, output] = face;`.
struct FaceRender {
    ReadyRenderer renderer;
    HostFrame source = FaceFrame();
    HostFrame output{640, 640, 4, 9.0f};
};

inline ProductionRenderArguments FinalRender() {
    ProductionRenderArguments arguments;
    arguments.time = 0.0;
    arguments.renderWindow = RenderRect{0, 0, 640, 640};
    arguments.sourceFirstFrame = 0.0;
    arguments.sourceLastFrame = 10.0;
    arguments.sequential = true;
    return arguments;
}

// ---- Holding an attempt at a point, and reading what it left -----------------------------------

// The index of the first line at or after `from` that starts with `prefix` and holds every part, or -1.
inline long Find(const std::vector<std::string>& lines, size_t from, const std::string& prefix,
                 const std::vector<std::string>& parts = {}) {
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].rfind(prefix, 0) != 0) continue;
        bool all = true;
        for (const std::string& part : parts) all = all && lines[i].find(part) != std::string::npos;
        if (all) return static_cast<long>(i);
    }
    return -1;
}

inline bool Contains(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

// Whether some line starts with `prefix` and holds `part`.
inline bool AnyLine(const std::vector<std::string>& lines, const std::string& prefix, const std::string& part = {}) {
    for (const std::string& line : lines) {
        if (line.rfind(prefix, 0) == 0 && Contains(line, part)) return true;
    }
    return false;
}

// The lines that hold `part`, in their order.
inline std::vector<std::string> LinesWith(const std::vector<std::string>& lines, const std::string& part) {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
        if (Contains(line, part)) found.push_back(line);
    }
    return found;
}

// Success when each prefix starts a line after the line of the one before it; else names the first
// prefix missing from its place.
inline ::testing::AssertionResult LinesInOrder(const std::vector<std::string>& lines,
                                               const std::vector<std::string>& prefixes) {
    long at = 0;
    for (const std::string& prefix : prefixes) {
        at = Find(lines, static_cast<size_t>(at), prefix);
        if (at < 0) return ::testing::AssertionFailure() << "no line \"" << prefix << "\" in its place";
    }
    return ::testing::AssertionSuccess();
}

// Waits until more than `owners` owners share the object: the sign that a render's worker took it
// out of its cache and so is past that lookup. Count `owners` before the render can start, since the
// worker may reach its lookup before this wait begins. False after ten seconds, so that a render
// that never gets there fails its test instead of hanging it.
template <class T>
bool AwaitAnotherHolder(const std::shared_ptr<T>& probe, long owners) {
    return test_support::Eventually([&] { return probe.use_count() > owners; }, std::chrono::seconds(10));
}

// The last visible result the renderer keeps for the whole of `source` at `time`, or none.
inline std::optional<ProductionRenderer::LastVisible::Slot> LastVisibleSlotOf(TestRenderer& renderer, HostFrame& source,
                                                                              double time) {
    const std::unique_ptr<RenderImage> image = LendHostFrame(source, 0, false);
    std::string identity;
    if (!ImageContentIdentity(*image, source.components, {}, identity).ok()) return std::nullopt;
    return renderer.lastVisible->Lookup(renderer.analysisCache->Epoch(), identity, time,
                                        RenderRect{0, 0, source.width, source.height});
}

// The settings generation of that result, or none.
inline std::optional<uint64_t> LastVisibleGeneration(TestRenderer& renderer, HostFrame& source, double time) {
    const auto slot = LastVisibleSlotOf(renderer, source, time);
    if (!slot) return std::nullopt;
    return slot->settingsGeneration;
}

// The crop and registration of the last visible result the renderer keeps for the whole of
// `source` at `time`: where the frame's 512 face was taken from and pasted back to.
struct LastVisiblePaste {
    CropTransform crop;
    double registrationX = 0.0;
    double registrationY = 0.0;
};
inline std::optional<LastVisiblePaste> LastVisiblePasteOf(TestRenderer& renderer, HostFrame& source, double time) {
    const auto slot = LastVisibleSlotOf(renderer, source, time);
    if (!slot) return std::nullopt;
    return LastVisiblePaste{slot->crop, slot->registrationX, slot->registrationY};
}

}  // namespace velmora::native::testing
