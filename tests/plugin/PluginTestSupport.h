#pragma once

// The real plug-in loaded into the headless host in this process, with the per-user folders of the
// process redirected into a scratch folder, so that the diagnostic log, the preset store and the
// rights ledger of the tests never touch the account's own files.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/DiagnosticLog.h"
#include "host/internal/Host.h"
#include "install/PlatformDirectories.h"
#include "platform/ofx/OfxApi.h"
#include "plugin/InstanceRegistryInternal.h"
#include "plugin/PresetLibraryCacheInternal.h"
#include "plugin/VelmoraPluginInternal.h"
#include "platform/ui/MainQueue.h"
#include "tests/common/ProcessScratchHome.h"

extern "C" {
int OfxGetNumberOfPlugins(void);
OfxPlugin* OfxGetPlugin(int nth);
}

namespace velmora::plugintest {

// One scratch folder per test process, holding the XDG base folders (the machine-wide data folders
// too: the plug-in tests install their own model trees there).
inline const std::filesystem::path& ProcessScratch() { return test_support::ProcessScratchHome(true); }

// Set before any test (and so before the first log line) runs.
inline const bool kScratchInstalled = (ProcessScratch(), true);

inline std::string ReadWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteWholeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The lines the diagnostic log received from the moment the reader was made.
class LogReader {
public:
    LogReader() { offset_ = Size(); }

    std::vector<std::string> Lines() {
        GlobalDiagnosticLog().Shutdown();  // writes what is queued; the log reopens on the next line
        return LinesAfterOffset();
    }
    // For after the unload action, which stops the log itself.
    std::vector<std::string> LinesAfterOffset() const {
        const std::string text = ReadWholeFile(UserLogFile());
        std::vector<std::string> lines;
        std::istringstream in(text.size() > offset_ ? text.substr(offset_) : std::string());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    bool Contains(const std::string& line) {
        for (const std::string& l : Lines()) {
            if (l == line) return true;
        }
        return false;
    }
    size_t CountStartingWith(const std::string& prefix) {
        size_t count = 0;
        for (const std::string& l : Lines()) {
            if (l.rfind(prefix, 0) == 0) ++count;
        }
        return count;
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

inline std::filesystem::path PresetFile() { return UserPresetFile(); }

// Frames whose values are not multiples of 1/255, so that any arithmetic on the way shows up.
inline std::vector<host::FloatFrame> OddFrames(int count, int width, int height) {
    std::vector<host::FloatFrame> frames;
    for (int f = 0; f < count; ++f) {
        host::FloatFrame frame;
        frame.width = width;
        frame.height = height;
        frame.fileDepth = 32;
        frame.fileChannels = 4;
        frame.rgba.resize(static_cast<size_t>(width) * height * 4);
        for (size_t i = 0; i < frame.rgba.size(); ++i) {
            frame.rgba[i] = static_cast<float>((i * 7919 + static_cast<size_t>(f) * 104729) % 100003) / 100003.0f;
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

inline std::shared_ptr<host::MemoryFrameSource> OddSource(int count = 3, int width = 8, int height = 6) {
    return std::make_shared<host::MemoryFrameSource>(OddFrames(count, width, height));
}

// The plug-in of this process loaded into a fresh host for each test.
class VelmoraHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::error_code ignored;
        std::filesystem::remove(PresetFile(), ignored);
        InvalidateUserPresetLibrary();
    }
    void TearDown() override { host_.reset(); }

    bool Load(host::HostOptions options = {}) {
        host_.reset();
        host_ = std::make_unique<host::Host>(options);
        const Status loaded = host_->LoadEntryPoints(&OfxGetNumberOfPlugins, &OfxGetPlugin);
        EXPECT_TRUE(loaded.ok()) << loaded.message;
        return loaded.ok();
    }

    host::Instance* Create(std::shared_ptr<const host::FrameSource> source = OddSource(),
                           const host::ProjectState* project = nullptr) {
        host::InstanceSetup setup;
        setup.source = std::move(source);
        setup.project = project;
        host::Instance* instance = nullptr;
        const Status created = host_->CreateInstance(instance, setup);
        EXPECT_TRUE(created.ok()) << created.message;
        return instance;
    }

    // The plug-in object behind a host instance.
    static VelmoraPlugin* PluginOf(host::Instance* instance) {
        const std::optional<RegisteredVelmoraInstance> record = FindRegisteredVelmoraInstance(instance->Handle());
        return record ? record->instance : nullptr;
    }

    // Any parameter change: the instance completes its pending host initialisation on the first.
    static void TouchParameter(host::Instance* instance) { ASSERT_TRUE(instance->SetDouble("smile", 0.0).ok()); }

    static std::vector<std::string> Options(host::Instance* instance, const std::string& param) {
        host::PropertySet* props = instance->ParamProperties(param);
        return props == nullptr ? std::vector<std::string>() : props->GetStrings(kOfxParamPropChoiceOption);
    }

    std::unique_ptr<host::Host> host_;
};

// Project values an instance starts from.
inline host::ProjectState Project(std::vector<host::ProjectParam> params) {
    host::ProjectState state;
    state.params = std::move(params);
    return state;
}

// Runs the main queue while the virtual clock moves on by `ms`, each callback at its due time.
inline void RunMainQueueFor(platform::PumpedMainQueue& queue, platform::VirtualClock& clock, int64_t ms) {
    const int64_t end = clock.NowNanoseconds() + ms * 1000000;
    for (;;) {
        while (queue.RunDue() != 0) {
        }
        const std::optional<int64_t> next = queue.NextDueNanoseconds();
        if (!next || *next > end) break;
        if (*next > clock.NowNanoseconds()) clock.AdvanceNanoseconds(*next - clock.NowNanoseconds());
    }
    if (end > clock.NowNanoseconds()) clock.AdvanceNanoseconds(end - clock.NowNanoseconds());
    while (queue.RunDue() != 0) {
    }
}

}  // namespace velmora::plugintest
