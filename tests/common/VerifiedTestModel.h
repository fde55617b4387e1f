#pragma once

// Verified bytes of a test model file, proven against the file's own size and SHA-256, for tests
// that build sessions from fixtures outside the approved set.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "install/Sha256.h"
#include "install/ModelIntegrity.h"

namespace velmora::inference::testing {

inline VerifiedModelBytes VerifiedTestModel(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read test model " + path.string());
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    VerifiedModelBytes model;
    const Status read = ReadModelWithExactIdentity(path, path.filename().native(), bytes.size(), Sha256Hex(bytes),
                                                   CancelCallback{}, model);
    if (!read.ok()) throw std::runtime_error("cannot verify test model " + path.string() + ": " + read.message);
    return model;
}

}  // namespace velmora::inference::testing
