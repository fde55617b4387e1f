/*
 * Runs the runtime installer on real files in a scratch folder and compares whole trees before and
 * after. An Installation object builds the model folder, the plug-in bundle and the request, and a
 * test then alters the files, the approved rows or the request's hooks before it calls Install.
 * The hooks let a test change a source in the middle of a copy, stop at a named step, replace the
 * rename or see the wait for the lock. After a refusal the tests expect the trees as they were,
 * and after a success they expect no staging leftovers and a tree that passes the plug-in's own
 * check.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "IntegrityTestSupport.h"
#include "install/RuntimeInstallerInternal.h"
#include "install/RuntimeIntegrityManifest.h"
#include "platform/ExclusiveFileLock.h"
#include "tests/common/RunProgram.h"

namespace velmora::inference {
namespace {

namespace fs = std::filesystem;
using testing::Content;
using testing::ScratchDirectory;
using testing::Sha256Of;
using testing::WriteFile;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch and not as an error.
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
    // The root has its own entry, so an empty folder and a missing one give different snapshots:
    // one entry against none.
    found["."] = fs::is_directory(fs::symlink_status(root)) ? "<folder>" : ReadAll(root);
    if (!fs::is_directory(fs::symlink_status(root))) return found;
    // The iterator does not descend into linked folders by default, and the type below comes from
    // symlink_status. A link is therefore recorded as a link, and what it points to stays out of
    // the snapshot.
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
    // The order of the rows matters to the tests: face_detection_yunet_2026may.onnx is
    // `models.front()` and retarget_lip.onnx is `models.back()` as long as no further model is
    // added. Some tests change the digest of one or the other by that position.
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

    // Writes the held file, its approved row and the remembered content from the same bytes, so
    // the three agree until a test changes one of them. Adding a name twice would leave two rows
    // for one file.
    void AddModel(const std::string& name, const std::string& bytes) {
        WriteFile(dir_ / "held" / "models" / name, bytes);
        request.models.push_back(ApprovedModelRow{name, bytes.size(), Sha256Of(bytes)});
        contents_[name] = bytes;
    }

    // Takes away the held file and its row together, as if the model had never been in the set;
    // with only one of them gone the installer would refuse. The bytes stay in `contents_`, and a
    // copy installed earlier is not touched.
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
    // Not const, because the map's operator[] inserts an empty string for an unknown name. This is
    // the approved content, whatever a test has since done to the held file.
    const std::string& content(const std::string& name) { return contents_[name]; }

    Status Install() const { return InstallRuntime(request); }

    // The plug-in's own check of the installed tree, the manifest found through its module.
    Status PluginCheck() const { return VerifyInstalledRuntimeTree(ReadRuntimeIntegrityManifest(module()), support()); }

    // Public so that a test can alter rows, folders and hooks between two calls of Install. A hook
    // stays set until the test clears it, so a later Install would run it again.
    RuntimeInstallation request;

private:
    ScratchDirectory dir_;
    std::map<std::string, std::string> contents_;
};

TEST(RuntimeInstaller, LaysTheApprovedFilesOutAndWritesTheManifestForExactlyThatTree) {
    Installation installation;
    // What a user keeps in the same folder, and a model that an earlier installation of another set
    // put in place.
    WriteFile(installation.support() / "presets-v1.json", "{\"presets\": []}");
    installation.AddModel("old-model.onnx", Content(500, 'o'));
    ASSERT_TRUE(installation.Install().ok());
    installation.RemoveModel("old-model.onnx");
    // Shows that the old model really was installed. Without this, the check further down that it
    // is gone would also pass if it had never been there.
    ASSERT_TRUE(fs::exists(installation.support() / "models" / "v1" / "old-model.onnx"));

    const Status installed = installation.Install();
    ASSERT_TRUE(installed.ok()) << installed.message;

    for (const ApprovedModelRow& row : installation.request.models) {
        EXPECT_EQ(ReadAll(installation.support() / "models" / "v1" / row.name), installation.content(row.name))
            << row.name;
    }
    EXPECT_FALSE(fs::exists(installation.support() / "models" / "v1" / "old-model.onnx"));
    EXPECT_EQ(ReadAll(installation.support() / "presets-v1.json"), "{\"presets\": []}");
    // is_empty throws for a path that does not exist, so this also proves that the three folders
    // were made although nothing goes into them.
    for (const char* folder : {"model-packs", "accelerators", "notices"}) {
        EXPECT_TRUE(fs::is_empty(installation.support() / folder)) << folder;
    }
    // Nothing of the installation's own is left beside the runtime.
    std::vector<std::string> top;
    for (const fs::directory_entry& entry : fs::directory_iterator(installation.support())) {
        top.push_back(entry.path().filename().native());
    }
    // Directory iteration has no fixed order, so the names are sorted before the comparison with
    // the sorted list.
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"accelerators", "model-manifest.json", "model-packs", "models", "notices",
                                             "presets-v1.json"}));

    // The manifest lists each model and the shared manifest, and the plug-in accepts it.
    const std::string shared = ReadAll(installation.support() / "model-manifest.json");
    // Each line is digest, tab, size, tab and path below the support folder; the 700-byte model
    // gives "<digest>", "700" and "models/v1/retarget_lip.onnx". The models come in the order of
    // the request's rows and the shared manifest comes last. Since the whole text is compared, an
    // extra line or another order fails too.
    std::string expected = RuntimeIntegrityManifestHeader() + "\n";
    for (const ApprovedModelRow& row : installation.request.models) {
        expected += Sha256Of(installation.content(row.name)) + "\t" + std::to_string(row.size) + "\tmodels/v1/" +
                    row.name + "\n";
    }
    expected += Sha256Of(shared) + "\t" + std::to_string(shared.size()) + "\tmodel-manifest.json\n";
    EXPECT_EQ(ReadAll(installation.manifest()), expected);
    EXPECT_NE(shared.find("\"modelSet\": \"" + installation.request.model_set_sha256 + "\""), std::string::npos);
    EXPECT_NE(shared.find("\"synthetic\": false"), std::string::npos);
    // The mask leaves only the read bit for others, so the manifest must be readable by accounts
    // other than the one that installed it, whatever its other bits are.
    EXPECT_EQ(fs::status(installation.manifest()).permissions() & fs::perms::others_read, fs::perms::others_read);
    const Status checked = installation.PluginCheck();
    EXPECT_TRUE(checked.ok()) << checked.message;
}

// One way to make an installation fail. `change` runs after the earlier installation, if there is
// one, and `names` is asked only after the refused run, so it can use paths that `change` has set.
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
             // Flipping one bit keeps the length at 700 bytes, so only the digest can tell the
             // file from the approved one.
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
             // The link points to a file with exactly the approved bytes, so the refusal can only
             // come from its being a link.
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
             // A file cannot replace a folder by rename, and this one is not empty either. The
             // earlier manifest has to go first to make room for it.
             fs::remove(i.manifest());
             WriteFile(i.manifest() / "something", "in the way");
         },
         [&](const Installation& i) { return "cannot write " + i.manifest().native(); }},
        {"not a plug-in bundle", [&](Installation& i) { fs::remove(i.module()); },
         [&](const Installation& i) { return i.bundle().native() + " is not a Velmora plug-in bundle"; }},
        {"the support folder lies inside the model folder",
         [&](Installation& i) { i.request.support_directory = i.held("Orrenby") / "Velmora"; },
         [&](const Installation& i) {
             return "the support folder " + (i.held("Orrenby") / "Velmora").native() + " lies inside the model folder";
         },
         false},
        {"the model folder lies inside the support folder: the installed copy itself",
         [&](Installation& i) { i.request.model_directory = i.support() / "models" / "v1"; },
         [&](const Installation& i) {
             return "the model folder " + (i.support() / "models" / "v1").native() + " lies inside the support folder";
         }},
        {"the support folder is a link",
         [&](Installation& i) {
             // The link's target also ends in Orrenby/Velmora and exists, so following the link
             // would lead to a usable folder. The same holds for the next case, where the link is
             // one level higher.
             fs::create_directories(i.root() / "elsewhere" / "Orrenby" / "Velmora");
             fs::create_directories(i.support().parent_path());
             fs::create_directory_symlink(i.root() / "elsewhere" / "Orrenby" / "Velmora", i.support());
         },
         [&](const Installation& i) { return i.support().native() + " is a symbolic link"; }, false},
        {"a folder above the support folder is a link",
         [&](Installation& i) {
             fs::create_directories(i.root() / "elsewhere" / "Orrenby");
             fs::create_directories(i.root() / "data");
             fs::create_directory_symlink(i.root() / "elsewhere" / "Orrenby", i.support().parent_path());
         },
         [&](const Installation& i) { return i.support().parent_path().native() + " is a symbolic link"; }, false},
        {"a support folder that is not the product's",
         [&](Installation& i) { i.request.support_directory = i.root() / "data" / "Velmora"; },
         [&](const Installation& i) {
             return "must end in Orrenby/Velmora, not " + (i.root() / "data/Velmora").native();
         },
         false},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        // Each case gets its own folders, so the damage done by one change cannot reach the next.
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
        // Taken after the change, so the snapshots hold the damage itself, and what is compared is
        // only what the refused run did. The first one covers the whole "data" folder, so a parent
        // folder made on the way and left behind would show as well.
        const auto support_before = Snapshot(installation.root() / "data");
        const auto bundle_before = Snapshot(installation.bundle());

        const Status refused = installation.Install();
        EXPECT_FALSE(refused.ok());
        EXPECT_NE(refused.message.find(refusal.names(installation)), std::string::npos) << refused.message;
        EXPECT_EQ(Snapshot(installation.root() / "data"), support_before);
        EXPECT_EQ(Snapshot(installation.bundle()), bundle_before);
        // The manifest is not a regular file where nothing was installed before or where the case
        // put a folder in its place; there is then no manifest for the plug-in to check against.
        if (refusal.over_an_installation && fs::is_regular_file(installation.manifest())) {
            const Status still = installation.PluginCheck();
            EXPECT_TRUE(still.ok()) << still.message;
        }
    }
}

TEST(RuntimeInstaller, WhatIsApprovedIsTheCopyNotAnEarlierReadOfTheSource) {
    const std::string warp = "warping_module.onnx";
    // Byte 1048676 lies past the first block of 1048576 bytes and still inside the file of 1052672
    // bytes, so it has not been copied yet when the observer runs for block 0.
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
            // Acts once, for one file and after its first block; the other models and the later
            // blocks pass by unchanged.
            if (source.filename() != warp || block != 0) return;
            std::string changed = approved;
            // One flipped bit keeps the size. At offset 1048676 it is still ahead of the copy and
            // gets into it, so the digest of the copy is wrong; at offset 100 the old byte has
            // already been copied, so the copy is the approved file although the source no longer
            // is.
            changed[c.offset] = static_cast<char>(changed[c.offset] ^ 0x40);
            testing::OverwriteInPlace(source, changed);
        };
        const Status result = installation.Install();
        const fs::path installed = installation.support() / "models" / "v1" / warp;
        if (c.installs) {
            ASSERT_TRUE(result.ok()) << result.message;
            // Compared inside EXPECT_TRUE so that a failure does not print two strings of over a
            // megabyte.
            EXPECT_TRUE(ReadAll(installed) == approved);
            EXPECT_TRUE(installation.PluginCheck().ok());
        } else {
            EXPECT_NE(result.message.find(installation.held(warp).native() + " is not the approved file"),
                      std::string::npos)
                << result.message;
            // Nothing was installed before in this test, so the refused run must leave not even
            // the top folder of the data path.
            EXPECT_FALSE(fs::exists(installation.root() / "data"));
            EXPECT_FALSE(fs::exists(installation.manifest()));
        }
    }
}

// Everything below the support folder's runtime entries and the bundle, for comparing whole trees.
std::map<std::string, std::string> RuntimeAndBundle(const Installation& installation) {
    // The prefixes keep the two trees apart in one map: both have an entry ".", which becomes
    // "support/." and "bundle/.". The lock file lies beside the support folder, not in it, so it
    // does not appear here.
    std::map<std::string, std::string> both;
    for (const auto& [path, content] : Snapshot(installation.support())) both["support/" + path] = content;
    for (const auto& [path, content] : Snapshot(installation.bundle())) both["bundle/" + path] = content;
    return both;
}

// Looks only at the direct entries of the support folder and of the manifest's folder, the two
// places where the installer works: staging folders begin with ".install-" and unfinished manifest
// copies have ".tmp." in the name. A folder that does not exist counts as having no leftovers.
std::vector<std::string> LeftoversOf(const Installation& installation) {
    std::vector<std::string> left;
    for (const fs::path& folder : {installation.support(), installation.manifest().parent_path()}) {
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().native();
            if (name.starts_with(".install-") || name.find(".tmp.") != std::string::npos) left.push_back(name);
        }
    }
    return left;
}

TEST(RuntimeInstaller, NeverDeletesAFileNoEarlierInstallationListedAndNamesIt) {
    struct Case {
        const char* what;
        const char* file;  // below the support folder; a folder when it ends in "/"
        bool over_an_installation;
    };
    for (const Case& c :
         {Case{"a generated-detail pack", "model-packs/generated-detail-v1/pack.bin", true},
          Case{"an accelerator", "accelerators/mlx/v1/decoder.bin", true},
          Case{"a notice", "notices/read-me.txt", true},
          Case{"a model beside the installed ones", "models/v1/mine.onnx", true},
          Case{"a pack in a data folder no installation used yet", "model-packs/generated-detail-v1/pack.bin", false},
          Case{"an empty folder of the user's", "notices/mine/", true},
          Case{"an empty folder beside the installed models", "models/v1/later/", true},
          Case{"an empty folder in a data folder no installation used yet", "accelerators/mlx/", false}}) {
        SCOPED_TRACE(c.what);
        Installation installation;
        if (c.over_an_installation) {
            ASSERT_TRUE(installation.Install().ok());
        }
        const std::string file = c.file;
        const bool folder = file.ends_with("/");
        // The trailing slash only marks a folder in the table. It is cut off because the refusal
        // is compared with the plain path: "notices/mine/" must be named as ".../notices/mine is a
        // folder".
        const fs::path path = installation.support() / (folder ? file.substr(0, file.size() - 1) : file);
        if (folder) {
            fs::create_directories(path);
        } else {
            WriteFile(path, "the user's own");
        }
        // Taken with the user's entry already in place, so the comparison at the end also proves
        // that this entry is still there with its content.
        const auto before = RuntimeAndBundle(installation);

        const Status refused = installation.Install();
        // The message must name the entry itself and not a folder above it: for the pack it is the
        // path down to pack.bin, not "model-packs".
        EXPECT_NE(refused.message.find(path.native() + (folder ? " is a folder" : " is a file") +
                                       " that no earlier installation put there"),
                  std::string::npos)
            << refused.message;
        EXPECT_EQ(RuntimeAndBundle(installation), before);
    }
}

// An installation stopped at any step, as a kill would stop it: what it leaves is as loadable as the
// file system allows, and the next run finishes it (once the bundle holds its manifest) or undoes
// it, and removes its staging folder and manifest copy.
struct Interrupted {};

TEST(RuntimeInstaller, AnInterruptedInstallationIsFinishedOrUndoneByTheNextRun) {
    const std::string lip = "retarget_lip.onnx";
    // These must be the exact texts that the step observer receives, in the order in which the
    // steps happen. A text that never comes would let the installation run to its end, and the
    // EXPECT_THROW and `stopped` below would report it.
    const std::vector<std::string> steps = {"journal",
                                            "placed models",
                                            "placed model-packs",
                                            "placed accelerators",
                                            "placed notices",
                                            "placed model-manifest.json",
                                            "read back",
                                            "complete"};
    // Without exchange each folder is also stopped with the old one moved aside, the new one not yet
    // in its place: the one moment the runtime is not loadable.
    std::vector<std::string> without_exchange = steps;
    for (const char* folder : {"models", "model-packs", "accelerators", "notices"}) {
        without_exchange.push_back(std::string("moved aside ") + folder);
    }
    // With exchange there are eight stops and without it twelve, so the body runs twenty times,
    // each time in fresh folders.
    for (const bool exchange : {true, false}) {
        for (const std::string& stop : exchange ? steps : without_exchange) {
            SCOPED_TRACE(stop + (exchange ? "" : " (without exchange)"));
            Installation installation;
            ASSERT_TRUE(installation.Install().ok());
            // Also describes the tree after the second, finished run, since the same set is
            // installed again. It is what an undone installation of the other set must come back
            // to.
            const auto first_set = RuntimeAndBundle(installation);
            if (!exchange) installation.request.entry_rename = RenameWithoutExchange;

            // The same set again: the runtime passes the plug-in's check at every step, up to the stop.
            bool stopped = false;
            installation.request.step_observer = [&](const std::string& step) {
                // Between moving a folder aside and putting the new one in, that folder is
                // missing, so the check cannot pass there and is left out for those steps.
                if (!step.starts_with("moved aside ")) {
                    const Status checked = installation.PluginCheck();
                    EXPECT_TRUE(checked.ok()) << "at " << step << ": " << checked.message;
                }
                if (step == stop) {
                    stopped = true;
                    throw Interrupted{};
                }
            };
            EXPECT_THROW((void)installation.Install(), Interrupted);
            ASSERT_TRUE(stopped);
            // Without this the next run would be stopped at the same step again instead of
            // recovering.
            installation.request.step_observer = {};
            ASSERT_TRUE(installation.Install().ok());
            EXPECT_TRUE(LeftoversOf(installation).empty()) << ::testing::PrintToString(LeftoversOf(installation));

            // Another set, stopped there; then a run refused once it began (a held file changed) still
            // finishes or undoes the stopped one first.
            const std::string other(installation.content(lip).size(), 'L');
            testing::OverwriteInPlace(installation.held(lip), other);
            installation.request.models.back().sha256 = Sha256Of(other);
            installation.request.step_observer = [&](const std::string& step) {
                if (step == stop) throw Interrupted{};
            };
            EXPECT_THROW((void)installation.Install(), Interrupted);

            installation.request.step_observer = {};
            // This spoils the digest of the first model, not of the one changed above. The run has
            // to deal with the stopped installation before it finds the mismatch, so what is on
            // disk afterwards comes from recovery alone.
            installation.request.models.front().sha256 = Sha256Of("not the held file");
            EXPECT_FALSE(installation.Install().ok());
            EXPECT_TRUE(LeftoversOf(installation).empty()) << ::testing::PrintToString(LeftoversOf(installation));
            // At "complete" the bundle already holds the new manifest, so recovery keeps the new
            // set. At an earlier stop the bundle still holds the first manifest, and everything
            // must go back to the first set.
            if (stop == "complete") {
                EXPECT_EQ(ReadAll(installation.support() / "models" / "v1" / lip), other);
            } else {
                EXPECT_EQ(RuntimeAndBundle(installation), first_set);
            }
            const Status checked = installation.PluginCheck();
            EXPECT_TRUE(checked.ok()) << checked.message;
        }
    }
}

// What a user puts into the runtime entries after an installation was stopped part-way stays: the
// undo that puts the replaced entries back (the bundle holding no manifest of the stopped run) and
// the removal of its staging folder refuse, naming it, as a run that was not stopped does.
TEST(RuntimeInstaller, TheUndoOfAnInterruptedInstallationNeverRemovesWhatAUserPutThere) {
    struct Case {
        const char* stop;
        bool exchange;
        std::vector<std::string> own;  // below the support folder, put there after the stop; "/": a folder
    };
    for (const Case& c :
         {Case{"placed notices", true, {"notices/read-me.txt", "model-packs/generated-detail-v1/pack.bin"}},
          Case{"read back", true, {"models/v1/mine.onnx"}}, Case{"placed accelerators", true, {"accelerators/mine/"}},
          Case{"placed notices", false, {"notices/read-me.txt", "model-packs/generated-detail-v1/pack.bin"}}}) {
        SCOPED_TRACE(std::string(c.stop) + (c.exchange ? "" : " (without exchange)"));
        Installation installation;
        ASSERT_TRUE(installation.Install().ok());
        // A fresh bundle: no manifest of an earlier installation, so the stopped run is undone.
        fs::remove(installation.manifest());
        if (!c.exchange) installation.request.entry_rename = RenameWithoutExchange;
        installation.request.step_observer = [&](const std::string& step) {
            if (step == c.stop) throw Interrupted{};
        };
        EXPECT_THROW((void)installation.Install(), Interrupted);
        installation.request.step_observer = {};
        std::vector<fs::path> own;
        for (const std::string& name : c.own) {
            own.push_back(installation.support() / (name.ends_with("/") ? name.substr(0, name.size() - 1) : name));
            if (name.ends_with("/")) {
                fs::create_directories(own.back());
            } else {
                // The name is part of the content, so two files of one case that were swapped or
                // mixed up would fail the comparison below.
                WriteFile(own.back(), "the user's own " + name);
            }
        }

        const Status refused = installation.Install();
        EXPECT_FALSE(refused.ok());
        bool named = false;
        for (const fs::path& path : own) {
            // Being named once is enough, since a case may have two entries and the message need
            // not hold both. " is a" fits " is a file" and " is a folder" alike.
            named = named || refused.message.find(path.native() + " is a") != std::string::npos;
        }
        EXPECT_TRUE(named) << refused.message;
        EXPECT_NE(refused.message.find("that no earlier installation put there"), std::string::npos) << refused.message;
        // Although one named entry is enough for the refusal, every entry must have survived it
        // with its content.
        for (size_t i = 0; i < own.size(); ++i) {
            if (c.own[i].ends_with("/")) {
                EXPECT_TRUE(fs::is_directory(own[i])) << own[i];
            } else {
                EXPECT_EQ(ReadAll(own[i]), "the user's own " + c.own[i]) << own[i];
            }
        }

        // Moved out (with the folders the user made for them), the next run undoes the stopped one
        // and installs.
        for (const std::string& name : c.own) {
            // The first two parts of the name are removed:
            // "model-packs/generated-detail-v1/pack.bin" takes the folder "generated-detail-v1"
            // along, which would otherwise be refused as a folder nobody installed. For
            // "models/v1/mine.onnx" that is all of "models/v1", so the next run must also succeed
            // with that folder gone.
            const fs::path relative(name);
            fs::remove_all(installation.support() / *relative.begin() / *std::next(relative.begin()));
        }
        const Status installed = installation.Install();
        ASSERT_TRUE(installed.ok()) << installed.message;
        EXPECT_TRUE(LeftoversOf(installation).empty()) << ::testing::PrintToString(LeftoversOf(installation));
        const Status checked = installation.PluginCheck();
        EXPECT_TRUE(checked.ok()) << checked.message;
    }
}

// An entry the stopped run swapped in and the user then removed: its earlier form comes back from
// the staging folder, though the run that recovers it is refused once it began.
TEST(RuntimeInstaller, AnEntryRemovedAfterAnInterruptedInstallationIsPutBack) {
    Installation installation;
    ASSERT_TRUE(installation.Install().ok());
    fs::remove(installation.manifest());
    // Covers the support folder only and is taken before the stopped run, so it is the state that
    // the recovery has to bring back, including the models removed below.
    const auto installed = Snapshot(installation.support());
    installation.request.step_observer = [&](const std::string& step) {
        // By this step all four folders have been swapped, so the earlier "models" lies in the
        // staging folder and nowhere else.
        if (step == "placed notices") throw Interrupted{};
    };
    EXPECT_THROW((void)installation.Install(), Interrupted);
    installation.request.step_observer = {};
    fs::remove_all(installation.support() / "models");

    installation.request.models.front().sha256 = Sha256Of("not the held file");
    const Status refused = installation.Install();
    // The refusal must be about the held file. That shows that recovery got past the missing
    // folder and that the run went on to check the models.
    EXPECT_NE(refused.message.find("is not the approved file"), std::string::npos) << refused.message;
    EXPECT_TRUE(Snapshot(installation.support()) == installed);
    EXPECT_TRUE(LeftoversOf(installation).empty()) << ::testing::PrintToString(LeftoversOf(installation));
}

// Where two entries cannot be exchanged, after every rename of the installation "model-manifest.json"
// is in place and a folder that is not is in the staging folder, where the next run finds it.
TEST(RuntimeInstaller, WithoutExchangeTheManifestStaysInPlaceAndAMissingFolderIsKeptAside) {
    Installation installation;
    installation.AddModel("stitching.onnx", Content(900, 's'));
    ASSERT_TRUE(installation.Install().ok());
    installation.RemoveModel("stitching.onnx");
    int renames = 0;
    // Stands in for the rename so that the layout can be looked at after each one, including the
    // moments between two steps that no step name marks.
    installation.request.entry_rename = [&](const fs::path& from, const fs::path& to, unsigned flags) {
        const int result = RenameWithoutExchange(from, to, flags);
        // A rename that failed changed nothing, so it is neither counted nor checked, and its
        // result goes back to the installer as it is.
        if (result != 0) return result;
        ++renames;
        EXPECT_TRUE(fs::is_regular_file(installation.support() / "model-manifest.json")) << "after " << from;
        for (const char* folder : {"models", "model-packs", "accelerators", "notices"}) {
            if (fs::exists(installation.support() / folder)) continue;
            bool aside = false;
            for (const fs::directory_entry& entry : fs::directory_iterator(installation.support())) {
                // The name of the staging folder is not known here, so each entry of the support
                // folder is tried for "previous/<folder>"; is_directory is simply false where
                // there is none.
                aside = aside || fs::is_directory(entry.path() / "previous" / folder);
            }
            EXPECT_TRUE(aside) << folder << " is neither in place nor aside, after " << from;
        }
        return result;
    };
    const Status installed = installation.Install();
    ASSERT_TRUE(installed.ok()) << installed.message;
    // Four folders with two renames each and one for the manifest make nine. More are allowed,
    // fewer would mean that a path around the replaced function was taken.
    EXPECT_GE(renames, 9);  // each folder aside and in, and the manifest in
    EXPECT_FALSE(fs::exists(installation.support() / "models" / "v1" / "stitching.onnx"));
    EXPECT_TRUE(LeftoversOf(installation).empty()) << ::testing::PrintToString(LeftoversOf(installation));
    const Status checked = installation.PluginCheck();
    EXPECT_TRUE(checked.ok()) << checked.message;
}

// Only a folder with the name and layout of a staging folder is recovered; a user's folder that
// merely begins like one stays, and one that has the name but not the layout is refused, named.
TEST(RuntimeInstaller, AUsersFolderNamedLikeAStagingFolderIsNeverRemoved) {
    struct Case {
        const char* what;
        const char* file;  // below the support folder
        bool installs;
    };
    // ".install-notes" has five characters after the dash, while ".install-backup" and
    // ".install-Ab12Cd" have six. The first is therefore ignored and the installation goes
    // through; the others are taken for staging folders and refused for what they hold.
    for (const Case& c :
         {Case{"a name no staging folder has", ".install-notes/mine.txt", true},
          Case{"a staging folder's name, with a file of the user's", ".install-backup/mine.txt", false},
          Case{"a staging folder's name, with a folder of the user's", ".install-Ab12Cd/photos/a.jpg", false},
          Case{"a staging folder's layout holding a user's file", ".install-Ab12Cd/new/notices/a.txt", false},
          Case{"a journal that is not an installer's", ".install-Ab12Cd/journal", false}}) {
        SCOPED_TRACE(c.what);
        Installation installation;
        ASSERT_TRUE(installation.Install().ok());
        const fs::path file = installation.support() / c.file;
        WriteFile(file, "the user's own");
        const auto before = RuntimeAndBundle(installation);

        const Status result = installation.Install();
        if (c.installs) {
            EXPECT_TRUE(result.ok()) << result.message;
        } else {
            // The first part of the name is the folder that the refusal must give, however deep
            // the user's file lies in it.
            const fs::path folder = installation.support() / *fs::path(c.file).begin();
            EXPECT_NE(result.message.find(folder.native() + " is not a staging folder this installer left"),
                      std::string::npos)
                << result.message;
            EXPECT_EQ(RuntimeAndBundle(installation), before);
        }
        // Holds for both outcomes: the file must survive an installation that succeeds as well as
        // one that is refused.
        EXPECT_EQ(ReadAll(file), "the user's own");
    }
}

TEST(RuntimeInstaller, LeftoversOfAnInstallerThatMovedEntriesAsideAreUndoneAndRemoved) {
    Installation installation;
    ASSERT_TRUE(installation.Install().ok());
    const auto installed = RuntimeAndBundle(installation);
    // Stopped right after moving the models aside, and during the manifest's write.
    const fs::path left = installation.support() / ".install-Ab12Cd";
    fs::create_directories(left / "previous");
    fs::create_directories(left / "new" / "models" / "v1");
    WriteFile(left / "new" / "models" / "v1" / "retarget_lip.onnx", "half a copy");
    // Moves the real models away, so the support folder has no "models" and the only whole copy is
    // the one in "previous". The half copy in "new" must not be the one that is put in place.
    fs::rename(installation.support() / "models", left / "previous" / "models");
    WriteFile(fs::path(installation.manifest().native() + ".tmp.4242.17.0"), "half a manifest");

    // A run refused once it began still puts the models back and removes what was left.
    installation.request.models.front().sha256 = Sha256Of("not the held file");
    EXPECT_FALSE(installation.Install().ok());
    // The snapshot is older than the leftovers made by hand, so equality proves both that the
    // models are back and that the staging folder and the manifest copy are gone.
    EXPECT_EQ(RuntimeAndBundle(installation), installed);
    const Status checked = installation.PluginCheck();
    EXPECT_TRUE(checked.ok()) << checked.message;
}

// The installed tree is checked as it lies, read back, before the manifest goes into the bundle: a
// file changed between its copy and the manifest is found and the earlier installation stays.
TEST(RuntimeInstaller, AnInstalledFileChangedBeforeTheManifestIsWrittenIsRefused) {
    const std::string lip = "retarget_lip.onnx";
    Installation installation;
    // The earlier installation has one model more than the one refused below, so the two trees
    // differ and the final comparison can tell which of them is in place.
    installation.AddModel("stitching.onnx", Content(900, 's'));
    ASSERT_TRUE(installation.Install().ok());
    installation.RemoveModel("stitching.onnx");
    const auto before = RuntimeAndBundle(installation);

    installation.request.step_observer = [&](const std::string& step) {
        // The last step before "read back": everything is in place under its final name, but the
        // bundle does not have the new manifest yet.
        if (step != "placed model-manifest.json") return;
        std::string changed = installation.content(lip);
        // The size stays at 700 bytes, so the read-back finds the change only by hashing the
        // installed file.
        changed[10] = static_cast<char>(changed[10] ^ 1);
        testing::OverwriteInPlace(installation.support() / "models" / "v1" / lip, changed);
    };
    const Status refused = installation.Install();
    EXPECT_NE(refused.message.find("the installed tree failed the plug-in's check"), std::string::npos)
        << refused.message;
    EXPECT_EQ(RuntimeAndBundle(installation), before);
    const Status checked = installation.PluginCheck();
    EXPECT_TRUE(checked.ok()) << checked.message;
}

// A second installation into the same folder waits for the first: nothing changes while another
// holds the folder's lock, and it installs once that is released.
TEST(RuntimeInstaller, WaitsWhileAnotherInstallationHoldsTheSupportFolder) {
    Installation installation;
    installation.AddModel("stitching.onnx", Content(900, 's'));
    ASSERT_TRUE(installation.Install().ok());
    installation.RemoveModel("stitching.onnx");
    const auto before = RuntimeAndBundle(installation);

    // Held through a pointer so that the lock can be released in the middle of the test by
    // destroying the object.
    auto holder = std::make_unique<platform::ExclusiveFileLock>();
    ASSERT_EQ(holder->Acquire(installation.support().native() + ".lock", {}), platform::FileLockResult::Acquired);
    std::mutex mutex;
    std::condition_variable changed;
    // Both flags are written by the second thread and read by this one, so they are touched only
    // under `mutex`.
    bool waiting = false, finished = false;
    installation.request.lock_wait_notice = [&](const fs::path& lock) {
        EXPECT_EQ(lock, fs::path(installation.support().native() + ".lock"));
        const std::lock_guard<std::mutex> guard(mutex);
        waiting = true;
        changed.notify_all();
    };
    // Needs no mutex: the second thread writes it, and this thread reads it only after the join.
    Status result = Status::Success();
    std::thread second([&] {
        result = installation.Install();
        const std::lock_guard<std::mutex> guard(mutex);
        // Set even if the installer never waits, so that the wait below ends and the test fails
        // with a message instead of hanging.
        finished = true;
        changed.notify_all();
    });
    {
        // The block releases the mutex before the join; the second thread needs it to set
        // `finished` and could not end otherwise.
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return waiting || finished; });
        EXPECT_TRUE(waiting && !finished) << "the second installation did not wait for the lock";
    }
    EXPECT_EQ(RuntimeAndBundle(installation), before);
    // The lock must go before the join, since the second installation waits for it and the join
    // would never return.
    holder.reset();
    second.join();
    EXPECT_TRUE(result.ok()) << result.message;
    EXPECT_FALSE(fs::exists(installation.support() / "models" / "v1" / "stitching.onnx"));
    const Status checked = installation.PluginCheck();
    EXPECT_TRUE(checked.ok()) << checked.message;
}

TEST(RuntimeInstaller, RefusesTheAccountsOwnDataFolder) {
    Installation installation;
    const char* was = ::getenv("XDG_DATA_HOME");
    // Copied into a string at once, because the pointer from getenv may no longer be valid after
    // setenv.
    const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
    ::setenv("XDG_DATA_HOME", (installation.root() / "data").c_str(), 1);
    const Status refused = installation.Install();
    // Restored before the expectations, as the environment is shared by all tests in the process.
    // A variable that was not set is removed again, since one set to an empty text is not the same
    // thing.
    if (saved) {
        ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
    // With XDG_DATA_HOME at <root>/data, the account's own folder is <root>/data/Orrenby/Velmora,
    // exactly the support folder of the request.
    EXPECT_NE(refused.message.find("the support folder " + installation.support().native() +
                                   " is this account's own Velmora data folder"),
              std::string::npos)
        << refused.message;
    EXPECT_FALSE(fs::exists(installation.root() / "data"));
}

TEST(RuntimeInstaller, ABuildApprovingNoModelInstallsNothing) {
    Installation installation;
    // The model files stay in the held folder; only the list of approved rows is empty, so the
    // refusal is about the build and not about the files.
    installation.request.models.clear();
    const Status refused = installation.Install();
    EXPECT_NE(refused.message.find("this build approves no model"), std::string::npos) << refused.message;
    EXPECT_FALSE(fs::exists(installation.root() / "data"));
    // The fixture makes only the plug-in module, so a "Resources" folder in the bundle could only
    // come from the refused run.
    EXPECT_FALSE(fs::exists(installation.manifest().parent_path()));
}

// The installer program of this build, run as a user runs it: a build configured without a
// model-set digest file says that it installs nothing.
TEST(RuntimeInstaller, TheProgramOfABuildApprovingNoModelSaysSo) {
    // The rows in the request do not reach a separate program, which has only the list compiled
    // into it. With a model set compiled in, the message expected below would not come.
    if (!CompiledApprovedModels().empty()) GTEST_SKIP() << "this build approves a model set";
    Installation installation;
    const fs::path err = installation.root() / "stderr.txt";
    // The paths are in single quotes so that the shell passes each as one argument even with
    // spaces in it. The error output goes to a file, because RunProgram is used here only for its
    // exit code.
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
