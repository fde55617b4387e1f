#pragma once

// The process-wide diagnostic log: free-text lines from any thread, appended to a per-user file by
// one writer thread, never blocking on the disk and never reporting failure to the caller. Lines
// are stored exactly as written plus a newline; losses are counted and reported inside the file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velmora {

struct DiagnosticLogStatistics {
    std::uint64_t queuedRecords = 0;
    std::uint64_t queuedBytes = 0;
    std::uint64_t acceptedRecords = 0;
    std::uint64_t writtenRecords = 0;
    std::uint64_t overflowRecords = 0;
    std::uint64_t droppedNonterminalRecords = 0;
    std::uint64_t lostTerminalRecords = 0;
    std::uint64_t lastTerminalSequence = 0;
    std::uint64_t highestWrittenSequence = 0;
};

class ScopedDiagnosticBatch;

class DiagnosticLog {
public:
    using PathProvider = std::function<std::filesystem::path()>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // An empty path provider means velmora::UserLogFile, an empty clock the steady clock; a negative
    // retry interval counts as 0. Starts the writer thread; throws std::system_error
    // ("thread constructor failed") when it cannot.
    DiagnosticLog(PathProvider pathProvider, std::int64_t retryIntervalMilliseconds, Clock clock);
    // Writes everything still queued, stops and joins the writer.
    ~DiagnosticLog();

    DiagnosticLog(const DiagnosticLog&) = delete;
    DiagnosticLog& operator=(const DiagnosticLog&) = delete;

    // An ordinary line; gathered by the calling thread's open batch of this log, if any.
    void WriteLine(std::string_view text);
    // A terminal line (the summary that closes a render attempt or an edit run): never batched,
    // and given precedence over ordinary lines when the queue is full.
    void WriteTerminalLine(std::string_view text);
    // Text that already consists of complete lines; empty text is ignored, text beyond
    // 262,144 bytes is dropped from the end.
    void WriteChunk(std::string_view text, bool terminal);

    // The session header written at the top of every file a rotation starts, and the backends
    // (at most three, newest last) listed after it.
    void SetSessionHeader(std::string_view text);
    void SetSessionBackend(std::string_view text);

    // Writes what is queued and closes the file; the log stays running and reopens on the next line.
    void Shutdown();
    // Starts a new writer when the log was stopped; a running log is left alone.
    void Restart();
    // Writes what is queued, stops the writer and joins it. Later lines are discarded uncounted.
    void Finalize();

    DiagnosticLogStatistics Statistics() const;

    struct Impl;

private:
    friend class ScopedDiagnosticBatch;
    std::unique_ptr<Impl> impl_;
};

// Gathers the ordinary lines the calling thread writes to one log while it is open and hands them
// over as one record when the outermost batch of that log on the thread closes. Batches nest
// strictly per thread and are destroyed on the thread that created them.
class ScopedDiagnosticBatch {
public:
    ScopedDiagnosticBatch();  // on the global log; inert when that log cannot be obtained
    explicit ScopedDiagnosticBatch(DiagnosticLog* log);
    ~ScopedDiagnosticBatch();

    ScopedDiagnosticBatch(const ScopedDiagnosticBatch&) = delete;
    ScopedDiagnosticBatch& operator=(const ScopedDiagnosticBatch&) = delete;
    ScopedDiagnosticBatch(ScopedDiagnosticBatch&&) = delete;
    ScopedDiagnosticBatch& operator=(ScopedDiagnosticBatch&&) = delete;

    // The batch's log's WriteLine; nothing for an inert batch.
    void WriteLine(std::string_view text);

private:
    friend class DiagnosticLog;

    void Begin(DiagnosticLog* log);
    void AppendLine(std::string_view text);
    void HandOver();

    DiagnosticLog* log_ = nullptr;
    ScopedDiagnosticBatch* previous_ = nullptr;
    ScopedDiagnosticBatch* owner_ = nullptr;
    std::string buffer_;
};

// The process-wide log, created on first use (default path provider, 5,000 ms retry interval,
// steady clock) and never destroyed. Throws when it cannot be created; the next call tries again.
DiagnosticLog& GlobalDiagnosticLog();

// The global log's operations. None of them throws; when the global log cannot be created they do
// nothing.
void WriteDiagnosticLogLine(std::string_view line);
void WriteDiagnosticTerminalLine(std::string_view line);
void SetDiagnosticLogSessionHeader(std::string_view text);
void SetDiagnosticLogSessionBackend(std::string_view text);
void RestartDiagnosticLog();   // called by the load action
void ShutdownDiagnosticLog();  // called last by the unload action; stops the writer

}  // namespace velmora
