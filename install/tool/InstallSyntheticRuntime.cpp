// velmora-install-synthetic-runtime MODEL_DIR SUPPORT_DIR BUNDLE_DIR
//
// Demo builds only: does what the signed installer does for a release, with the synthetic models
// the build generated and approved. It lays the approved models out below SUPPORT_DIR as the
// machine-wide runtime ("models/v1/", "model-manifest.json" and the empty "model-packs",
// "accelerators" and "notices" folders), writes BUNDLE_DIR/Contents/Resources/runtime-integrity.sha256
// for exactly that tree, and checks the tree against it as the plug-in will.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "install/Sha256.h"
#include "install/ModelIntegrity.h"
#include "install/RuntimeIntegrityManifest.h"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

int Fail(const std::string& message) {
    std::cerr << "velmora-install-synthetic-runtime: " << message << "\n";
    inference::ShutdownModelIntegrityVerification();
    return 1;
}

bool WriteFile(const fs::path& path, const std::string& bytes) {
    // Written beside the target and renamed, so a reader never sees half a manifest.
    const fs::path staging = path.string() + ".staging";
    {
        std::ofstream out(staging, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) return false;
    }
    std::error_code error;
    fs::rename(staging, path, error);
    return !error;
}

std::string ManifestLine(const std::string& sha256, uint64_t size, const std::string& path) {
    return sha256 + "\t" + std::to_string(size) + "\t" + path + "\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: velmora-install-synthetic-runtime MODEL_DIR SUPPORT_DIR BUNDLE_DIR\n";
        return 2;
    }
    const fs::path models(argv[1]);
    const fs::path support(argv[2]);
    const fs::path bundle(argv[3]);
    if (!inference::CompiledModelSetIsSynthetic()) {
        return Fail("this build does not approve the synthetic model set");
    }
    const std::vector<inference::ApprovedModelRow> rows = inference::CompiledApprovedModels();
    if (rows.empty()) return Fail("the approved model set is empty");

    // Nothing unlisted may lie in the runtime folders: start from an empty tree every time. Only a
    // folder that is plainly the product's support folder is ever cleared.
    if (support.filename() != "Velmora" || support.parent_path().filename() != "Orrenby") {
        return Fail("the support folder must end in Orrenby/Velmora, not " + support.string());
    }
    std::error_code error;
    fs::remove_all(support, error);
    if (error) return Fail("cannot clear " + support.string() + ": " + error.message());
    const fs::path modelDirectory = support / "models" / "v1";
    for (const fs::path& folder :
         {modelDirectory, support / "model-packs", support / "accelerators", support / "notices"}) {
        fs::create_directories(folder, error);
        if (error) return Fail("cannot create " + folder.string() + ": " + error.message());
    }

    std::string entries;
    std::ostringstream json;
    json << "{\n  \"format\": \"velmora-model-manifest-v1\",\n  \"modelSet\": \"" << inference::CompiledModelSetSha256()
         << "\",\n  \"synthetic\": true,\n  \"models\": [";
    for (size_t i = 0; i < rows.size(); ++i) {
        const inference::ApprovedModelRow& row = rows[i];
        const fs::path installed = modelDirectory / row.name;
        fs::copy_file(models / row.name, installed, fs::copy_options::overwrite_existing, error);
        if (error) return Fail("cannot install " + row.name + ": " + error.message());
        // What is laid out must be the approved file itself.
        const Status proven = inference::VerifyModelWithExactIdentity(installed, row.name, row.size, row.sha256, {});
        if (!proven.ok()) return Fail(row.name + ": " + proven.message);
        const std::string relative = "models/v1/" + row.name;
        entries += ManifestLine(row.sha256, row.size, relative);
        json << (i == 0 ? "\n" : ",\n") << "    {\"file\": \"" << relative << "\", \"size\": " << row.size
             << ", \"sha256\": \"" << row.sha256 << "\"}";
    }
    json << "\n  ]\n}\n";
    const std::string shared = json.str();
    if (!WriteFile(support / "model-manifest.json", shared)) return Fail("cannot write model-manifest.json");
    entries += ManifestLine(inference::Sha256Hex(shared), shared.size(), "model-manifest.json");

    const fs::path resources = bundle / "Contents" / "Resources";
    fs::create_directories(resources, error);
    if (error) return Fail("cannot create " + resources.string() + ": " + error.message());
    if (!WriteFile(resources / "runtime-integrity.sha256",
                   inference::RuntimeIntegrityManifestHeader() + "\n" + entries)) {
        return Fail("cannot write the runtime manifest into " + resources.string());
    }

    // The same reading and checking the plug-in does when it loads its runtime.
    const inference::RuntimeIntegrityManifest manifest =
        inference::ReadRuntimeIntegrityManifest(bundle / "Contents" / "Linux-x86-64" / "Velmora.ofx");
    const Status checked = inference::VerifyInstalledRuntimeTree(manifest, support);
    if (!checked.ok()) return Fail(checked.message);
    std::cout << "velmora-install-synthetic-runtime: " << rows.size() << " synthetic models installed in "
              << support.string() << "\n";
    inference::ShutdownModelIntegrityVerification();
    return 0;
}
