/*
 * Keeps adaptive preview profiles in memory behind one mutex while a single background thread
 * writes them to a file. The first call that needs the profiles loads that file; changes to the
 * profiles then raise a generation counter and wake the writer, which copies the database under
 * the lock and does its file work without it. Flushing and resetting block until a write attempt
 * covers their generation, and destruction joins the writer after a last attempt at unsaved
 * changes. The remaining code replaces the file through a checked temporary, formats one
 * diagnostic line and holds the process-wide repository.
 */
#include "inference/AdaptivePreviewRepository.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <iomanip>
#include <locale>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "diagnostics/DiagnosticLog.h"
#include "inference/PreviewProfileDatabaseInternal.h"
#include "install/PlatformDirectories.h"

namespace velmora::inference {

namespace fs = std::filesystem;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

constexpr const char* kProfileFileName = "adaptive-preview-profiles-v1.json";

Status Error(StatusCode code, std::string message) {
    return Status(code, std::move(message), FailureClass::Unclassified);
}

// Reads the whole file, or reports it as missing with a success status, so that a first run
// without a file is no error. On failure `text` stays empty. The size limit is checked before the
// buffer is allocated, so an oversized file costs no memory.
Status ReadBounded(const fs::path& path, std::string& text, bool& missing) {
    text.clear();
    missing = false;
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    // This test must come before the one on `error`: the library may set the error code for a path
    // that does not exist, and that case has to end as missing, not as a failure.
    if (status.type() == fs::file_type::not_found || (status.type() == fs::file_type::none && !error)) {
        missing = true;
        return Status::Success();
    }
    if (error) return Error(StatusCode::Internal, "Cannot inspect the adaptive profile file");
    std::error_code second;
    if (status.type() != fs::file_type::regular || !fs::is_regular_file(path, second) || second) {
        return Error(StatusCode::InvalidArgument, "Adaptive profile path is not a regular file");
    }
    const uintmax_t size = fs::file_size(path, error);
    if (error) return Error(StatusCode::Internal, "Cannot measure the adaptive profile file");
    if (size > kPreviewProfileDocumentByteLimit) {
        return Error(StatusCode::InvalidArgument, "Adaptive profile file exceeds its byte limit");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error(StatusCode::Internal, "Cannot open the adaptive profile file");
    text.resize(static_cast<size_t>(size));
    if (size > 0) in.read(text.data(), static_cast<std::streamsize>(size));
    // The byte count must match the size measured earlier, so a file that shrank between the two
    // steps is an error and not a text with a tail of zero bytes.
    if (!in || static_cast<uintmax_t>(in.gcount()) != size) {
        text.clear();
        return Error(StatusCode::Internal, "Cannot read the adaptive profile file");
    }
    return Status::Success();
}

// Tells apart temporary names made by this process within the same clock tick; the process id in
// the name does so between processes.
std::atomic<uint64_t> sequence{0};

// Appends to the full target path, so the temporary file lands in the target's own directory. The
// later rename relies on that, since it cannot cross file systems.
fs::path TemporaryPath(const fs::path& target) {
    const auto ticks =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    return fs::path(target.native() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(ticks) + "." +
                    std::to_string(sequence.fetch_add(1)));
}

// On POSIX, rename swaps the name in one step: someone opening `to` finds either the old file or
// the complete new one, and an existing target is replaced.
Status ReplaceAtomically(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return Error(StatusCode::Internal, "Cannot atomically replace the adaptive profile file");
    }
    return Status::Success();
}

// Moves a profile file that failed to load to "<file>.bad" ahead of the write that replaces it, so
// that its samples are kept for inspection. A file that is gone, or a path that is no file (a
// folder, which the write cannot replace either), is left as it is; `moved` says whether it moved.
Status SetAsideDamagedFile(const fs::path& path, bool& moved) {
    moved = false;
    struct stat st {};
    // lstat does not follow links, so for a symbolic link the link itself is examined and renamed,
    // and the file it points to stays where it is.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return Status::Success();
        return Error(StatusCode::Internal, "Cannot inspect the damaged adaptive profile file");
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return Status::Success();
    const fs::path aside(path.native() + ".bad");
    // An earlier ".bad" file is overwritten by this rename, so at most the latest damaged file is
    // kept.
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        return Error(StatusCode::Internal, "Cannot move the damaged adaptive profile file aside");
    }
    moved = true;
    return Status::Success();
}

// A write may accept only part of the data, so the loop goes on from the first unwritten byte: if
// 4096 of 10000 bytes are taken, the next call offers the remaining 5904. An interrupted call is
// repeated; other errors end the loop with errno still set.
bool WriteAll(int fd, const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

// Percent-encodes bytes other than ASCII letters, digits, '-', '.' and '_', so that a value cannot
// contain the spaces and '=' signs that separate fields in the log line. "a b" becomes "a%20b",
// and an empty value becomes "none" so that its field is not blank.
std::string EncodeDiagnosticValue(std::string_view text) {
    if (text.empty()) return "none";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_';
        if (plain) {
            encoded.push_back(c);
        } else {
            encoded.push_back('%');
            encoded.push_back(kHex[byte >> 4]);
            encoded.push_back(kHex[byte & 0x0F]);
        }
    }
    return encoded;
}

}  // namespace

// ---- The repository --------------------------------------------------------------------------

struct AdaptivePreviewRepository::Impl {
    // The path, the hooks and the debounce time are set before the writer thread starts and not
    // changed afterwards, which is why the writer may use them without the lock.
    fs::path path;
    SaveFunction save;
    std::chrono::milliseconds debounce;
    Clock clock;
    SleepUntil sleep_until;
    // Guards the mutable state below. `wake` serves both directions: it tells the writer about
    // work and tells flushing callers that an attempt has ended.
    std::mutex mutex;
    std::condition_variable wake;
    PreviewProfileDatabase database;
    bool loaded = false;
    Status load_status;
    // The file failed to load and has not been moved aside yet: the next write does that first.
    bool damaged_file = false;
    Status persistence_status;
    // Identities already dispatched through this repository. The list is not saved, so a new
    // repository treats each identity as cold again.
    std::vector<PreviewProfileIdentity> dispatched;
    // Counts reported pressure signals; the next two fields hold the count at which each kind was
    // last reported.
    uint64_t pressure_epoch = 0;
    uint64_t memory_pressure_epoch = 0;
    uint64_t out_of_memory_epoch = 0;
    // Raised with each change that has to reach the file. `persisted_generation` is the newest one
    // written successfully and `attempted_generation` the newest one tried. With 7, 5 and 7,
    // generation 7 was tried and failed, and the file still holds generation 5.
    uint64_t mutation_generation = 0;
    uint64_t persisted_generation = 0;
    uint64_t attempted_generation = 0;
    uint64_t write_attempts = 0;
    // Start of the last debounced write. Writes made for a flush or at shutdown do not move it.
    SteadyTime last_write_start{};
    bool has_last_write_start = false;
    bool flush_requested = false;
    bool stopping = false;
    std::thread writer;

    // The writer calls this with the mutex held, so a clock hook must not call back into the
    // repository.
    SteadyTime Now() {
        if (clock) {
            try {
                return clock();
            } catch (...) {
                // A failing clock falls back to the steady clock.
            }
        }
        return std::chrono::steady_clock::now();
    }

    // Needs the mutex held. Loads at most once, even after a failure: the database then stays
    // empty and usable in memory, and `damaged_file` makes the next write move the old file away
    // first.
    void EnsureLoadedLocked() {
        if (loaded) return;
        PreviewProfileDatabase loaded_database;
        load_status = LoadPreviewProfileDatabaseFile(path, loaded_database);
        if (load_status.ok()) database = std::move(loaded_database);
        damaged_file = !load_status.ok();
        loaded = true;
    }

    // Turns exceptions from the save hook or the built-in writer into a status, because one that
    // escaped the writer thread would terminate the process.
    Status CallSave(const PreviewProfileDatabase& snapshot) {
        try {
            return save ? save(path, snapshot) : SavePreviewProfileDatabaseFile(path, snapshot);
        } catch (const std::exception& error) {
            return Error(StatusCode::Internal, std::string("Adaptive profile writer failed: ") + error.what());
        } catch (...) {
            return Error(StatusCode::Internal, "Adaptive profile writer failed");
        }
    }

    // Waits until the generation current at the call is saved, or until an attempt that covers it
    // has ended after the call. Later changes by other threads do not prolong the wait. The lock
    // is released while waiting.
    Status FlushLocked(std::unique_lock<std::mutex>& lock) {
        EnsureLoadedLocked();
        const uint64_t target = mutation_generation;
        if (persisted_generation >= target) return Status::Success();
        // Without this count, an old failure would answer at once: if generation 3 has already
        // failed, `attempted_generation` is 3 before any new try. Requiring one more finished
        // attempt gives the caller a fresh result.
        const uint64_t noted_attempts = write_attempts;
        flush_requested = true;
        wake.notify_all();
        wake.wait(lock, [&] {
            return persisted_generation >= target ||
                   (write_attempts > noted_attempts && attempted_generation >= target);
        });
        if (persisted_generation >= target) return Status::Success();
        return persistence_status;
    }

    void WriterLoop() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (!stopping) {
                // Compares with the attempted and not the persisted generation, so a failed write
                // is not repeated in a tight loop. It is tried again after the next change, a
                // flush or at shutdown.
                wake.wait(lock,
                          [&] { return stopping || flush_requested || mutation_generation > attempted_generation; });
                if (!stopping && !flush_requested && debounce.count() > 0) {
                    const SteadyTime now = Now();
                    // The interval runs from the start of the previous debounced write. With a
                    // debounce of 2000 ms and a write started 500 ms ago, the writer waits another
                    // 1500 ms; after 3000 ms it writes at once. The first write waits the full
                    // interval, gathering early changes into one.
                    const SteadyTime deadline = (has_last_write_start ? last_write_start : now) + debounce;
                    if (now < deadline) {
                        if (sleep_until) {
                            // The hook runs without the lock so that other calls can go on
                            // meanwhile. Unlike the timed wait below, it is not cut short by a
                            // flush or by shutdown.
                            lock.unlock();
                            try {
                                sleep_until(deadline);
                            } catch (...) {
                                // The hook only paces the writer; its failure changes nothing.
                            }
                            lock.lock();
                        } else {
                            wake.wait_until(lock, deadline, [&] { return stopping || flush_requested; });
                        }
                    }
                }
            }
            if (stopping && persisted_generation >= mutation_generation) return;

            // Read together with the snapshot under the same lock, so the copy holds exactly the
            // changes up to this generation, however many follow during the write.
            const uint64_t target = mutation_generation;
            if (persisted_generation >= target) {
                flush_requested = false;
                if (stopping) return;
                continue;
            }
            std::unique_ptr<PreviewProfileDatabase> snapshot;
            try {
                // Copying lets the slow file work run without blocking callers. If memory runs
                // out, the snapshot stays null and the pass counts as a failed attempt, so waiting
                // flushes still get an answer.
                snapshot = std::make_unique<PreviewProfileDatabase>(database);
            } catch (...) {
                snapshot.reset();
            }
            // Taken before the lock is released. If shutdown begins during this write, `final` is
            // still false and the loop comes round again to save what is left.
            const bool final = stopping;
            if (!stopping && !flush_requested) {
                last_write_start = Now();
                has_last_write_start = true;
            }
            flush_requested = false;
            const bool setAside = damaged_file;
            // `load_status` is guarded by the mutex, so its message is copied here for use after
            // unlocking.
            const std::string damage = setAside ? load_status.message : std::string();
            lock.unlock();
            bool moved = false;
            // If the damaged file cannot be moved, the save is skipped and the file is not
            // overwritten. `damaged_file` then stays set and the next attempt tries the move
            // again.
            Status result = setAside ? SetAsideDamagedFile(path, moved) : Status::Success();
            const bool setAsideDone = setAside && result.ok();
            if (moved) WriteDiagnosticLogLine("adaptive profile load fallback reason=" + damage);
            if (result.ok()) {
                result = snapshot ? CallSave(*snapshot)
                                  : Error(StatusCode::Internal, "Adaptive profile writer failed: out of memory");
            }
            lock.lock();
            // Cleared even when the save after the move failed, since the damaged file has been
            // dealt with and must not be moved a second time.
            if (setAsideDone) damaged_file = false;
            ++write_attempts;
            attempted_generation = std::max(attempted_generation, target);
            // A flush asked for while this attempt ran takes this attempt as its answer (it waits for
            // any attempt that covers its generation), so unless the profiles changed meanwhile the
            // request is answered: another write of the same generation would only race the caller.
            if (attempted_generation >= mutation_generation) flush_requested = false;
            persistence_status = result;
            if (result.ok()) {
                persisted_generation = std::max(persisted_generation, target);
                // The file now holds what is in memory, so an earlier load failure no longer
                // describes it.
                load_status = Status::Success();
            }
            wake.notify_all();
            // A failed last write is not repeated, so shutdown cannot loop on a full disk. Only a
            // successful one that was overtaken by further changes gets another pass.
            if (final && !(result.ok() && mutation_generation > persisted_generation)) return;
            lock.unlock();
            // Frees the copy outside the lock, so callers do not wait for the release of its
            // records.
            snapshot.reset();
            lock.lock();
        }
    }
};

AdaptivePreviewRepository::AdaptivePreviewRepository(fs::path path, SaveFunction save,
                                                     std::chrono::milliseconds debounce, Clock clock,
                                                     SleepUntil sleep_until)
    : impl_(std::make_unique<Impl>()) {
    impl_->path = std::move(path);
    impl_->save = std::move(save);
    impl_->debounce = std::max(debounce, std::chrono::milliseconds(0));
    impl_->clock = std::move(clock);
    impl_->sleep_until = std::move(sleep_until);
    // Started last, once the fields it reads are set. The thread holds a plain pointer to the
    // Impl, so it must be joined before `impl_` is destroyed.
    impl_->writer = std::thread([impl = impl_.get()] { impl->WriterLoop(); });
}

AdaptivePreviewRepository::~AdaptivePreviewRepository() {
    {
        // Setting the flags under the mutex keeps the writer from testing its condition just
        // before the change and then sleeping through the notification.
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->flush_requested = true;
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    // Blocks until the writer has made its last attempt at any unsaved changes. The result of that
    // attempt cannot be reported to the caller.
    if (impl_->writer.joinable()) impl_->writer.join();
}

// Returns empty statistics both for an invalid identity and for one without a record; `status`
// tells them apart. For a valid identity it carries the load status, so a failed load can
// accompany usable figures recorded since then.
PreviewSampleStatistics AdaptivePreviewRepository::Statistics(const PreviewProfileIdentity& identity, Status* status) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->EnsureLoadedLocked();
    std::string reason;
    if (!ValidatePreviewProfileIdentity(identity, &reason)) {
        if (status != nullptr)
            *status = Error(StatusCode::InvalidArgument, "Adaptive profile identity is invalid: " + reason);
        return PreviewSampleStatistics{};
    }
    if (status != nullptr) *status = impl_->load_status;
    const PreviewProfileRecord* record = FindPreviewProfile(impl_->database, identity);
    if (record == nullptr) return PreviewSampleStatistics{};
    return ComputePreviewSampleStatistics(*record, AdaptivePreviewThresholds{});
}

PassivePreviewDisposition AdaptivePreviewRepository::Record(const PreviewProfileIdentity& identity,
                                                            const PassivePreviewSample& sample, Status* status) {
    PassivePreviewDisposition disposition;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->EnsureLoadedLocked();
        std::string reason;
        disposition = AddPassivePreviewSample(impl_->database, identity, sample, &reason);
        if (disposition == PassivePreviewDisposition::Invalid) {
            if (status != nullptr) {
                *status = Error(StatusCode::InvalidArgument, "Adaptive profile sample was rejected: " + reason);
            }
            return disposition;
        }
        // Samples that were not accepted count as changes too, because they still update the
        // record's counters and its place in the use order. Success here means taken into memory;
        // writing follows later.
        ++impl_->mutation_generation;
        if (status != nullptr) *status = Status::Success();
    }
    impl_->wake.notify_all();
    return disposition;
}

// Raises the floor and never lowers it: after 20, a request for 12 changes nothing, succeeds and
// causes no write. Only an existing full-tier record is accepted; none is created here.
Status AdaptivePreviewRepository::RaisePromotionFloor(const PreviewProfileIdentity& identity, uint64_t floor) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->EnsureLoadedLocked();
        std::string reason;
        if (!ValidatePreviewProfileIdentity(identity, &reason) || identity.tier != PreviewTier::Full) {
            return Error(StatusCode::InvalidArgument, "Adaptive full-tier promotion identity is invalid: " + reason);
        }
        PreviewProfileRecord* record = FindPreviewProfile(impl_->database, identity);
        if (record == nullptr) return Error(StatusCode::InvalidArgument, "Adaptive full-tier profile is unavailable");
        if (record->promotion_not_before_accepted_sample_count < floor) {
            record->promotion_not_before_accepted_sample_count = floor;
            ++impl_->mutation_generation;
            changed = true;
        }
    }
    if (changed) impl_->wake.notify_all();
    return Status::Success();
}

// Returns true the first time an identity is seen and false afterwards. Test and insertion share
// one lock, so of two threads dispatching the same identity only one is told it is cold.
bool AdaptivePreviewRepository::MarkDispatchAndCheckCold(const PreviewProfileIdentity& identity) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const PreviewProfileIdentity& seen : impl_->dispatched) {
        if (seen == identity) return false;
    }
    impl_->dispatched.push_back(identity);
    return true;
}

void AdaptivePreviewRepository::ReportPressure(RuntimePressureSignal signal) {
    if (signal == RuntimePressureSignal::None) return;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    ++impl_->pressure_epoch;
    if (signal == RuntimePressureSignal::MemoryPressure) impl_->memory_pressure_epoch = impl_->pressure_epoch;
    if (signal == RuntimePressureSignal::OutOfMemory) impl_->out_of_memory_epoch = impl_->pressure_epoch;
}

// The caller keeps its own `epoch`, so one reader does not use up a signal for another. Out of
// memory wins over memory pressure: if it came at 5 and pressure at 6, a caller holding 4 gets
// OutOfMemory and leaves with 6, and asking again gives None.
RuntimePressureSignal AdaptivePreviewRepository::PressureSince(uint64_t& epoch) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const uint64_t since = epoch;
    epoch = impl_->pressure_epoch;
    if (since < impl_->out_of_memory_epoch) return RuntimePressureSignal::OutOfMemory;
    if (since < impl_->memory_pressure_epoch) return RuntimePressureSignal::MemoryPressure;
    return RuntimePressureSignal::None;
}

Status AdaptivePreviewRepository::Reset() {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // Loading first matters: otherwise the first later call would load the old file and bring the
    // erased profiles back. It also finds out whether a damaged file has to be set aside.
    impl_->EnsureLoadedLocked();
    impl_->database = PreviewProfileDatabase{};
    impl_->dispatched.clear();
    impl_->pressure_epoch = 0;
    impl_->memory_pressure_epoch = 0;
    impl_->out_of_memory_epoch = 0;
    // Raised even if the database was already empty, so the file is rewritten in any case.
    ++impl_->mutation_generation;
    impl_->wake.notify_all();
    return impl_->FlushLocked(lock);
}

Status AdaptivePreviewRepository::Flush() {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->FlushLocked(lock);
}

Status AdaptivePreviewRepository::LoadStatus() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->EnsureLoadedLocked();
    return impl_->load_status;
}

// Gives the result of the latest finished write attempt; changes made since then are not
// reflected.
Status AdaptivePreviewRepository::PersistenceStatus() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->persistence_status;
}

// Stays true after a failed write, until a later attempt succeeds.
bool AdaptivePreviewRepository::HasPendingPersistence() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->persisted_generation < impl_->mutation_generation;
}

// ---- The file --------------------------------------------------------------------------------

Status LoadPreviewProfileDatabaseFile(const fs::path& path, PreviewProfileDatabase& database) {
    std::string text;
    bool missing = false;
    Status status = ReadBounded(path, text, missing);
    if (!status.ok()) return status;
    if (missing) {
        database = PreviewProfileDatabase{};
        return Status::Success();
    }
    // Parsing goes into a separate object, so `database` keeps its former content when the file is
    // invalid.
    PreviewProfileDatabase parsed;
    std::string reason;
    if (!ParsePreviewProfileDatabase(text, parsed, &reason)) {
        return Error(StatusCode::InvalidArgument, "Adaptive profile file is invalid: " + reason);
    }
    database = std::move(parsed);
    return Status::Success();
}

// Writes a temporary file, verifies it and renames it over the target. Any failure up to and
// including the rename leaves the previous profile file in place.
Status SavePreviewProfileDatabaseFile(const fs::path& path, const PreviewProfileDatabase& database) {
    const std::string text = SerializePreviewProfileDatabase(database);
    if (text.empty() || text.size() > kPreviewProfileDocumentByteLimit) {
        return Error(StatusCode::InvalidArgument, "Adaptive profile database cannot be serialized safely");
    }
    PreviewProfileDatabase check;
    std::string reason;
    // Parsing the text before touching the disk ensures that the loader will accept what is about
    // to be written.
    if (!ParsePreviewProfileDatabase(text, check, &reason)) {
        return Error(StatusCode::InvalidArgument, "Adaptive profile serialization failed validation: " + reason);
    }
    if (path.has_parent_path()) {
        std::error_code error;
        fs::create_directories(path.parent_path(), error);
        if (error) return Error(StatusCode::Internal, "Cannot create the adaptive profile directory");
    }
    const fs::path temporary = TemporaryPath(path);
    std::error_code ignored;
    fs::remove(temporary, ignored);

    // O_EXCL makes the open fail if the name already exists, links included, so no other file is
    // written to. Mode 0600 limits access to the owner.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Error(StatusCode::Internal, "Cannot create the temporary profile file");
    auto fail = [&](Status status) {
        fs::remove(temporary, ignored);
        return status;
    };
    const bool written = WriteAll(fd, text);
    // The data is forced to storage before the rename, so that after a crash the final name does
    // not refer to content that was never written out.
    const bool synced = written && ::fsync(fd) == 0;
    // A statement of its own, so the descriptor is closed even when writing or syncing failed. Its
    // result counts because close can report a delayed write error.
    const bool closed = ::close(fd) == 0;
    if (!written || !synced || !closed) {
        return fail(Error(StatusCode::Internal, "Cannot write and flush the adaptive profile file"));
    }
    std::string read_back;
    bool missing = false;
    Status status = ReadBounded(temporary, read_back, missing);
    if (!status.ok()) return fail(status);
    if (missing || read_back != text) {
        return fail(Error(StatusCode::Internal, "Temporary adaptive profile verification failed"));
    }
    if (!ParsePreviewProfileDatabase(read_back, check, nullptr)) {
        return fail(Error(StatusCode::Internal, "Temporary adaptive profile parsing failed"));
    }
    status = ReplaceAtomically(temporary, path);
    if (!status.ok()) return fail(status);
    return status;
}

// ---- The diagnostic line ---------------------------------------------------------------------

std::string FormatAdaptivePreviewDiagnostic(const PreviewProfileIdentity& identity,
                                            const PreviewSampleStatistics& statistics, PreviewTier selected,
                                            std::string_view decision, bool requested, PreviewTier requested_tier,
                                            bool requested_available, bool tier_fallback, bool provider_fallback,
                                            RuntimePressureSignal pressure) {
    std::ostringstream line;
    // The classic locale fixes '.' as the decimal point and omits digit grouping, whatever the
    // process locale is. With the precision set next, 12.5 is printed as 12.500.
    line.imbue(std::locale::classic());
    line << std::fixed << std::setprecision(3);
    line << "adaptive_preview_status schema=2";
    // The pairs point at the identity's own strings and copy nothing. Array order is field order
    // in the line, and the list is split in two so that device_id falls between provider and
    // device fields.
    const std::pair<const char*, const std::string*> leading[] = {
        {"policy_version", &identity.policy_version},
        {"build", &identity.plugin_build_identity},
        {"platform", &identity.platform},
        {"cpu", &identity.cpu_identity},
        {"system_memory", &identity.system_memory_class},
        {"operating_context", &identity.operating_context_identity},
        {"provider", &identity.provider},
        {"provider_artifact", &identity.provider_artifact_sha256},
        {"provider_configuration", &identity.provider_configuration_sha256},
    };
    for (const auto& [key, value] : leading) line << ' ' << key << '=' << EncodeDiagnosticValue(*value);
    line << " device_id=" << identity.device_id;
    const std::pair<const char*, const std::string*> trailing[] = {
        {"device", &identity.device_identity},
        {"driver", &identity.driver_identity},
        {"device_memory", &identity.device_memory_class},
        {"runtime", &identity.runtime_identity},
        {"model", &identity.model_identity},
        {"decoder", &identity.decoder_descriptor},
        {"precision", &identity.precision},
        {"input", &identity.input_dimensions},
        {"preprocessing", &identity.preprocessing_identity},
    };
    for (const auto& [key, value] : trailing) line << ' ' << key << '=' << EncodeDiagnosticValue(*value);
    // Without a request the line says "requested=none requested_available=na", so an absent
    // request differs from an unavailable one. If both fallbacks happened, the field reads
    // "tier-and-provider".
    line << " profile_tier=" << ToString(identity.tier) << " maturity=" << ToString(statistics.confidence)
         << " samples=" << statistics.samples << " p50_ms=" << statistics.p50_ms << " p90_ms=" << statistics.p90_ms
         << " p95_ms=" << statistics.p95_ms << " selected=" << ToString(selected)
         << " decision=" << EncodeDiagnosticValue(decision)
         << " requested=" << (requested ? ToString(requested_tier) : "none")
         << " requested_available=" << (requested ? (requested_available ? "true" : "false") : "na") << " fallback="
         << (tier_fallback && provider_fallback ? "tier-and-provider"
             : tier_fallback                    ? "tier"
             : provider_fallback                ? "provider"
                                                : "none")
         << " pressure=" << ToString(pressure);
    return line.str();
}

// ---- The process-wide instance ---------------------------------------------------------------

namespace {

struct RepositorySlot {
    std::mutex mutex;
    std::unique_ptr<AdaptivePreviewRepository> repository;
};

// Allocated on first use and never freed.
RepositorySlot& Slot() {
    // Only the pointer is static, so no destructor runs at process exit and the mutex stays valid
    // for late callers. The repository is therefore destroyed, and its last changes saved, only
    // through the shutdown function below.
    static RepositorySlot* slot = new RepositorySlot();
    return *slot;
}

}  // namespace

// Creates the repository under the slot lock, so concurrent first callers share one. The reference
// is valid until shutdown; a call after that creates a new repository, which loads the file again.
AdaptivePreviewRepository& GlobalAdaptivePreviewRepository() {
    RepositorySlot& slot = Slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (!slot.repository) {
        slot.repository = std::make_unique<AdaptivePreviewRepository>(velmora::UserCacheDirectory() / kProfileFileName);
    }
    return *slot.repository;
}

void ShutdownGlobalAdaptivePreviewRepository() {
    try {
        std::unique_ptr<AdaptivePreviewRepository> repository;
        {
            RepositorySlot& slot = Slot();
            std::lock_guard<std::mutex> lock(slot.mutex);
            // Taken out under the lock but destroyed after it is released, because destruction
            // waits for the writer's last file work and would otherwise block callers of the slot.
            // The slot is left empty, so a second shutdown does nothing.
            repository = std::move(slot.repository);
        }
        repository.reset();
    } catch (...) {
        // Unload goes on; there is nothing to report to.
    }
}

}  // namespace velmora::inference
