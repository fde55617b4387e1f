// A generated-detail pack description saved with a leading UTF-8 byte-order mark.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "inference/GeneratedFeaturePack.h"
#include "tests/common/ScratchDirectory.h"

namespace velmora::inference {
namespace {

namespace fs = std::filesystem;

// Writes `description` as the pack's "pack.json" beside a model file of 2,048 bytes.
fs::path WritePack(const fs::path& folder, const std::string& description) {
    fs::create_directories(folder);
    std::ofstream(folder / "realesr-general-x4v3.onnx", std::ios::binary).close();
    fs::resize_file(folder / "realesr-general-x4v3.onnx", 2048);
    std::ofstream(folder / "pack.json", std::ios::binary) << description;
    return folder / "pack.json";
}

TEST(GeneratedFeaturePackEncoding, AByteOrderMarkBeforeTheDescriptionIsSkipped) {
    const test_support::ScratchDirectory scratch("pack-encoding");
    const std::string digest(64, 'b');
    const std::string description =
        "{\"schema\": \"velmora.generated-detail.v1\", \"realesrgan\": {\"file\": "
        "\"realesr-general-x4v3.onnx\", \"sha256\": \"" +
        digest + "\", \"bytes\": 2048}}";
    const std::string mark = "\xEF\xBB\xBF";
    struct Case {
        const char* name;
        std::string text;
        std::string message;  // empty: read
    };
    const Case cases[] = {
        {"plain", description, ""},
        {"with a mark", mark + description, ""},
        {"two marks", mark + mark + description, ""},
        // A mark that does not come first is no mark but text the JSON reader refuses.
        {"a mark after a blank", " " + mark + description, "Unsupported generated detail pack schema."},
        {"half a mark", "\xEF\xBB" + description, "Unsupported generated detail pack schema."},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path json = WritePack(scratch.path() / std::to_string(n++), c.text);
        GeneratedFeaturePack pack;
        const Status status = ReadGeneratedFeaturePack(json, 1, pack);
        EXPECT_EQ(status.message, c.message);
        if (c.message.empty()) {
            ASSERT_TRUE(status.ok());
            EXPECT_EQ(pack.realesrgan.bytes, 2048u);
            EXPECT_EQ(pack.realesrgan.sha256, digest);
        }
    }
}

}  // namespace
}  // namespace velmora::inference
