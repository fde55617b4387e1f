#pragma once

// Where the system's installed and per-user files live. Every function computes the path on each
// call and creates, checks and opens nothing. When the platform names no base folder the function
// throws std::runtime_error with "macOS <label> lookup failed" (labels "local Application Support",
// "user Application Support", "user Library", "user caches"); other texts embed these messages.

#include <filesystem>

namespace velmora {

std::filesystem::path InstalledModelDirectory();
std::filesystem::path InstalledMlxAcceleratorDirectory();
std::filesystem::path InstalledGeneratedDetailDirectory();
std::filesystem::path UserMlxAcceleratorDirectory();
std::filesystem::path UserGeneratedDetailDirectory();
std::filesystem::path UserPresetFile();
std::filesystem::path UserRightsLedgerFile();
std::filesystem::path UserLogFile();
std::filesystem::path UserCacheDirectory();

}  // namespace velmora
