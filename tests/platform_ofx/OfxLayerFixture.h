/*
 * Gives the platform tests a clean script, a fresh host loaded with the scripted plug-in, and
 * instances fed with synthetic frames. A test fills the describe callbacks in Script() before
 * calling Load(), because they run during loading, and then calls Create() if it needs an
 * instance. host_ owns the host, while Create() hands out a plain pointer.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "host/internal/Host.h"
#include "tests/platform_ofx/ScriptedPlugin.h"

namespace velmora::ofxtest {

class OfxLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The count survives the reset because the plug-in list is requested once per process, and
        // a later test still expects to read 1.
        const int requests = Script().pluginIdRequests;
        Script() = EffectScript{};
        Script().pluginIdRequests = requests;
    }
    void TearDown() override {
        host_.reset();
        const int requests = Script().pluginIdRequests;
        Script() = EffectScript{};
        Script().pluginIdRequests = requests;
    }

    // Loads the scripted plug-in; false (with a test failure) when that did not work.
    bool Load(host::HostOptions options = {}) {
        // Assignment alone would build the new host before destroying the old one.
        host_.reset();  // one host at a time
        host_ = std::make_unique<host::Host>(options);
        const Status loaded = LoadScripted(*host_);
        EXPECT_TRUE(loaded.ok()) << loaded.message;
        return loaded.ok();
    }

    // An instance with a source of frames whose pixel (x, y) holds x, y, frame and 1.
    host::Instance* Create(int width = 4, int height = 3, int frames = 3) {
        std::vector<host::FloatFrame> source;
        for (int f = 0; f < frames; ++f) {
            host::FloatFrame frame;
            frame.width = width;
            frame.height = height;
            frame.fileDepth = 32;
            frame.rgba.resize(static_cast<size_t>(width) * height * 4);
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    // Four floats per pixel: pixel (2, 1) of frame 0 starts at float 8 of row 1
                    // and holds 2, 1, 0, 1.
                    float* pixel = frame.Row(y) + x * 4;
                    pixel[0] = static_cast<float>(x);
                    pixel[1] = static_cast<float>(y);
                    pixel[2] = static_cast<float>(f);
                    pixel[3] = 1.0f;
                }
            }
            source.push_back(std::move(frame));
        }
        host::InstanceSetup setup;
        setup.source = std::make_shared<host::MemoryFrameSource>(std::move(source));
        host::Instance* instance = nullptr;
        const Status created = host_->CreateInstance(instance, setup);
        // A failure is recorded without ending the test, so callers check the pointer themselves.
        EXPECT_TRUE(created.ok()) << created.message;
        return instance;
    }

    std::unique_ptr<host::Host> host_;
};

}  // namespace velmora::ofxtest
