#include "rights/RightsLedgerFileInternal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

namespace velmora::rights::internal {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadChunkBytes = 65536;

std::atomic<uint64_t> TemporaryFileCounter{0};

bool IsMissingError(int error) noexcept { return error == ENOENT || error == ENOTDIR; }

int HexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

void AppendHex(std::string& out, std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0x0F]);
    }
}

fs::path ParentDirectory(const fs::path& path) {
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Removes the path when destroyed while armed; errors are ignored.
class TemporaryFileGuard {
public:
    explicit TemporaryFileGuard(fs::path path) : path_(std::move(path)) {}
    ~TemporaryFileGuard() {
        if (armed_) ::unlink(path_.c_str());
    }
    TemporaryFileGuard(const TemporaryFileGuard&) = delete;
    TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;
    void Disarm() noexcept { armed_ = false; }

private:
    fs::path path_;
    bool armed_ = true;
};

bool WriteAll(int fd, std::string_view text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        written += static_cast<std::size_t>(count);
    }
    return true;
}

// The full-flush request where the platform has one, else fsync.
bool FlushToStableStorage(int fd) {
#if defined(F_FULLFSYNC)
    if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
#endif
    return ::fsync(fd) == 0;
}

bool SameRecords(const LedgerRecordMap& a, const LedgerRecordMap& b) {
    if (a.size() != b.size()) return false;
    auto left = a.begin();
    for (auto right = b.begin(); right != b.end(); ++left, ++right) {
        if (left->first != right->first || !(left->second == right->second)) return false;
    }
    return true;
}

}  // namespace

uint64_t NextTemporaryFileCounter() noexcept { return TemporaryFileCounter.fetch_add(1); }

SourceLedgerStatus OpenBoundedFile(const fs::path& path, NativeReadHandle& handle, NativeFileState& state,
                                   std::size_t max_bytes) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return IsMissingError(errno) ? SourceLedgerStatus::NotFound : SourceLedgerStatus::IoError;
    }
    if (!S_ISREG(info.st_mode)) return SourceLedgerStatus::IoError;
    // Non-blocking: a special file swapped in after the check must not stall the caller.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return IsMissingError(errno) ? SourceLedgerStatus::NotFound : SourceLedgerStatus::IoError;
    handle.Close();
    handle.fd = fd;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_size < 0) {
        return SourceLedgerStatus::IoError;
    }
    state = NativeFileStateFrom(opened);
    if (static_cast<uint64_t>(state.size) > max_bytes) return SourceLedgerStatus::TooLarge;
    return SourceLedgerStatus::Ok;
}

SourceLedgerStatus ReadOpenedBoundedFile(const NativeReadHandle& handle, const NativeFileState& state, std::string& out,
                                         std::size_t max_bytes) {
    out.clear();
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(std::min<uint64_t>(static_cast<uint64_t>(state.size), max_bytes)));
    char chunk[kReadChunkBytes];
    for (;;) {
        const ssize_t count = ::read(handle.fd, chunk, sizeof chunk);
        if (count < 0) {
            if (errno == EINTR) continue;
            return SourceLedgerStatus::IoError;
        }
        if (count == 0) break;
        if (bytes.size() + static_cast<std::size_t>(count) > max_bytes) return SourceLedgerStatus::TooLarge;
        bytes.append(chunk, static_cast<std::size_t>(count));
    }
    struct stat after {};
    if (::fstat(handle.fd, &after) != 0 || !S_ISREG(after.st_mode) || after.st_size < 0 ||
        !(NativeFileStateFrom(after) == state) || bytes.size() != static_cast<uint64_t>(state.size)) {
        return SourceLedgerStatus::IoError;
    }
    out = std::move(bytes);
    return SourceLedgerStatus::Ok;
}

bool HexDecode(std::string_view text, std::string& out) {
    out.clear();
    if (text.empty() || text.size() > 1025 || text.size() % 2 != 0) return false;
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = HexValue(text[i]);
        const int low = HexValue(text[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    out = std::move(bytes);
    return true;
}

bool ParseRecordLine(std::string_view line, std::string_view& key, LedgerRecord& record) {
    if (line.size() < kLedgerRecordPrefix.size() || line.substr(0, kLedgerRecordPrefix.size()) != kLedgerRecordPrefix) {
        return false;
    }
    const std::string_view rest = line.substr(kLedgerRecordPrefix.size());
    const std::size_t first = rest.find('|');
    if (first == std::string_view::npos) return false;
    const std::size_t second = rest.find('|', first + 1);
    if (second == std::string_view::npos || rest.find('|', second + 1) != std::string_view::npos) return false;
    const std::string_view key_field = rest.substr(0, first);
    const std::string_view identity_field = rest.substr(first + 1, second - first - 1);
    const std::string_view receipt_field = rest.substr(second + 1);
    if (!IsWellFormedLocator(key_field) || !IsWellFormedIdentity(identity_field)) return false;
    std::string receipt;
    if (!HexDecode(receipt_field, receipt)) return false;
    key = key_field;
    record.identity.assign(identity_field);
    record.receipt = std::move(receipt);
    return true;
}

SourceLedgerStatus ParseLedger(std::string_view text, LedgerRecordMap& out, std::size_t max_bytes,
                               std::size_t max_records) {
    if (text.empty()) return SourceLedgerStatus::Malformed;
    if (text.size() > max_bytes) return SourceLedgerStatus::TooLarge;
    if (text.find('\r') != std::string_view::npos || text.find('\0') != std::string_view::npos) {
        return SourceLedgerStatus::Malformed;
    }
    const std::size_t header_end = text.find('\n');
    if (header_end == std::string_view::npos || text.substr(0, header_end) != kLedgerHeader) {
        return SourceLedgerStatus::Malformed;
    }

    LedgerRecordMap fresh;
    std::string_view previous_key;
    std::size_t offset = header_end + 1;
    while (offset < text.size()) {
        if (fresh.size() >= max_records) return SourceLedgerStatus::TooManyRecords;
        const std::size_t lf = text.find('\n', offset);
        if (lf == std::string_view::npos) return SourceLedgerStatus::Malformed;
        std::string_view key;
        LedgerRecord record;
        if (!ParseRecordLine(text.substr(offset, lf - offset), key, record)) return SourceLedgerStatus::Malformed;
        if (!previous_key.empty() && !(previous_key < key)) return SourceLedgerStatus::Malformed;
        fresh.emplace_hint(fresh.end(), std::string(key), std::move(record));
        previous_key = key;
        offset = lf + 1;
    }
    out = std::move(fresh);
    return SourceLedgerStatus::Ok;
}

SourceLedgerStatus SerializeLedger(const LedgerRecordMap& records, std::string& out) {
    out.clear();
    std::string text(kLedgerHeader);
    text.push_back('\n');
    for (const auto& [key, record] : records) {
        if (!IsWellFormedLocator(key) || !IsWellFormedIdentity(record.identity) || record.receipt.empty() ||
            record.receipt.size() > kLedgerMaxReceiptBytes) {
            return SourceLedgerStatus::Malformed;
        }
        const std::size_t line_size =
            kLedgerRecordPrefix.size() + key.size() + 1 + record.identity.size() + 1 + 2 * record.receipt.size() + 1;
        if (text.size() + line_size > kLedgerMaxBytes) return SourceLedgerStatus::TooLarge;
        text.append(kLedgerRecordPrefix);
        text.append(key);
        text.push_back('|');
        text.append(record.identity);
        text.push_back('|');
        AppendHex(text, record.receipt);
        text.push_back('\n');
    }
    out = std::move(text);
    return SourceLedgerStatus::Ok;
}

SourceLedgerStatus EnsureLedgerParentDirectory(const fs::path& path) {
    if (path.empty() || !path.has_filename()) return SourceLedgerStatus::InvalidArgument;
    const fs::path parent = ParentDirectory(path);
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) return SourceLedgerStatus::IoError;
    const fs::file_status status = fs::status(parent, error);
    if (error || !fs::is_directory(status)) return SourceLedgerStatus::IoError;
    return SourceLedgerStatus::Ok;
}

SourceLedgerStatus SynchronizeParentDirectory(const fs::path& path) {
    const int fd = ::open(ParentDirectory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return SourceLedgerStatus::DurabilityFailure;
    const bool synced = ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    return synced && closed ? SourceLedgerStatus::Ok : SourceLedgerStatus::DurabilityFailure;
}

SourceLedgerStatus AtomicReplace(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return SourceLedgerStatus::DurabilityFailure;
    return SynchronizeParentDirectory(to);
}

SourceLedgerStatus PersistLedger(const fs::path& path, const LedgerRecordMap& records,
                                 std::optional<NativeFileState>* written_state) {
    if (written_state != nullptr) written_state->reset();
    SourceLedgerStatus status = EnsureLedgerParentDirectory(path);
    if (status != SourceLedgerStatus::Ok) return status;
    if (records.size() > kLedgerMaxRecords) return SourceLedgerStatus::TooManyRecords;
    std::string text;
    status = SerializeLedger(records, text);
    if (status != SourceLedgerStatus::Ok) return status;

    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const fs::path temporary =
        ParentDirectory(path) / (path.filename().native() + ".tmp." + std::to_string(::getpid()) + "." +
                                 std::to_string(micros) + "." + std::to_string(NextTemporaryFileCounter()));
    TemporaryFileGuard guard(temporary);

    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return SourceLedgerStatus::IoError;
    const bool written = WriteAll(fd, text);
    const bool flushed = written && FlushToStableStorage(fd);
    const bool closed = ::close(fd) == 0;
    if (!written || !flushed || !closed) return SourceLedgerStatus::DurabilityFailure;

    // Prove what reached the disk before it replaces the ledger.
    NativeFileState temporary_state;
    {
        NativeReadHandle handle;
        std::string read_back;
        LedgerRecordMap parsed;
        if (OpenBoundedFile(temporary, handle, temporary_state, kLedgerMaxBytes) != SourceLedgerStatus::Ok ||
            ReadOpenedBoundedFile(handle, temporary_state, read_back, kLedgerMaxBytes) != SourceLedgerStatus::Ok ||
            read_back != text ||
            ParseLedger(read_back, parsed, kLedgerMaxBytes, kLedgerMaxRecords) != SourceLedgerStatus::Ok ||
            !SameRecords(parsed, records)) {
            return SourceLedgerStatus::DurabilityFailure;
        }
    }

    status = AtomicReplace(temporary, path);
    if (status != SourceLedgerStatus::Ok) return status;
    guard.Disarm();

    NativeReadHandle handle;
    NativeFileState placed;
    if (OpenBoundedFile(path, handle, placed, kLedgerMaxBytes) == SourceLedgerStatus::Ok &&
        placed.device == temporary_state.device && placed.inode == temporary_state.inode &&
        static_cast<uint64_t>(placed.size) == text.size() && written_state != nullptr) {
        *written_state = placed;
    }
    return SourceLedgerStatus::Ok;
}

}  // namespace velmora::rights::internal
