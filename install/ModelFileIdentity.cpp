/*
 * Checks model files against an expected SHA-256 and remembers successes for the life of the
 * process. OpenVerificationArtifact opens a file and captures a key from its descriptor.
 * MemoContains tells whether that key was verified before, and CompleteVerification hashes the
 * content through the same descriptor and stores the key once its checks have passed. The key
 * includes size, times, device and inode, so a replaced or rewritten file normally gets a new key
 * and misses the memo. ReadArtifactContent loads the bytes of an opened file under the same key
 * comparison. Memo and observer are process-wide, each behind its own mutex.
 */
#include "install/ModelFileIdentityInternal.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

namespace velmora::inference {

namespace {

constexpr size_t kBlockBytes = 1048576;
constexpr size_t kCanonicalPathBuffer = 1024;

std::atomic<uint64_t> g_mebibyte_blocks_hashed{0};

using Memo = std::unordered_set<VerificationKey, VerificationKeyHash>;

// Allocated once and never deleted, like the mutexes and the observer slot below, so a thread
// still running at process exit meets no destroyed object. Callers hold VerificationMemoMutex
// while they use the reference.
Memo& SuccessfulVerifications() {
    static Memo* memo = [] {
        auto* m = new Memo();
        m->max_load_factor(1.0f);
        return m;
    }();
    return *memo;
}

std::mutex& VerificationMemoMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

std::mutex& ObserverMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

std::shared_ptr<const HashBlockObserver>& ObserverSlot() {
    static auto* slot = new std::shared_ptr<const HashBlockObserver>();
    return *slot;
}

// Copies the shared pointer under the lock, so the observer itself runs unlocked and stays alive
// for a verification that holds it, even if it is replaced meanwhile.
std::shared_ptr<const HashBlockObserver> CurrentObserver() {
    std::lock_guard<std::mutex> lock(ObserverMutex());
    return ObserverSlot();
}

void Combine(uint64_t& seed, uint64_t value) noexcept {
    seed ^= value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
}

Status Failure(StatusCode code, std::string message) {
    return Status(code, std::move(message), FailureClass::Unclassified);
}

Status Cancelled() { return Failure(StatusCode::Cancelled, "Model integrity verification was cancelled"); }

// No predicate means not abandoned. A predicate that throws counts as abandoned, which stops the
// work and keeps the exception from ending the process through noexcept.
bool IsAbandoned(const AbandonmentPredicate& abandoned) noexcept {
    if (!abandoned) return false;
    try {
        return abandoned();
    } catch (...) {
        return true;
    }
}

// The path the system reports for an open descriptor. Linux has no F_GETPATH; the descriptor's
// link under /proc/self/fd names the same file.
bool DescriptorPath(int fd, std::string& out) {
    char buffer[kCanonicalPathBuffer];
    std::memset(buffer, 0, sizeof(buffer));
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof(buffer) - 1);
    // readlink cuts a long path silently and adds no terminator. A result that fills all 1023
    // bytes may be cut and is refused, so 1022 bytes is the longest path accepted.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(buffer) - 1) return false;
    out.assign(buffer, static_cast<size_t>(n));
    return true;
}

std::string HexDigest(const unsigned char (&digest)[crypto_hash_sha256_BYTES]) {
    // The digits are lower case: the byte 0x3F becomes 3f. CompleteVerification compares the text
    // exactly, so an expected digest in capitals does not match.
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(2 * crypto_hash_sha256_BYTES, '0');
    for (size_t i = 0; i < crypto_hash_sha256_BYTES; ++i) {
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    return text;
}

}  // namespace

bool VerificationKey::operator==(const VerificationKey& other) const {
    return canonical_path == other.canonical_path && expected_size == other.expected_size &&
           expected_sha256 == other.expected_sha256 && file_size == other.file_size &&
           modified_ns == other.modified_ns && changed_ns == other.changed_ns && created_ns == other.created_ns &&
           device == other.device && file_id == other.file_id && provider_artifact == other.provider_artifact;
}

size_t VerificationKeyHash::operator()(const VerificationKey& key) const noexcept {
    // Mixes in the same fields that operator== compares. A field hashed here but not compared
    // there would let equal keys hash differently and be missed in the memo.
    uint64_t seed = static_cast<uint64_t>(std::filesystem::hash_value(key.canonical_path));
    Combine(seed, key.expected_size);
    Combine(seed, static_cast<uint64_t>(std::hash<std::string>{}(key.expected_sha256)));
    Combine(seed, static_cast<uint64_t>(key.file_size));
    Combine(seed, static_cast<uint64_t>(key.modified_ns));
    Combine(seed, static_cast<uint64_t>(key.changed_ns));
    Combine(seed, static_cast<uint64_t>(key.created_ns));
    Combine(seed, static_cast<uint64_t>(key.device));
    for (uint8_t byte : key.file_id) Combine(seed, byte);
    Combine(seed, key.provider_artifact ? 1u : 0u);
    return static_cast<size_t>(seed);
}

OpenedArtifact::~OpenedArtifact() { Close(); }

OpenedArtifact::OpenedArtifact(OpenedArtifact&& other) noexcept
    : fd(other.fd), key(std::move(other.key)), requested_path(std::move(other.requested_path)) {
    // The descriptor now has one owner; without the -1 both destructors would close the same
    // number, which may by then belong to another file.
    other.fd = -1;
}

OpenedArtifact& OpenedArtifact::operator=(OpenedArtifact&& other) noexcept {
    if (this != &other) {
        Close();
        fd = other.fd;
        other.fd = -1;
        key = std::move(other.key);
        requested_path = std::move(other.requested_path);
    }
    return *this;
}

void OpenedArtifact::Close() noexcept {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

int64_t SaturatingNanoseconds(int64_t seconds, int64_t nanoseconds) noexcept {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kBillion = 1000000000;
    // These two tests keep the multiplication in range. 9223372036 seconds still pass, but with
    // 900000000 nanoseconds the sum would exceed the maximum, so the test after the multiplication
    // returns kMax. 2 seconds and 5 nanoseconds give 2000000005.
    if (seconds > kMax / kBillion) return kMax;
    if (seconds < kMin / kBillion) return kMin;
    const int64_t base = seconds * kBillion;
    if (nanoseconds > 0 && base > kMax - nanoseconds) return kMax;
    if (nanoseconds < 0 && base < kMin - nanoseconds) return kMin;
    return base + nanoseconds;
}

Status CaptureHandleKey(const OpenedArtifact& artifact, uint64_t expected_size, std::string_view expected_sha256,
                        VerificationKey& key) {
    const Status unreadable = Failure(StatusCode::ModelUnavailable,
                                      "Model file identity could not be read: " + artifact.requested_path.native());
    struct statx stx;
    std::memset(&stx, 0, sizeof(stx));
    // The empty path makes statx describe the open descriptor, so the key belongs to the file
    // being read and not to whatever the path names by now.
    if (::statx(artifact.fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) return unreadable;
    if ((stx.stx_mask & STATX_TYPE) == 0 || !S_ISREG(stx.stx_mode)) return unreadable;
    if ((stx.stx_mask & STATX_SIZE) == 0 || stx.stx_size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return unreadable;

    VerificationKey captured;
    captured.canonical_path = artifact.key.canonical_path;
    captured.expected_size = expected_size;
    captured.expected_sha256 = std::string(expected_sha256);
    captured.file_size = static_cast<int64_t>(stx.stx_size);
    captured.modified_ns = SaturatingNanoseconds(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
    // For a provider artifact the change time is held at 0, so an event that alters only that
    // time, such as a permission change, leaves the key equal. For other files it yields a new
    // key.
    captured.changed_ns =
        artifact.key.provider_artifact ? 0 : SaturatingNanoseconds(stx.stx_ctime.tv_sec, stx.stx_ctime.tv_nsec);
    captured.created_ns =
        (stx.stx_mask & STATX_BTIME) != 0 ? SaturatingNanoseconds(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec) : 0;
    captured.device = static_cast<int64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor));
    const uint64_t inode = stx.stx_ino;
    std::memcpy(captured.file_id.data(), &inode, sizeof(inode));
    captured.provider_artifact = artifact.key.provider_artifact;
    key = std::move(captured);
    return Status::Success();
}

Status OpenVerificationArtifact(const std::filesystem::path& path, uint64_t expected_size,
                                std::string_view expected_sha256, bool provider_artifact, OpenedArtifact& out) {
    OpenedArtifact artifact;
    artifact.requested_path = path;
    artifact.key.provider_artifact = provider_artifact;
    // Non-blocking so that a FIFO planted at a model path cannot stall the caller in open(); the
    // identity capture below refuses anything that is not a regular file.
    artifact.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (artifact.fd < 0) {
        return Failure(StatusCode::ModelUnavailable, "Model is missing or unreadable: " + path.native());
    }
    std::string reported;
    if (!DescriptorPath(artifact.fd, reported)) {
        return Failure(StatusCode::ModelUnavailable, "Model canonical path could not be read: " + path.native());
    }
    // Taken from the descriptor, so a symbolic link is replaced by the file it led to when opened.
    // It must be set before CaptureHandleKey, which copies it and the provider flag into the new
    // key.
    artifact.key.canonical_path = std::filesystem::path(reported).lexically_normal();
    VerificationKey key;
    Status status = CaptureHandleKey(artifact, expected_size, expected_sha256, key);
    if (!status.ok()) return status;
    artifact.key = std::move(key);
    out = std::move(artifact);
    return Status::Success();
}

bool MemoContains(const VerificationKey& key) {
    std::lock_guard<std::mutex> lock(VerificationMemoMutex());
    return SuccessfulVerifications().count(key) != 0;
}

// The order is fixed: hash the content, capture the key again, reopen the canonical and the
// requested path, compare the digest, then record. The key passed in has to be the one captured
// from this artifact. The retained bytes are collected during the read, so after a failure they
// can be a part of the file or unverified content and must not be used.
Status CompleteVerification(const VerificationKey& key, OpenedArtifact& artifact, const AbandonmentPredicate& abandoned,
                            std::vector<unsigned char>* retained) {
    if (IsAbandoned(abandoned)) return Cancelled();
    const std::string& requested = artifact.requested_path.native();

    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kBlockBytes]());
    if (!buffer) {
        return Failure(StatusCode::OutOfMemory, "Model integrity verification could not allocate its read buffer");
    }
    // An earlier read through this descriptor may have moved the position, and hashing from there
    // would cover only the rest of the file.
    if (::lseek(artifact.fd, 0, SEEK_SET) != 0) {
        return Failure(StatusCode::ModelUnavailable, "Model read position could not be reset: " + requested);
    }
    crypto_hash_sha256_state state;
    if (crypto_hash_sha256_init(&state) != 0) {
        return Failure(StatusCode::Internal, "Model SHA-256 initialization failed");
    }
    if (retained != nullptr) {
        retained->clear();
        retained->reserve(static_cast<size_t>(key.file_size));
    }
    const std::shared_ptr<const HashBlockObserver> observer = CurrentObserver();
    unsigned char digest[crypto_hash_sha256_BYTES];
    uint64_t block = 0;
    for (;;) {
        if (IsAbandoned(abandoned)) return Cancelled();
        ssize_t n;
        do {
            n = ::read(artifact.fd, buffer.get(), kBlockBytes);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            return Failure(StatusCode::ModelUnavailable, "Model could not be read completely: " + requested);
        }
        if (n > 0) {
            g_mebibyte_blocks_hashed.fetch_add(1, std::memory_order_relaxed);
            if (crypto_hash_sha256_update(&state, buffer.get(), static_cast<unsigned long long>(n)) != 0) {
                return Failure(StatusCode::Internal, "Model SHA-256 update failed");
            }
            if (retained != nullptr) retained->insert(retained->end(), buffer.get(), buffer.get() + n);
            if (observer && *observer) (*observer)(artifact.requested_path, block);
            ++block;
            continue;
        }
        if (IsAbandoned(abandoned)) return Cancelled();
        if (crypto_hash_sha256_final(&state, digest) != 0) {
            return Failure(StatusCode::Internal, "Model SHA-256 finalization failed");
        }
        break;
    }

    VerificationKey after;
    Status status = CaptureHandleKey(artifact, key.expected_size, key.expected_sha256, after);
    if (!status.ok()) return status;
    // Size or times differ when the file was written during hashing, and the digest may then
    // describe a mixture of old and new bytes.
    if (!(after == key)) {
        return Failure(StatusCode::ModelUnavailable, "Model changed during integrity verification: " + requested);
    }
    {
        // Opening the path afresh shows whether another file was renamed onto it; the descriptor
        // would still read the old file and notice nothing of the new one.
        OpenedArtifact canonical;
        const Status reopened = OpenVerificationArtifact(key.canonical_path, key.expected_size, key.expected_sha256,
                                                         key.provider_artifact, canonical);
        if (!reopened.ok() || !(canonical.key == after)) {
            return Failure(StatusCode::ModelUnavailable,
                           "Verified model path no longer names the hashed file: " + requested);
        }
    }
    // The requested path can be a link that was pointed elsewhere meanwhile. If both paths are
    // equal, the check above has covered it.
    if (artifact.requested_path != key.canonical_path) {
        OpenedArtifact direct;
        const Status reopened = OpenVerificationArtifact(artifact.requested_path, key.expected_size,
                                                         key.expected_sha256, key.provider_artifact, direct);
        if (!reopened.ok() || !(direct.key == after)) {
            return Failure(StatusCode::ModelUnavailable,
                           "Requested model path changed during verification: " + requested);
        }
    }
    // Compared after the identity checks, so a file found altered during the read is reported as
    // changed and not as a mismatch.
    if (HexDigest(digest) != key.expected_sha256) {
        return Failure(StatusCode::ModelUnavailable, "Validation model SHA-256 mismatch: " + requested);
    }
    {
        std::lock_guard<std::mutex> lock(VerificationMemoMutex());
        // Only successes are stored, so a failed file is hashed again next time. Two threads may
        // verify the same file at once; the second insert changes nothing.
        SuccessfulVerifications().insert(after);
    }
    return Status::Success();
}

Status ReadArtifactContent(OpenedArtifact& artifact, std::vector<unsigned char>& bytes) {
    const std::string& requested = artifact.requested_path.native();
    if (::lseek(artifact.fd, 0, SEEK_SET) != 0) {
        return Failure(StatusCode::ModelUnavailable, "Model read position could not be reset: " + requested);
    }
    const auto expected = static_cast<size_t>(artifact.key.file_size);
    bytes.clear();
    bytes.resize(expected);
    size_t filled = 0;
    // With an expected size of 3, a full first read fills 3 bytes, the buffer grows to 4 and the
    // next read returns 0, so filled stays 3. Had the file grown, filled would pass 3 and the last
    // test would fail.
    for (;;) {
        // One spare byte beyond the expected size shows a file that grew.
        if (filled == bytes.size()) bytes.resize(bytes.size() + 1);
        ssize_t n;
        do {
            n = ::read(artifact.fd, bytes.data() + filled, bytes.size() - filled);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return Failure(StatusCode::ModelUnavailable, "Model could not be read completely: " + requested);
        if (n == 0) break;
        filled += static_cast<size_t>(n);
    }
    bytes.resize(filled);
    // No digest is computed here; success means that the file kept the identity in its key and the
    // expected length.
    VerificationKey after;
    Status status = CaptureHandleKey(artifact, artifact.key.expected_size, artifact.key.expected_sha256, after);
    if (!status.ok()) return status;
    if (!(after == artifact.key) || filled != expected) {
        return Failure(StatusCode::ModelUnavailable, "Model changed during integrity verification: " + requested);
    }
    return Status::Success();
}

uint64_t MebibyteBlocksHashed() noexcept { return g_mebibyte_blocks_hashed.load(std::memory_order_relaxed); }

void SetHashBlockObserverForTesting(HashBlockObserver observer) {
    // An empty function stores a null pointer, which CompleteVerification tests for. A
    // verification past its fetch keeps the observer it already holds.
    auto next = observer ? std::make_shared<const HashBlockObserver>(std::move(observer))
                         : std::shared_ptr<const HashBlockObserver>();
    std::lock_guard<std::mutex> lock(ObserverMutex());
    ObserverSlot() = std::move(next);
}

}  // namespace velmora::inference
