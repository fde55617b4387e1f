/*
 * Computes SHA-256 names for files and image sequences: a locator built from path, size,
 * modification time and sampled content, and an identity that covers every byte. A locator is
 * resolved first and then passed to the identity or stamp call, which compares it with fresh
 * observations of the file and reports FileChanged when they disagree. Sequences fold per-frame
 * locators or identities into one digest, with an empty string marking an absent frame. Sampled
 * digests are shared between calls through a process-wide memo guarded by a mutex.
 */
#include "rights/SourceIdentityInternal.h"

#include "rights/NativeFileInternal.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace velmora::rights {

namespace {

namespace fs = std::filesystem;
using internal::NativeFileState;
using internal::NativeReadHandle;

// Each label opens a different kind of digest, so equal field bytes hashed for different purposes
// do not give the same value. Editing a label changes every value derived from it, and values
// computed earlier no longer match.
constexpr std::string_view kSampledContentLabel = "velmora-sampled-content-v1";
constexpr std::string_view kReuseStampLabel = "velmora-source-reuse-stamp-v1";
constexpr std::string_view kSequenceIdentityLabel = "velmora-image-sequence-identity-v1";
constexpr std::string_view kObservationLabel = "velmora-image-sequence-observation-v1";
// Hashed right after the shared locator prefix, which keeps single-file and sequence locators
// apart.
constexpr std::string_view kLocatorKind = "file-stat-sampled-v2";
constexpr std::string_view kSequenceKind = "image-sequence-v1";

constexpr std::size_t kMaxPathBytes = 65536;
// One sample is 64 KiB, which is also the size of the buffer the samples are read through.
constexpr uint64_t kSampleWindow = 65536;
// Up to this size the three samples would overlap or just touch, so the whole file is read. At
// exactly 196,608 bytes they would start at 0, 65,536 and 131,072 and leave no gap; one byte more
// and a gap appears.
constexpr uint64_t kWholeSampleLimit = 3 * kSampleWindow;  // 196,608 bytes
// Cancellation is polled once per read of this size, so it also bounds how much is hashed between
// two polls.
constexpr std::size_t kIdentityReadBytes = 262144;
constexpr std::size_t kMemoCapacity = 256;

// File systems that invent inode numbers, so a locator must not depend on them.
constexpr long kMsdosSuperMagic = 0x4d44;
constexpr long kExfatSuperMagic = 0x2011BAB0;

using Digest = std::array<unsigned char, crypto_hash_sha256_BYTES>;

// Written by CaptureFileSnapshot only on full success, so the three values describe the same
// observation.
struct FileSnapshot {
    fs::path path;  // canonical
    uint64_t size = 0;
    std::string locator;
};

// Incremental SHA-256 that remembers whether any step failed.
class HashUpdate {
public:
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    HashUpdate() { ok_ = sodium_init() >= 0 && crypto_hash_sha256_init(&state_) == 0; }
    // After the first failure later calls do nothing, which lets callers chain many steps and test
    // the outcome once in Finish.
    void Bytes(const void* data, std::size_t size) {
        if (ok_) ok_ = crypto_hash_sha256_update(&state_, static_cast<const unsigned char*>(data), size) == 0;
    }
    void Text(std::string_view text) { Bytes(text.data(), text.size()); }
    void Byte(unsigned char value) { Bytes(&value, 1); }
    // The byte order is fixed so that digests do not depend on the machine: 0x0102 is hashed as
    // six zero bytes, then 01 and 02.
    void BigEndian(uint64_t value) {
        unsigned char bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (56 - 8 * i));
        Bytes(bytes, sizeof bytes);
    }
    // Negative values keep their two's complement bits, so -1 is hashed as eight 0xFF bytes.
    void BigEndian(int64_t value) { BigEndian(static_cast<uint64_t>(value)); }
    // Finalising uses up the state, so nothing may be added afterwards.
    bool Finish(Digest& digest) {
        if (ok_) ok_ = crypto_hash_sha256_final(&state_, digest.data()) == 0;
        return ok_;
    }
    bool ok() const { return ok_; }

private:
    crypto_hash_sha256_state state_{};
    bool ok_ = false;
};

bool DigestToHex(const Digest& digest, std::string& out) {
    // 64 digits plus the terminating NUL that sodium_bin2hex writes; the NUL is not copied to
    // `out`.
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    if (sodium_bin2hex(hex, sizeof hex, digest.data(), digest.size()) == nullptr) return false;
    out.assign(hex, crypto_hash_sha256_BYTES * 2);
    return true;
}

// Finishes a framed digest and writes it behind `prefix`.
SourceLedgerStatus FinishPrefixed(HashUpdate& hash, std::string_view prefix, std::string& out) {
    // A failure in any earlier hashing step surfaces here as CryptographyUnavailable, and `out` is
    // then left alone.
    Digest digest;
    std::string hex;
    if (!hash.Finish(digest) || !DigestToHex(digest, hex)) return SourceLedgerStatus::CryptographyUnavailable;
    out.assign(prefix);
    out += hex;
    return SourceLedgerStatus::Ok;
}

// Upper-case digits are refused, so a digest has a single spelling and plain string comparison is
// enough elsewhere.
bool IsPrefixedLowerHex(std::string_view text, std::string_view prefix) noexcept {
    if (text.size() != prefix.size() + 64 || text.substr(0, prefix.size()) != prefix) return false;
    for (char c : text.substr(prefix.size())) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool CancellationWasRequested(const CancelCallback& cancel) noexcept { return CancelRequested(cancel); }

// ENOTDIR means a parent in the path is not a directory, so the file is just as absent as with
// ENOENT.
bool IsMissingError(int error) noexcept { return error == ENOENT || error == ENOTDIR; }

// Read-only, close-on-exec, links followed. Non-blocking so that a special file swapped in for
// the regular file cannot stall the caller; regular files are unaffected.
SourceLedgerStatus OpenNativeReadHandle(const fs::path& path, SourceLedgerStatus missing, NativeReadHandle& handle) {
    handle.Close();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    // The caller decides what absence means: NotRegularFile when the path is first looked at,
    // FileChanged once a file has already been seen there.
    if (fd < 0) return IsMissingError(errno) ? missing : SourceLedgerStatus::IoError;
    handle.fd = fd;
    return SourceLedgerStatus::Ok;
}

// Describes the open descriptor and not a name, so a rename cannot alter which file is being
// described. `state` is written only on success.
SourceLedgerStatus CaptureNativeFileState(int fd, NativeFileState& state) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return SourceLedgerStatus::IoError;
    if (!S_ISREG(info.st_mode) || info.st_size < 0) return SourceLedgerStatus::NotRegularFile;
    state = internal::NativeFileStateFrom(info);
    return SourceLedgerStatus::Ok;
}

// Opens the path afresh to learn which file the name refers to now; compared with the state of a
// descriptor already held, this exposes a replacement by rename. Absent and non-regular both
// become FileChanged, because callers have already seen a regular file at this path.
SourceLedgerStatus CapturePathNativeFileState(const fs::path& path, NativeFileState& state) {
    NativeReadHandle handle;
    const SourceLedgerStatus opened = OpenNativeReadHandle(path, SourceLedgerStatus::FileChanged, handle);
    if (opened != SourceLedgerStatus::Ok) return opened;
    const SourceLedgerStatus captured = CaptureNativeFileState(handle.fd, state);
    return captured == SourceLedgerStatus::NotRegularFile ? SourceLedgerStatus::FileChanged : captured;
}

bool HasSynthesisedInodes(int fd) {
    struct statfs info {};
    // If the file system cannot be queried, the inode is treated as unstable and stays out of the
    // locator.
    if (::fstatfs(fd, &info) != 0) return true;
    const long type = static_cast<long>(info.f_type);
    return type == kMsdosSuperMagic || type == kExfatSuperMagic;
}

// Folds the pair into one count, so 2 s and 5 ns give 2,000,000,005. The product is taken unsigned
// because signed overflow is undefined behaviour.
int64_t ModifiedNanoseconds(const NativeFileState& state) {
    // Wrapping arithmetic: the value is only hashed, never compared as a time.
    return static_cast<int64_t>(static_cast<uint64_t>(state.modified.seconds) * 1000000000ULL +
                                static_cast<uint64_t>(state.modified.nanoseconds));
}

// Positioned reads of one window into the shared buffer, hashed as they arrive.
SourceLedgerStatus HashWindow(int fd, uint64_t offset, uint64_t length, std::vector<unsigned char>& buffer,
                              HashUpdate& hash) {
    // A read may return less than asked, so offset and length move by what actually arrived. A
    // zero length, as for an empty file, reads nothing and succeeds.
    while (length > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(length, buffer.size()));
        const ssize_t count = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
        if (count < 0) {
            if (errno == EINTR) continue;
            return SourceLedgerStatus::IoError;
        }
        // End of file inside the window means the file is now shorter than the size the window was
        // computed from.
        if (count == 0) return SourceLedgerStatus::FileChanged;
        hash.Bytes(buffer.data(), static_cast<std::size_t>(count));
        offset += static_cast<uint64_t>(count);
        length -= static_cast<uint64_t>(count);
    }
    return SourceLedgerStatus::Ok;
}

SourceLedgerStatus DigestSampledContent(int fd, uint64_t size, Digest& digest) {
    HashUpdate hash;
    hash.Text(kSampledContentLabel);
    hash.Byte(0);
    // With the size included, two files whose samples agree but whose lengths differ get different
    // digests. Bytes between the samples do not take part, which is why the identity reads the
    // whole file instead.
    hash.BigEndian(size);
    if (!hash.ok()) return SourceLedgerStatus::CryptographyUnavailable;
    std::vector<unsigned char> buffer(kSampleWindow);
    SourceLedgerStatus status = SourceLedgerStatus::Ok;
    if (size <= kWholeSampleLimit) {
        status = HashWindow(fd, 0, size, buffer, hash);
    } else {
        // The size exceeds three windows here, so the subtractions cannot wrap and the windows do
        // not overlap. For 1,000,000 bytes the offsets are 0, 467,232 and 934,464.
        const uint64_t windows[] = {0, size / 2 - kSampleWindow / 2, size - kSampleWindow};
        for (uint64_t offset : windows) {
            status = HashWindow(fd, offset, kSampleWindow, buffer, hash);
            if (status != SourceLedgerStatus::Ok) break;
        }
    }
    if (status != SourceLedgerStatus::Ok) return status;
    return hash.Finish(digest) ? SourceLedgerStatus::Ok : SourceLedgerStatus::CryptographyUnavailable;
}

// Sampled digests already computed in this process, each valid only for the exact file state.
class SampledDigestMemo {
public:
    // Store keeps at most one entry per path, and the state says which version of the file the
    // digest belongs to.
    struct Entry {
        std::string path_bytes;
        NativeFileState state;
        Digest digest{};
        uint64_t last_use = 0;
    };

    // Both path and state must match, so an entry for an older version of the file is a miss and
    // stays until Store overwrites it. Even a lookup needs the lock, since a hit updates the usage
    // counter.
    bool Find(std::string_view path_bytes, const NativeFileState& state, Digest& digest) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Entry& entry : entries_) {
            if (entry.path_bytes == path_bytes && entry.state == state) {
                entry.last_use = ++use_counter_;
                digest = entry.digest;
                return true;
            }
        }
        return false;
    }

    void Store(std::string_view path_bytes, const NativeFileState& state, const Digest& digest) {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry* target = nullptr;
        for (Entry& entry : entries_) {
            if (entry.path_bytes == path_bytes) {
                target = &entry;
                break;
            }
        }
        // A new path takes a fresh slot until there are 256 entries; after that the least recently
        // used one is overwritten. With last_use values 7, 3 and 9, the entry holding 3 goes.
        if (target == nullptr) {
            if (entries_.size() < kMemoCapacity) {
                // The pointer is taken after the vector has grown, so it stays valid for the
                // writes below.
                target = &entries_.emplace_back();
            } else {
                target = &entries_.front();
                for (Entry& entry : entries_) {
                    if (entry.last_use < target->last_use) target = &entry;
                }
            }
        }
        target->path_bytes.assign(path_bytes);
        target->state = state;
        target->digest = digest;
        target->last_use = ++use_counter_;
    }

private:
    std::mutex mutex_;
    std::vector<Entry> entries_;
    // Advanced by hits and stores alike, under the lock; a larger value means more recent use.
    uint64_t use_counter_ = 0;
};

SampledDigestMemo& ProcessSampledDigestMemo() {
    // As no destructor runs at exit, a thread or static destructor that calls in late still finds
    // a valid object.
    static SampledDigestMemo* memo = new SampledDigestMemo();  // never destroyed
    return *memo;
}

// `state` must come from `fd`, because it serves as the memo key, as the reference for the check
// after sampling and as the source of the hashed fields. Device and change time guard the sampling
// but do not enter the locator.
SourceLedgerStatus BuildSampledLocator(int fd, std::string_view path_bytes, const NativeFileState& state,
                                       bool inode_stable, std::string& locator) {
    Digest digest{};
    // A hit avoids reading the file's content at all.
    if (!ProcessSampledDigestMemo().Find(path_bytes, state, digest)) {
        const SourceLedgerStatus sampled = DigestSampledContent(fd, static_cast<uint64_t>(state.size), digest);
        if (sampled != SourceLedgerStatus::Ok) return sampled;
        // A write during sampling could mix old and new bytes in one digest, so the descriptor is
        // examined again and must show the same file, size and times.
        NativeFileState after;
        if (CaptureNativeFileState(fd, after) != SourceLedgerStatus::Ok) return SourceLedgerStatus::FileChanged;
        if (after.device != state.device || after.inode != state.inode || after.size != state.size ||
            !(after.modified == state.modified) || !(after.changed == state.changed)) {
            return SourceLedgerStatus::FileChanged;
        }
        // Stored only after that check, so a digest from a file that changed during sampling never
        // reaches the memo.
        ProcessSampledDigestMemo().Store(path_bytes, state, digest);
    }
    internal::SampledLocatorFields fields;
    fields.kind = kLocatorKind;
    fields.path_bytes = path_bytes;
    fields.size = static_cast<uint64_t>(state.size);
    fields.modified_ns = ModifiedNanoseconds(state);
    fields.inode_stable = inode_stable;
    // An unstable inode is replaced by zero, so it cannot make the locator differ the next time
    // the file is looked at.
    fields.inode = inode_stable ? state.inode : 0;
    fields.content_digest = digest;
    return internal::ComposeSampledSourceLocator(fields, locator);
}

// The result is a view into `canonical`, which must outlive it. The bytes are used as the file
// system gives them, without any normalising.
std::string_view CanonicalPathBytes(const fs::path& canonical) { return canonical.native(); }

SourceLedgerStatus CaptureFileSnapshot(const fs::path& path, FileSnapshot& snapshot) {
    if (path.empty()) return SourceLedgerStatus::InvalidArgument;
    std::error_code error;
    // Resolving links and relative parts first means that different spellings of one path lead to
    // the same locator.
    fs::path canonical = fs::canonical(path, error);
    if (error) {
        // Absence is kept apart from other errors because ResolveSequenceLocator skips a frame
        // that reports NotRegularFile but gives up on IoError.
        return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory
                   ? SourceLedgerStatus::NotRegularFile
                   : SourceLedgerStatus::IoError;
    }
    const fs::file_status status = fs::status(canonical, error);
    if (error) return SourceLedgerStatus::IoError;
    // Tested before opening, so directories and devices are normally turned away without being
    // opened.
    if (!fs::is_regular_file(status)) return SourceLedgerStatus::NotRegularFile;
    const std::uintmax_t size = fs::file_size(canonical, error);
    if (error) return SourceLedgerStatus::IoError;

    NativeReadHandle handle;
    SourceLedgerStatus result = OpenNativeReadHandle(canonical, SourceLedgerStatus::NotRegularFile, handle);
    if (result != SourceLedgerStatus::Ok) return result;
    NativeFileState state;
    result = CaptureNativeFileState(handle.fd, state);
    if (result != SourceLedgerStatus::Ok) return result;
    // The first size was read by name and this one through the descriptor; a difference means the
    // file was altered or replaced in between.
    if (static_cast<std::uintmax_t>(state.size) != size) return SourceLedgerStatus::FileChanged;

    const std::string_view path_bytes = CanonicalPathBytes(canonical);
    if (path_bytes.empty() || path_bytes.size() > kMaxPathBytes) return SourceLedgerStatus::InvalidArgument;
    std::string locator;
    result = BuildSampledLocator(handle.fd, path_bytes, state, !HasSynthesisedInodes(handle.fd), locator);
    if (result != SourceLedgerStatus::Ok) return result;
    // `path_bytes` points into `canonical`, so this move has to wait until the locator is built.
    snapshot.path = std::move(canonical);
    snapshot.size = static_cast<uint64_t>(state.size);
    snapshot.locator = std::move(locator);
    return SourceLedgerStatus::Ok;
}

// Covers the file's state alone, without path or content. The label is followed by seven values of
// eight bytes each, 56 in total, so no separators are needed.
SourceLedgerStatus BuildSourceReuseStamp(const NativeFileState& state, SourceReuseStamp& stamp) {
    HashUpdate hash;
    hash.Text(kReuseStampLabel);
    hash.BigEndian(state.device);
    hash.BigEndian(state.inode);
    hash.BigEndian(state.size);
    hash.BigEndian(state.modified.seconds);
    hash.BigEndian(state.modified.nanoseconds);
    hash.BigEndian(state.changed.seconds);
    hash.BigEndian(state.changed.nanoseconds);
    Digest digest;
    std::string hex;
    if (!hash.Finish(digest) || !DigestToHex(digest, hex)) return SourceLedgerStatus::CryptographyUnavailable;
    stamp.digest = std::move(hex);
    stamp.valid = true;
    return SourceLedgerStatus::Ok;
}

// Any failure to observe the file as it was counts as a change.
SourceLedgerStatus AsFileChanged(SourceLedgerStatus status) {
    return status == SourceLedgerStatus::Ok ? status : SourceLedgerStatus::FileChanged;
}

// Looks at the file repeatedly around one full read: snapshot, path (p1), descriptor (f1), path
// (p2), read, descriptor (f2), snapshot, path (p3). Disagreement between them ends in FileChanged,
// so a replacement or write noticed along the way yields no identity. The outputs are written only
// at the end, and exceptions are left to the callers to catch.
SourceLedgerStatus ComputeFileIdentity(const fs::path& path, std::string_view expected_locator, std::string& identity,
                                       const CancelCallback& cancel, SourceReuseStamp* stamp) {
    if (!IsWellFormedLocator(expected_locator)) return SourceLedgerStatus::InvalidArgument;
    FileSnapshot snapshot;
    SourceLedgerStatus status = CaptureFileSnapshot(path, snapshot);
    if (status != SourceLedgerStatus::Ok) return status;
    // Stops before the expensive read when the path, time, size or samples no longer match what
    // the caller resolved.
    if (snapshot.locator != expected_locator) return SourceLedgerStatus::FileChanged;

    NativeFileState p1;
    if (CapturePathNativeFileState(snapshot.path, p1) != SourceLedgerStatus::Ok ||
        static_cast<uint64_t>(p1.size) != snapshot.size) {
        return SourceLedgerStatus::FileChanged;
    }
    if (CancellationWasRequested(cancel)) return SourceLedgerStatus::Cancelled;

    NativeReadHandle handle;
    status = OpenNativeReadHandle(snapshot.path, SourceLedgerStatus::FileChanged, handle);
    if (status != SourceLedgerStatus::Ok) return status;
    NativeFileState f1;
    // Equal device and inode show that the file opened here is the one the path named at p1.
    // Without this, a file renamed into place between the two opens could be hashed instead.
    if (CaptureNativeFileState(handle.fd, f1) != SourceLedgerStatus::Ok || f1.device != p1.device ||
        f1.inode != p1.inode || static_cast<uint64_t>(f1.size) != snapshot.size) {
        return SourceLedgerStatus::FileChanged;
    }
    // Looking at the name again after opening puts the open between two checks of the path; p2 is
    // also the reference for p3.
    NativeFileState p2;
    if (CapturePathNativeFileState(snapshot.path, p2) != SourceLedgerStatus::Ok || p2.device != f1.device ||
        p2.inode != f1.inode) {
        return SourceLedgerStatus::FileChanged;
    }

    // No label or length goes in, so the digits after the prefix are the plain SHA-256 of the
    // file's content.
    HashUpdate hash;
    if (!hash.ok()) return SourceLedgerStatus::CryptographyUnavailable;
    std::vector<unsigned char> buffer(kIdentityReadBytes);
    if (CancellationWasRequested(cancel)) return SourceLedgerStatus::Cancelled;
    uint64_t total = 0;
    // Reads to the end of the file and not to the recorded size, so that bytes appended meanwhile
    // are counted and show up in the comparison of totals.
    for (;;) {
        const ssize_t count = ::read(handle.fd, buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            return SourceLedgerStatus::IoError;
        }
        if (count == 0) break;
        const uint64_t added = static_cast<uint64_t>(count);
        // Tested before adding, because an unsigned sum would wrap silently.
        if (total > UINT64_MAX - added) return SourceLedgerStatus::FileChanged;
        total += added;
        hash.Bytes(buffer.data(), static_cast<std::size_t>(count));
        if (!hash.ok()) return SourceLedgerStatus::CryptographyUnavailable;
        if (CancellationWasRequested(cancel)) return SourceLedgerStatus::Cancelled;
    }
    if (CancellationWasRequested(cancel)) return SourceLedgerStatus::Cancelled;

    NativeFileState f2;
    // If f1 reported 1,000 bytes and 1,200 were read, the totals differ and the digest is dropped,
    // as it is when the two states differ.
    if (CaptureNativeFileState(handle.fd, f2) != SourceLedgerStatus::Ok || !(f2 == f1) ||
        total != static_cast<uint64_t>(f1.size)) {
        return SourceLedgerStatus::FileChanged;
    }
    FileSnapshot after;
    // Starts from the caller's `path` and not the canonical one, so a link that now points
    // elsewhere is noticed. For an unchanged file the sampled digest usually comes from the memo,
    // which makes this second snapshot cheap.
    if (CaptureFileSnapshot(path, after) != SourceLedgerStatus::Ok || after.locator != expected_locator ||
        after.size != snapshot.size) {
        return SourceLedgerStatus::FileChanged;
    }
    NativeFileState p3;
    // The last look confirms that the name still refers to the same file in the same state as just
    // before the read.
    if (AsFileChanged(CapturePathNativeFileState(after.path, p3)) != SourceLedgerStatus::Ok || !(p3 == p2)) {
        return SourceLedgerStatus::FileChanged;
    }

    std::string result;
    status = FinishPrefixed(hash, kRightsSourceIdentityPrefix, result);
    if (status != SourceLedgerStatus::Ok) return status;
    // The stamp is optional: if it cannot be built, the identity is still returned and the
    // caller's stamp keeps the value it had on entry.
    if (stamp != nullptr) {
        SourceReuseStamp taken;
        if (BuildSourceReuseStamp(f2, taken) == SourceLedgerStatus::Ok) *stamp = std::move(taken);
    }
    identity = std::move(result);
    return SourceLedgerStatus::Ok;
}

bool FrameCountValid(std::size_t count) { return count >= 1 && count <= kMaxSequenceFrames; }

// Because the range is hashed, the same frames numbered from another start give a different
// digest.
void HashSequenceRange(HashUpdate& hash, int64_t first_frame, int64_t last_frame, std::size_t count) {
    hash.BigEndian(first_frame);
    hash.BigEndian(last_frame);
    hash.BigEndian(static_cast<uint64_t>(count));
}

// Presence byte per frame, then the frame's text when present; every present text must pass.
bool HashSequenceEntries(HashUpdate& hash, const std::vector<std::string>& entries,
                         bool (*well_formed)(std::string_view) noexcept) {
    // Absent frames still contribute a byte, so positions count: A, gap, B is hashed as 1 A 0 1 B,
    // while A, B, gap is 1 A 1 B 0. Entries need no length, since well-formed ones of a kind all
    // have the same size.
    for (const std::string& entry : entries) {
        if (entry.empty()) {
            hash.Byte(0);
            continue;
        }
        if (!well_formed(entry)) return false;
        hash.Byte(1);
        hash.Text(entry);
    }
    return true;
}

// Shared by locators and identities, which differ in label, kind, accepted entry form and output
// prefix. `out` stays empty unless the result is Ok.
SourceLedgerStatus FinishSequenceDigest(std::string_view label, std::string_view kind, int64_t first_frame,
                                        int64_t last_frame, const std::vector<std::string>& entries,
                                        bool (*well_formed)(std::string_view) noexcept, std::string_view prefix,
                                        std::string& out) {
    out.clear();
    if (!FrameCountValid(entries.size())) return SourceLedgerStatus::InvalidArgument;
    HashUpdate hash;
    hash.Text(label);
    hash.Byte(0);
    // An empty kind adds neither text nor separator; ComposeSequenceIdentity uses this, as its
    // label already sets it apart.
    if (!kind.empty()) {
        hash.Text(kind);
        hash.Byte(0);
    }
    HashSequenceRange(hash, first_frame, last_frame, entries.size());
    if (!HashSequenceEntries(hash, entries, well_formed)) return SourceLedgerStatus::InvalidArgument;
    std::string result;
    const SourceLedgerStatus status = FinishPrefixed(hash, prefix, result);
    if (status == SourceLedgerStatus::Ok) out = std::move(result);
    return status;
}

}  // namespace

const char* ToString(SourceLedgerStatus value) noexcept {
    // Without a default case, compilers can warn when a new enumerator has no text; values outside
    // the enumeration fall through to "unknown".
    switch (value) {
        case SourceLedgerStatus::Ok: return "ok";
        case SourceLedgerStatus::NotFound: return "not-found";
        case SourceLedgerStatus::Cancelled: return "cancelled";
        case SourceLedgerStatus::InvalidArgument: return "invalid-argument";
        case SourceLedgerStatus::NotRegularFile: return "not-regular-file";
        case SourceLedgerStatus::FileChanged: return "file-changed";
        case SourceLedgerStatus::IoError: return "io-error";
        case SourceLedgerStatus::TooLarge: return "too-large";
        case SourceLedgerStatus::TooManyRecords: return "too-many-records";
        case SourceLedgerStatus::Malformed: return "malformed";
        case SourceLedgerStatus::IdentityMismatch: return "identity-mismatch";
        case SourceLedgerStatus::ReceiptMismatch: return "receipt-mismatch";
        case SourceLedgerStatus::CryptographyUnavailable: return "cryptography-unavailable";
        case SourceLedgerStatus::DurabilityFailure: return "durability-failure";
        case SourceLedgerStatus::InternalFailure: return "internal-failure";
    }
    return "unknown";
}

// Tests the form only: a text that passes need not belong to any existing file.
bool IsWellFormedLocator(std::string_view text) noexcept {
    return IsPrefixedLowerHex(text, kRightsSourceLocatorPrefix);
}

bool IsWellFormedIdentity(std::string_view text) noexcept {
    return IsPrefixedLowerHex(text, kRightsSourceIdentityPrefix);
}

namespace internal {

SourceLedgerStatus ComposeSampledSourceLocator(const SampledLocatorFields& fields, std::string& locator) {
    locator.clear();
    if (fields.kind.empty() || fields.path_bytes.empty() || fields.path_bytes.size() > kMaxPathBytes) {
        return SourceLedgerStatus::InvalidArgument;
    }
    // The order and width of these fields define the locator, so any change here makes every
    // earlier locator stop matching.
    HashUpdate hash;
    hash.Text(kRightsSourceLocatorPrefix);
    hash.Byte(0);
    hash.Text(fields.kind);
    hash.Byte(0);
    hash.BigEndian(fields.reserved);
    // The length goes ahead of the path so that path bytes cannot be confused with the fields that
    // follow.
    hash.BigEndian(static_cast<uint64_t>(fields.path_bytes.size()));
    hash.Text(fields.path_bytes);
    hash.BigEndian(fields.size);
    hash.BigEndian(fields.modified_ns);
    // The flag separates an inode that really is zero from one that was left out, since both are
    // hashed as zero below.
    hash.Byte(fields.inode_stable ? 1 : 0);
    hash.BigEndian(fields.inode_stable ? fields.inode : uint64_t{0});
    hash.Bytes(fields.content_digest.data(), fields.content_digest.size());
    std::string result;
    const SourceLedgerStatus status = FinishPrefixed(hash, kRightsSourceLocatorPrefix, result);
    if (status == SourceLedgerStatus::Ok) locator = std::move(result);
    return status;
}

// Entries are file locators in frame order, empty where a frame has no file.
SourceLedgerStatus ComposeSequenceLocator(int64_t first_frame, int64_t last_frame,
                                          const std::vector<std::string>& frame_locators, std::string& locator) {
    return FinishSequenceDigest(kRightsSourceLocatorPrefix, kSequenceKind, first_frame, last_frame, frame_locators,
                                &IsWellFormedLocator, kRightsSourceLocatorPrefix, locator);
}

SourceLedgerStatus ComposeSequenceIdentity(int64_t first_frame, int64_t last_frame,
                                           const std::vector<std::string>& frame_identities, std::string& identity) {
    return FinishSequenceDigest(kSequenceIdentityLabel, {}, first_frame, last_frame, frame_identities,
                                &IsWellFormedIdentity, kRightsSourceIdentityPrefix, identity);
}

}  // namespace internal

// Exceptions, such as a failed allocation, are reported as IoError, and `locator` is empty unless
// the result is Ok.
SourceLedgerStatus ResolveRegularFileLocator(const fs::path& path, std::string& locator) {
    locator.clear();
    try {
        FileSnapshot snapshot;
        const SourceLedgerStatus status = CaptureFileSnapshot(path, snapshot);
        if (status == SourceLedgerStatus::Ok) locator = std::move(snapshot.locator);
        return status;
    } catch (...) {
        locator.clear();
        return SourceLedgerStatus::IoError;
    }
}

// Always samples the file afresh, without the memo. Neither path nor times take part, so two
// copies of one file give the same digits.
SourceLedgerStatus ComputeSampledContentDigest(const fs::path& path, std::string& hex) {
    hex.clear();
    try {
        NativeReadHandle handle;
        SourceLedgerStatus status = OpenNativeReadHandle(path, SourceLedgerStatus::NotRegularFile, handle);
        if (status != SourceLedgerStatus::Ok) return status;
        NativeFileState state;
        status = CaptureNativeFileState(handle.fd, state);
        if (status != SourceLedgerStatus::Ok) return status;
        Digest digest;
        status = DigestSampledContent(handle.fd, static_cast<uint64_t>(state.size), digest);
        if (status != SourceLedgerStatus::Ok) return status;
        std::string result;
        if (!DigestToHex(digest, result)) return SourceLedgerStatus::CryptographyUnavailable;
        hex = std::move(result);
        return SourceLedgerStatus::Ok;
    } catch (...) {
        hex.clear();
        return SourceLedgerStatus::IoError;
    }
}

// Ties a stamp to a known locator by examining the file before and after a second snapshot. The
// stamp is returned only if the descriptor, the path and both snapshots agree.
SourceLedgerStatus CaptureSourceReuseStamp(const fs::path& path, std::string_view expected_locator,
                                           SourceReuseStamp& stamp) {
    stamp = SourceReuseStamp{};
    try {
        if (!IsWellFormedLocator(expected_locator)) return SourceLedgerStatus::InvalidArgument;
        FileSnapshot first;
        SourceLedgerStatus status = CaptureFileSnapshot(path, first);
        if (status != SourceLedgerStatus::Ok) return status;
        if (first.locator != expected_locator) return SourceLedgerStatus::FileChanged;

        // The handle stays open until the end; while it does, the file's inode number cannot be
        // given to another file, so the later comparisons are meaningful.
        NativeReadHandle handle;
        status = OpenNativeReadHandle(first.path, SourceLedgerStatus::FileChanged, handle);
        if (status != SourceLedgerStatus::Ok) return status;
        NativeFileState s;
        status = CaptureNativeFileState(handle.fd, s);
        // The snapshot has already found a regular file here, so anything else now counts as a
        // change.
        if (status == SourceLedgerStatus::NotRegularFile) return SourceLedgerStatus::FileChanged;
        if (status != SourceLedgerStatus::Ok) return status;
        if (static_cast<uint64_t>(s.size) != first.size) return SourceLedgerStatus::FileChanged;

        FileSnapshot second;
        if (CaptureFileSnapshot(path, second) != SourceLedgerStatus::Ok || second.locator != first.locator ||
            second.path != first.path) {
            return SourceLedgerStatus::FileChanged;
        }
        NativeFileState again;
        NativeFileState at_path;
        // The first pair shows that the open file was not altered, the second that the path still
        // leads to it.
        if (CaptureNativeFileState(handle.fd, again) != SourceLedgerStatus::Ok || !(again == s) ||
            CapturePathNativeFileState(first.path, at_path) != SourceLedgerStatus::Ok || !(at_path == s)) {
            return SourceLedgerStatus::FileChanged;
        }
        SourceReuseStamp result;
        status = BuildSourceReuseStamp(s, result);
        if (status != SourceLedgerStatus::Ok) return status;
        stamp = std::move(result);
        return SourceLedgerStatus::Ok;
    } catch (...) {
        stamp = SourceReuseStamp{};
        return SourceLedgerStatus::IoError;
    }
}

SourceLedgerStatus ComputeRegularFileIdentity(const fs::path& path, std::string_view expected_locator,
                                              std::string& identity, const CancelCallback& cancel,
                                              SourceReuseStamp* stamp) {
    // Both outputs are emptied first, so a failed call cannot leave a value from an earlier one
    // behind.
    identity.clear();
    if (stamp != nullptr) *stamp = SourceReuseStamp{};
    try {
        return ComputeFileIdentity(path, expected_locator, identity, cancel, stamp);
    } catch (...) {
        identity.clear();
        if (stamp != nullptr) *stamp = SourceReuseStamp{};
        return SourceLedgerStatus::IoError;
    }
}

// Hashes the path texts as given and does not touch the disk, so two spellings of one file produce
// different keys.
SourceLedgerStatus ComposeSequenceObservationKey(const RightsSequenceSource& sequence, std::string& key) {
    key.clear();
    try {
        if (!FrameCountValid(sequence.frame_paths.size())) return SourceLedgerStatus::InvalidArgument;
        HashUpdate hash;
        hash.Text(kObservationLabel);
        hash.Byte(0);
        HashSequenceRange(hash, sequence.first_frame, sequence.last_frame, sequence.frame_paths.size());
        for (const fs::path& frame : sequence.frame_paths) {
            const std::string_view bytes = frame.native();
            // The length marks where each path ends: "ab", "c" and "a", "bc" would otherwise hash
            // alike. An empty path becomes a zero length and keeps its place.
            hash.BigEndian(static_cast<uint64_t>(bytes.size()));
            hash.Text(bytes);
        }
        std::string result;
        const SourceLedgerStatus status = FinishPrefixed(hash, kSequenceObservationPrefix, result);
        if (status == SourceLedgerStatus::Ok) key = std::move(result);
        return status;
    } catch (...) {
        key.clear();
        return SourceLedgerStatus::IoError;
    }
}

SourceLedgerStatus ResolveSequenceLocator(const RightsSequenceSource& sequence, std::string& locator,
                                          std::vector<std::string>* frame_locators, const CancelCallback& cancel) {
    locator.clear();
    if (frame_locators != nullptr) frame_locators->clear();
    try {
        if (!FrameCountValid(sequence.frame_paths.size())) return SourceLedgerStatus::InvalidArgument;
        // Kept parallel to `frame_paths`: if the second of three frames is missing, entry 1 stays
        // empty and the third frame remains at index 2.
        std::vector<std::string> frames(sequence.frame_paths.size());
        bool any = false;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (CancellationWasRequested(cancel)) return SourceLedgerStatus::Cancelled;
            if (sequence.frame_paths[i].empty()) continue;
            FileSnapshot snapshot;
            const SourceLedgerStatus status = CaptureFileSnapshot(sequence.frame_paths[i], snapshot);
            if (status == SourceLedgerStatus::NotRegularFile) continue;  // a missing frame is tolerated
            if (status != SourceLedgerStatus::Ok) return status;
            frames[i] = std::move(snapshot.locator);
            any = true;
        }
        // A sequence without a single readable frame gets no locator, although separate gaps are
        // accepted.
        if (!any) return SourceLedgerStatus::NotRegularFile;
        std::string result;
        const SourceLedgerStatus status =
            internal::ComposeSequenceLocator(sequence.first_frame, sequence.last_frame, frames, result);
        if (status != SourceLedgerStatus::Ok) return status;
        // Both outputs are filled only now, so a cancelled or failed call hands out no partial
        // list.
        locator = std::move(result);
        if (frame_locators != nullptr) *frame_locators = std::move(frames);
        return SourceLedgerStatus::Ok;
    } catch (...) {
        locator.clear();
        if (frame_locators != nullptr) frame_locators->clear();
        return SourceLedgerStatus::IoError;
    }
}

// Expects the list that ResolveSequenceLocator produced for the same sequence, and refuses one of
// a different length.
SourceLedgerStatus ComputeSequenceIdentity(const RightsSequenceSource& sequence,
                                           const std::vector<std::string>& frame_locators, std::string& identity,
                                           const CancelCallback& cancel, const FrameIdentityLookup& lookup,
                                           std::vector<std::string>* frame_identities, uint64_t* frames_hashed) {
    identity.clear();
    if (frame_identities != nullptr) frame_identities->clear();
    if (frames_hashed != nullptr) *frames_hashed = 0;
    const std::size_t count = sequence.frame_paths.size();
    if (!FrameCountValid(count) || frame_locators.size() != count) return SourceLedgerStatus::InvalidArgument;

    // Declared ahead of `progress` because locals are destroyed in reverse order and its
    // destructor still reads both.
    std::vector<std::string> identities;
    uint64_t hashed = 0;
    // Progress is handed out on every exit from here on, failures and cancellation included.
    struct Progress {
        std::vector<std::string>& identities;
        uint64_t& hashed;
        std::vector<std::string>* identities_out;
        uint64_t* hashed_out;
        // Copying the list can throw, and an exception leaving a destructor would end the process,
        // so the list is emptied instead; the count is delivered either way.
        ~Progress() {
            if (hashed_out != nullptr) *hashed_out = hashed;
            if (identities_out != nullptr) {
                try {
                    *identities_out = identities;
                } catch (...) {
                    identities_out->clear();
                }
            }
        }
    } progress{identities, hashed, frame_identities, frames_hashed};

    try {
        identities.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            if (CancellationWasRequested(cancel)) return SourceLedgerStatus::Cancelled;
            const std::string& frame_locator = frame_locators[i];
            // The locator list decides which frames exist: a gap stays a gap here, even if a file
            // has appeared at that path since.
            if (frame_locator.empty()) continue;
            if (sequence.frame_paths[i].empty() || !IsWellFormedLocator(frame_locator)) {
                return SourceLedgerStatus::InvalidArgument;
            }
            // A known identity spares reading the frame and is not counted in `hashed`. A lookup
            // that throws or returns a malformed text counts as a miss, and whatever it wrote is
            // cleared before the file is read.
            if (lookup) {
                bool known = false;
                try {
                    known = lookup(frame_locator, identities[i]);
                } catch (...) {
                    known = false;
                }
                if (known && IsWellFormedIdentity(identities[i])) continue;
                identities[i].clear();
            }
            std::string frame_identity;
            SourceLedgerStatus status =
                ComputeFileIdentity(sequence.frame_paths[i], frame_locator, frame_identity, cancel, nullptr);
            // The frame had a locator, so a file was there earlier; its absence now is a change
            // and not a tolerated gap.
            if (status == SourceLedgerStatus::NotRegularFile) status = SourceLedgerStatus::FileChanged;
            // The first failure ends the loop, but finished frames are still handed out. If ten
            // frames are hashed without a lookup and index 4 fails, the caller gets a count of 4,
            // entries 0 to 3 filled and the rest empty.
            if (status != SourceLedgerStatus::Ok) return status;
            identities[i] = std::move(frame_identity);
            ++hashed;
        }
        std::string result;
        const SourceLedgerStatus status =
            internal::ComposeSequenceIdentity(sequence.first_frame, sequence.last_frame, identities, result);
        if (status == SourceLedgerStatus::Ok) identity = std::move(result);
        return status;
    } catch (...) {
        identity.clear();
        return SourceLedgerStatus::IoError;
    }
}

}  // namespace velmora::rights
