#pragma once

// Private to the diagnostic log: the state behind velmora::DiagnosticLog, shared by the queue and
// writer side (DiagnosticLog.cpp) and the file side (DiagnosticLogFiles.cpp).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "diagnostics/DiagnosticLog.h"

namespace velmora {

inline constexpr std::size_t kDiagnosticChunkBytes = 262144;
inline constexpr std::string_view kDiagnosticTruncationMarker = "\n[diagnostic chunk truncated]\n";
inline constexpr std::uint64_t kDiagnosticQueueRecords = 4096;
inline constexpr std::uint64_t kDiagnosticQueueBytes = 4194304;
inline constexpr std::uint64_t kDiagnosticOrdinaryRecords = 4032;
inline constexpr std::uint64_t kDiagnosticOrdinaryBytes = 3670016;
inline constexpr std::uint64_t kDiagnosticFileLimitBytes = 8388608;
inline constexpr int kDiagnosticRotatedGenerations = 3;
inline constexpr std::size_t kDiagnosticCopyBlockBytes = 65536;
inline constexpr std::size_t kDiagnosticSessionHeaderTextBytes = 4095;
inline constexpr std::size_t kDiagnosticBackendTextBytes = 1024;
inline constexpr std::size_t kDiagnosticRememberedBackends = 3;
inline constexpr std::size_t kDiagnosticRotationBlockBytes = 4096;
inline constexpr std::string_view kDiagnosticRotationBanner = "diagnostic log rotated; session header follows\n";

// Appends `line` and a newline to `chunk` within the 262,144-byte chunk bound; a line that does
// not fit is cut and ends with the truncation marker, after which `truncated` is set and nothing
// more is appended.
void AppendBoundedLine(std::string& chunk, std::string_view line, bool& truncated);

// Called with the name each time a log is about to open one of its files for writing, after its
// names were checked: a test changes the name in that moment. An empty function removes it.
void SetLogFileOpenObserverForTesting(std::function<void(const std::filesystem::path&)> observer);

struct DiagnosticLog::Impl {
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Record {
        std::uint64_t sequence = 0;
        std::string text;
        bool terminal = false;
        bool closeMarker = false;
    };

    Impl(PathProvider pathProvider, std::int64_t retryIntervalMilliseconds, Clock clock);

    // Queue and writer.
    void Enqueue(std::string&& text, bool terminal);
    void CountAllocationFailure(bool terminal);
    void WorkerMain();
    void ReportPendingCounters();
    void FlushAndClose();
    bool CalledByWriter() const;
    void StopAndJoin();
    void Restart();
    DiagnosticLogStatistics Statistics() const;

    // File side, writer thread only.
    bool WriteChunkNow(std::string_view text);
    bool EnsureOpenLocked(TimePoint now);
    bool RotateLocked(TimePoint now);
    void RecordFailureLocked(TimePoint now);
    void CloseLocked();
    bool NormalizeFilesLocked(const std::filesystem::path& path, bool preserve);
    static std::filesystem::path RotatedPath(const std::filesystem::path& path, int generation);
    bool PreserveActiveLocked(const std::filesystem::path& path);
    void ShiftRotatedGenerationsLocked(const std::filesystem::path& path);
    bool CopyTailLocked(const std::filesystem::path& source, const std::filesystem::path& destination,
                        std::uint64_t& copied);
    void WriteSessionHeaderLocked();

    // Any thread.
    void SetSessionHeader(std::string_view text);
    void SetSessionBackend(std::string_view text);

    PathProvider pathProvider;
    std::int64_t retryInterval = 0;
    Clock clock;

    std::mutex headerMutex;
    std::string sessionHeader;
    std::vector<std::string> sessionBackends;

    std::mutex lifecycleMutex;

    int fd = -1;  // the active log file, opened without following a link; -1 while closed
    std::filesystem::path activePath;
    std::uint64_t activeSize = 0;
    bool failureLatched = false;
    TimePoint retryAt{};

    mutable std::mutex queueMutex;
    std::condition_variable workAvailable;
    std::condition_variable progress;
    std::deque<Record> queue;
    std::uint64_t queuedRecords = 0;
    std::uint64_t queuedBytes = 0;
    std::uint64_t queuedOrdinaryRecords = 0;
    std::uint64_t queuedOrdinaryBytes = 0;
    std::uint64_t lastSequence = 0;
    std::uint64_t completedSequence = 0;
    std::uint64_t acceptedRecords = 0;
    std::uint64_t writtenRecords = 0;
    std::uint64_t overflowRecords = 0;
    std::uint64_t droppedNonterminalRecords = 0;
    std::uint64_t lostTerminalRecords = 0;
    std::uint64_t lastTerminalSequence = 0;
    std::uint64_t highestWrittenSequence = 0;
    std::uint64_t reportedOverflowRecords = 0;
    std::uint64_t reportedDroppedNonterminalRecords = 0;
    std::uint64_t reportedLostTerminalRecords = 0;
    bool closed = false;
    bool stopRequested = false;
    // True from a writer's start until it has finished with this object; a writer detached by a
    // stop from its own thread is still running until it clears this.
    bool writerRunning = false;
    std::thread::id writerId;  // the current or last writer

    std::thread writer;
};

}  // namespace velmora
