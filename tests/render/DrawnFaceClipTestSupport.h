#pragma once

// What a render test of the drawn test face needs beside the pictures' measures: the geometric
// model set that edits the drawn face, installed in place of the synthetic models, and a fine
// texture fixed on the face so that its motion between frames shows over all of it.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "RenderAttemptTestSupport.h"
#include "install/Sha256.h"
#include "tests/common/TestPaths.h"
#include "tests/render/DrawnFaceExpectations.h"

namespace velmora::native::testing {

// Replaces the installed synthetic models with the geometric set and approves exactly it.
inline void InstallGeometricModels(const runtime::testing::InstalledSyntheticRuntime& installed) {
    namespace rt = runtime::testing;
    std::vector<inference::ApprovedModelRow> rows;
    for (const std::string& name : rt::RuntimeModelFiles()) {
        const std::string bytes = rt::ReadFile(std::string(VELMORA_TEST_MODEL_DIR) + "/geometric/" + name);
        ASSERT_FALSE(bytes.empty()) << name;
        rt::WriteFile(installed.ModelDirectory() / name, bytes);
        rows.push_back({name, bytes.size(), inference::Sha256Hex(bytes)});
    }
    // The installation restores the allowlist it replaced when the test ends.
    static_cast<void>(inference::ReplaceApprovedModelAllowlistForTesting(std::move(rows)));
}

// A fine pattern fixed on the face, so that the face's motion from frame to frame shows on all of
// it and not only at the features' edges, as on photographed skin.
inline void TextureTheFace(HostFrame& frame, const host::TestFacePlacement& placement) {
    for (int y = 0; y < frame.height; ++y) {
        float* row = frame.pixels.data() + static_cast<size_t>(frame.height - 1 - y) * frame.width * 4;
        const double v = (y + 0.5 - placement.centreY) / placement.unit;
        for (int x = 0; x < frame.width; ++x) {
            const double u = (x + 0.5 - placement.centreX) / placement.unit;
            if (!test_support::InFace(u, v, 0.05)) continue;
            const float t = static_cast<float>(0.04 * std::sin(53.0 * u + 1.3) * std::sin(47.0 * v + 0.7));
            for (int c = 0; c < 3; ++c) row[x * 4 + c] += t;
        }
    }
}

}  // namespace velmora::native::testing
