#pragma once

// Scratch folders, files and digests for the integrity tests, plus a guard for the hashing observer.

#include <sodium.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "install/ModelFileIdentityInternal.h"
#include "tests/common/ScratchDirectory.h"

namespace velmora::inference::testing {

inline std::string Sha256Of(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
        text.push_back(kHex[byte >> 4]);
        text.push_back(kHex[byte & 0x0F]);
    }
    return text;
}

// Content of `size` bytes that differs for each seed.
inline std::string Content(size_t size, char seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + static_cast<char>(i * 31 + i / 4096));
    return bytes;
}

inline void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Overwrites the bytes of an existing file in place (same inode).
inline void OverwriteInPlace(const std::filesystem::path& path, std::string_view bytes) {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(0);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot overwrite " + path.string());
}

// Sets the modification time to a fixed instant long past, so that a later write is seen as a
// change whatever the file system's time granularity.
inline void SetOldModificationTime(const std::filesystem::path& path) {
    struct timespec times[2];
    times[0].tv_sec = 1000000000;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed");
}

class ScratchDirectory : public test_support::ScratchDirectory {
public:
    ScratchDirectory() : test_support::ScratchDirectory("integrity") {}
};

// Installs a hashing observer for the life of the guard.
class ScopedHashObserver {
public:
    explicit ScopedHashObserver(HashBlockObserver observer) { SetHashBlockObserverForTesting(std::move(observer)); }
    ~ScopedHashObserver() { SetHashBlockObserverForTesting({}); }
    ScopedHashObserver(const ScopedHashObserver&) = delete;
    ScopedHashObserver& operator=(const ScopedHashObserver&) = delete;
};

}  // namespace velmora::inference::testing
