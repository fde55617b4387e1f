#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "IntegrityTestSupport.h"
#include "install/RuntimeInstallerInternal.h"
#include "install/RuntimeIntegrityManifest.h"
#include "tests/common/RunProgram.h"

namespace velmora::inference {
namespace {

namespace fs = std::filesystem;
using testing::Content;
using testing::ScratchDirectory;
using testing::Sha256Of;
using testing::WriteFile;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Everything below `root` without following links: each path with its content, "<folder>" or
// "<link>"; empty when `root` does not exist.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> found;
    std::error_code error;
    if (fs::symlink_status(root, error).type() == fs::file_type::not_found) return found;
    found["."] = fs::is_directory(fs::symlink_status(root)) ? "<folder>" : ReadAll(root);
    if (!fs::is_directory(fs::symlink_status(root))) return found;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        const std::string relative = it->path().lexically_relative(root).native();
        const fs::file_type type = it->symlink_status().type();
        found[relative] = type == fs::file_type::symlink     ? "<link>"
                          : type == fs::file_type::directory ? "<folder>"
                                                             : ReadAll(it->path());
    }
    return found;
}

// A folder holding a small approved set (one file larger than a copy block), a plug-in bundle and
// a data folder to install into.
class Installation {
public:
    Installation() {
        AddModel("face_detection_yunet_2026may.onnx", Content(3000, 'd'));
        AddModel("warping_module.onnx", Content((1 << 20) + 4096, 'w'));
        AddModel("retarget_lip.onnx", Content(700, 'r'));
        WriteFile(module(), "not really a plug-in");
        request.model_directory = dir_ / "held" / "models";
        request.support_directory = support();
        request.bundle_directory = bundle();
        request.model_set_sha256 = Sha256Of("a model set");
    }

    void AddModel(const std::string& name, const std::string& bytes) {
        WriteFile(dir_ / "held" / "models" / name, bytes);
        request.models.push_back(ApprovedModelRow{name, bytes.size(), Sha256Of(bytes)});
        contents_[name] = bytes;
    }

    void RemoveModel(const std::string& name) {
        fs::remove(held(name));
        std::erase_if(request.models, [&](const ApprovedModelRow& row) { return row.name == name; });
    }

    fs::path held(const std::string& name) const { return dir_ / "held" / "models" / name; }
    fs::path root() const { return dir_.path(); }
    fs::path support() const { return dir_ / "data" / "Orrenby" / "Velmora"; }
    fs::path bundle() const { return dir_ / "plugins" / "Velmora.ofx.bundle"; }
    fs::path module() const { return bundle() / "Contents" / "Linux-x86-64" / "Velmora.ofx"; }
    fs::path manifest() const { return bundle() / "Contents" / "Resources" / "runtime-integrity.sha256"; }
    const std::string& content(const std::string& name) { return contents_[name]; }

    Status Install() const { return InstallRuntime(request); }

    // The plug-in's own check of the installed tree, the manifest found through its module.
    Status PluginCheck() const { return VerifyInstalledRuntimeTree(ReadRuntimeIntegrityManifest(module()), support()); }

    RuntimeInstallation request;

private:
    ScratchDirectory dir_;
    std::map<std::string, std::string> contents_;
};

TEST(RuntimeInstaller, LaysTheApprovedFilesOutAndWritesTheManifestForExactlyThatTree) {
    Installation installation;
    // What a user keeps in the same folder, and a stray file of an earlier runtime.
    WriteFile(installation.support() / "presets-v1.json", "{\"presets\": []}");
    WriteFile(installation.support() / "models" / "v1" / "old-model.onnx", "left from before");

    const Status installed = installation.Install();
    ASSERT_TRUE(installed.ok()) << installed.message;

    for (const ApprovedModelRow& row : installation.request.models) {
        EXPECT_EQ(ReadAll(installation.support() / "models" / "v1" / row.name), installation.content(row.name))
            << row.name;
    }
    EXPECT_FALSE(fs::exists(installation.support() / "models" / "v1" / "old-model.onnx"));
    EXPECT_EQ(ReadAll(installation.support() / "presets-v1.json"), "{\"presets\": []}");
    for (const char* folder : {"model-packs", "accelerators", "notices"}) {
        EXPECT_TRUE(fs::is_empty(installation.support() / folder)) << folder;
    }
    // Nothing of the installation's own is left beside the runtime.
    std::vector<std::string> top;
    for (const fs::directory_entry& entry : fs::directory_iterator(installation.support())) {
        top.push_back(entry.path().filename().native());
    }
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"accelerators", "model-manifest.json", "model-packs", "models", "notices",
                                             "presets-v1.json"}));

    // The manifest lists each model and the shared manifest, and the plug-in accepts it.
    const std::string shared = ReadAll(installation.support() / "model-manifest.json");
    std::string expected = RuntimeIntegrityManifestHeader() + "\n";
    for (const ApprovedModelRow& row : installation.request.models) {
        expected += Sha256Of(installation.content(row.name)) + "\t" + std::to_string(row.size) + "\tmodels/v1/" +
                    row.name + "\n";
    }
    expected += Sha256Of(shared) + "\t" + std::to_string(shared.size()) + "\tmodel-manifest.json\n";
    EXPECT_EQ(ReadAll(installation.manifest()), expected);
    EXPECT_NE(shared.find("\"modelSet\": \"" + installation.request.model_set_sha256 + "\""), std::string::npos);
    EXPECT_NE(shared.find("\"synthetic\": false"), std::string::npos);
    EXPECT_EQ(fs::status(installation.manifest()).permissions() & fs::perms::others_read, fs::perms::others_read);
    const Status checked = installation.PluginCheck();
    EXPECT_TRUE(checked.ok()) << checked.message;
}

struct Refusal {
    const char* what;
    std::function<void(Installation&)> change;
    std::function<std::string(const Installation&)> names;  // text the refusal must hold
    bool over_an_installation = true;                       // false: refused into a fresh data folder
};

TEST(RuntimeInstaller, RefusesNamingTheFileAndLeavesTheRuntimeAndManifestAsTheyWere) {
    const std::string lip = "retarget_lip.onnx";
    const std::vector<Refusal> refusals = {
        {"a file missing", [&](Installation& i) { fs::remove(i.held(lip)); },
         [&](const Installation& i) { return i.held(lip).native() + " is missing"; }},
        {"a size changed",
         [&](Installation& i) { std::ofstream(i.held(lip), std::ios::binary | std::ios::app) << 'x'; },
         [&](const Installation& i) { return i.held(lip).native() + " has 701 bytes; the approved file has 700"; }},
        {"a byte changed",
         [&](Installation& i) {
             std::string bytes = i.content(lip);
             bytes[350] = static_cast<char>(bytes[350] ^ 1);
             testing::OverwriteInPlace(i.held(lip), bytes);
         },
         [&](const Installation& i) { return i.held(lip).native() + " is not the approved file"; }},
        {"an extra file", [&](Installation& i) { WriteFile(i.held("notes.txt"), "mine"); },
         [&](const Installation& i) {
             return i.held("notes.txt").native() + " is not one of the approved model files";
         }},
        {"a link in place of a file",
         [&](Installation& i) {
             WriteFile(i.root() / "elsewhere" / lip, i.content(lip));
             fs::remove(i.held(lip));
             fs::create_symlink(i.root() / "elsewhere" / lip, i.held(lip));
         },
         [&](const Installation& i) { return i.held(lip).native() + " is a symbolic link"; }},
        {"the support folder cannot be made: a file where its parent folder must go",
         [&](Installation& i) { WriteFile(i.support().parent_path(), "a file, not a folder"); },
         [&](const Installation& i) { return "cannot create the folder " + i.support().native(); }, false},
        {"the bundle's resources cannot be made: a file where the folder must go",
         [&](Installation& i) { WriteFile(i.manifest().parent_path(), "a file, not a folder"); },
         [&](const Installation& i) { return "cannot create the folder " + i.manifest().parent_path().native(); },
         false},
        {"the manifest cannot be written: a folder where it must go",
         [&](Installation& i) {
             fs::remove(i.manifest());
             WriteFile(i.manifest() / "something", "in the way");
         },
         [&](const Installation& i) { return "cannot write " + i.manifest().native(); }},
        {"not a plug-in bundle", [&](Installation& i) { fs::remove(i.module()); },
         [&](const Installation& i) { return i.bundle().native() + " is not a Velmora plug-in bundle"; }},
        {"a support folder that is not the product's",
         [&](Installation& i) { i.request.support_directory = i.root() / "data" / "Velmora"; },
         [&](const Installation& i) {
             return "must end in Orrenby/Velmora, not " + (i.root() / "data/Velmora").native();
         },
         false},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        Installation installation;
        if (refusal.over_an_installation) {
            // The earlier installation had one model more, so that a tree left by the refused one
            // would show.
            installation.AddModel("stitching.onnx", Content(900, 's'));
            const Status first = installation.Install();
            ASSERT_TRUE(first.ok()) << first.message;
            installation.RemoveModel("stitching.onnx");
        }
        refusal.change(installation);
        const auto support_before = Snapshot(installation.root() / "data");
        const auto bundle_before = Snapshot(installation.bundle());

        const Status refused = installation.Install();
        EXPECT_FALSE(refused.ok());
        EXPECT_NE(refused.message.find(refusal.names(installation)), std::string::npos) << refused.message;
        EXPECT_EQ(Snapshot(installation.root() / "data"), support_before);
        EXPECT_EQ(Snapshot(installation.bundle()), bundle_before);
        if (refusal.over_an_installation && fs::is_regular_file(installation.manifest())) {
            const Status still = installation.PluginCheck();
            EXPECT_TRUE(still.ok()) << still.message;
        }
    }
}

TEST(RuntimeInstaller, WhatIsApprovedIsTheCopyNotAnEarlierReadOfTheSource) {
    const std::string warp = "warping_module.onnx";
    const size_t second_block = (1 << 20) + 100;
    struct Case {
        const char* what;
        size_t offset;  // the byte of the source changed once the first block is copied
        bool installs;
    };
    for (const Case& c : {Case{"a change ahead of the copy is in the copy", second_block, false},
                          Case{"a change behind the copy is not", 100, true}}) {
        SCOPED_TRACE(c.what);
        Installation installation;
        const std::string approved = installation.content(warp);
        installation.request.copy_observer = [&](const fs::path& source, uint64_t block) {
            if (source.filename() != warp || block != 0) return;
            std::string changed = approved;
            changed[c.offset] = static_cast<char>(changed[c.offset] ^ 0x40);
            testing::OverwriteInPlace(source, changed);
        };
        const Status result = installation.Install();
        const fs::path installed = installation.support() / "models" / "v1" / warp;
        if (c.installs) {
            ASSERT_TRUE(result.ok()) << result.message;
            EXPECT_TRUE(ReadAll(installed) == approved);
            EXPECT_TRUE(installation.PluginCheck().ok());
        } else {
            EXPECT_NE(result.message.find(installation.held(warp).native() + " is not the approved file"),
                      std::string::npos)
                << result.message;
            EXPECT_FALSE(fs::exists(installation.root() / "data"));
            EXPECT_FALSE(fs::exists(installation.manifest()));
        }
    }
}

TEST(RuntimeInstaller, ABuildApprovingNoModelInstallsNothing) {
    Installation installation;
    installation.request.models.clear();
    const Status refused = installation.Install();
    EXPECT_NE(refused.message.find("this build approves no model"), std::string::npos) << refused.message;
    EXPECT_FALSE(fs::exists(installation.root() / "data"));
    EXPECT_FALSE(fs::exists(installation.manifest().parent_path()));
}

// The installer program of this build, run as a user runs it: a build configured without a
// model-set digest file says that it installs nothing.
TEST(RuntimeInstaller, TheProgramOfABuildApprovingNoModelSaysSo) {
    if (!CompiledApprovedModels().empty()) GTEST_SKIP() << "this build approves a model set";
    Installation installation;
    const fs::path err = installation.root() / "stderr.txt";
    const std::string command =
        std::string(VELMORA_INSTALL_RUNTIME_PROGRAM) + " '" + installation.request.model_directory.native() + "' '" +
        installation.support().native() + "' '" + installation.bundle().native() + "' 2>'" + err.native() + "'";
    const int code = test_support::RunProgram({"/bin/sh", "-c", command});
    EXPECT_EQ(code, 1);
    EXPECT_NE(ReadAll(err).find("velmora-install-runtime: this build approves no model"), std::string::npos)
        << ReadAll(err);
    EXPECT_FALSE(fs::exists(installation.root() / "data"));
    EXPECT_FALSE(fs::exists(installation.manifest()));
}

}  // namespace
}  // namespace velmora::inference
