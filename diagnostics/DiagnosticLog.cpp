/*
 * Takes log lines from many threads into a bounded queue that one writer thread empties into the
 * file. Producers hold queueMutex just to update the queue and its counters, while the writer does
 * its file work with that mutex free. Lines written inside a batch gather in a buffer of the
 * calling thread and enter the queue as one record. Stopping and restarting are serialised by
 * lifecycleMutex, which is taken before queueMutex wherever both are held. Losses are counted, and
 * the writer reports them in the log itself.
 */
#include "diagnostics/DiagnosticLog.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "diagnostics/DiagnosticLogImplInternal.h"
#include "install/PlatformDirectories.h"

namespace velmora {
namespace {

// The calling thread's innermost open batch; the open batches form a stack through previous_.
thread_local ScopedDiagnosticBatch* active_batch = nullptr;

}  // namespace

// Keeps the chunk within kDiagnosticChunkBytes. The flag is both input and output: once it is set,
// further calls with it leave the chunk alone.
void AppendBoundedLine(std::string& chunk, std::string_view line, bool& truncated) {
    if (truncated) {
        return;
    }
    if (chunk.size() >= kDiagnosticChunkBytes) {
        truncated = true;
        return;
    }
    // The 1 is the line end. A line that fills the chunk exactly, line end included, still goes in
    // whole.
    if (chunk.size() + line.size() <= kDiagnosticChunkBytes - 1) {
        chunk.append(line);
        chunk.push_back('\n');
        return;
    }
    // Reserves room for the marker behind the part that is kept. If the limit were 100 and the
    // marker 10 bytes, a chunk of 40 would take the first 50 bytes of a 70-byte line and end at
    // 100. A chunk already at 90 or more would drop the line without a marker.
    const size_t keep = kDiagnosticChunkBytes - kDiagnosticTruncationMarker.size();
    if (chunk.size() >= keep) {
        truncated = true;
        return;
    }
    chunk.append(line.substr(0, keep - chunk.size()));
    chunk.append(kDiagnosticTruncationMarker);
    truncated = true;
}

// ---------------------------------------------------------------------------------------------
// Impl: queue and writer

DiagnosticLog::Impl::Impl(PathProvider provider, std::int64_t retryIntervalMilliseconds, Clock clockFunction)
    : pathProvider(provider ? std::move(provider) : PathProvider([] { return UserLogFile(); })),
      retryInterval(retryIntervalMilliseconds < 0 ? 0 : retryIntervalMilliseconds),
      clock(clockFunction ? std::move(clockFunction) : Clock([] { return std::chrono::steady_clock::now(); })) {}

// Ordinary records are refused when there is no room, whereas terminal ones push older records
// out. A closed log drops both kinds without counting them.
void DiagnosticLog::Impl::Enqueue(std::string&& text, bool terminal) {
    std::lock_guard<std::mutex> lock(queueMutex);
    if (closed) {
        return;
    }
    // Taken before the text is moved into the queue, because the byte counters still need it
    // afterwards.
    const std::uint64_t length = text.size();
    if (!terminal) {
        // An ordinary record must fit its own limits and also those of the whole queue, which it
        // shares with the terminal records.
        const bool admitted = queuedOrdinaryRecords <= kDiagnosticOrdinaryRecords - 1 &&
                              queuedOrdinaryBytes + length <= kDiagnosticOrdinaryBytes &&
                              queuedRecords <= kDiagnosticQueueRecords - 1 &&
                              queuedBytes + length <= kDiagnosticQueueBytes;
        if (!admitted) {
            ++overflowRecords;
            ++droppedNonterminalRecords;
            return;
        }
    } else {
        // Each pass removes the oldest ordinary record or, when there is none, the oldest terminal
        // one, until the new record fits. Close markers are passed over because a thread in
        // FlushAndClose is waiting for them.
        while (queuedRecords >= kDiagnosticQueueRecords || queuedBytes + length > kDiagnosticQueueBytes) {
            auto victim =
                std::find_if(queue.begin(), queue.end(), [](const Record& r) { return !r.terminal && !r.closeMarker; });
            if (victim != queue.end()) {
                ++overflowRecords;
                ++droppedNonterminalRecords;
            } else {
                victim = std::find_if(queue.begin(), queue.end(), [](const Record& r) { return !r.closeMarker; });
                ++overflowRecords;
                ++lostTerminalRecords;
                if (victim == queue.end()) {
                    return;  // only close markers are queued: the new line is the one lost
                }
            }
            // The counters are lowered before the erase, since the text's size is gone with the
            // record.
            --queuedRecords;
            queuedBytes -= victim->text.size();
            if (!victim->terminal) {
                --queuedOrdinaryRecords;
                queuedOrdinaryBytes -= victim->text.size();
            }
            queue.erase(victim);
        }
    }

    const std::uint64_t sequence = lastSequence + 1;
    try {
        queue.push_back(Record{sequence, std::move(text), terminal, false});
    } catch (...) {
        ++overflowRecords;
        ++(terminal ? lostTerminalRecords : droppedNonterminalRecords);
        return;
    }
    // Advanced only once the record is in the queue, so a failed insertion uses up no sequence
    // number.
    lastSequence = sequence;
    ++queuedRecords;
    queuedBytes += length;
    if (!terminal) {
        ++queuedOrdinaryRecords;
        queuedOrdinaryBytes += length;
    } else {
        lastTerminalSequence = sequence;
    }
    ++acceptedRecords;
    workAvailable.notify_one();
}

// Counts a line whose text could not be built or handed over because of an exception, so that it
// shows up in the loss figures like one refused by the queue.
void DiagnosticLog::Impl::CountAllocationFailure(bool terminal) {
    std::lock_guard<std::mutex> lock(queueMutex);
    if (closed) {
        return;
    }
    ++overflowRecords;
    ++(terminal ? lostTerminalRecords : droppedNonterminalRecords);
}

// Takes one record under the lock, writes it without the lock, then publishes the result under the
// lock again. Records are therefore written in queue order.
void DiagnosticLog::Impl::WorkerMain() {
    for (;;) {
        Record record;
        {
            std::unique_lock<std::mutex> lock(queueMutex);
            while (queue.empty()) {
                // The stop request is looked at only when the queue is empty, so a stop first lets
                // the writer work through what was accepted. The surrounding loop also absorbs
                // spurious wake-ups.
                if (stopRequested) {
                    goto exit;
                }
                workAvailable.wait(lock);
            }
            record = std::move(queue.front());
            queue.pop_front();
            // Close markers were queued without being counted, so they must not be subtracted
            // here.
            if (!record.closeMarker) {
                --queuedRecords;
                queuedBytes -= record.text.size();
                if (!record.terminal) {
                    --queuedOrdinaryRecords;
                    queuedOrdinaryBytes -= record.text.size();
                }
            }
        }

        bool written = false;
        if (record.closeMarker) {
            CloseLocked();
        } else {
            // Runs before the record, so the note about losses precedes the next line in the file.
            ReportPendingCounters();
            written = WriteChunkNow(record.text);
        }

        std::lock_guard<std::mutex> lock(queueMutex);
        if (!record.closeMarker) {
            if (written) {
                ++writtenRecords;
                highestWrittenSequence = std::max(highestWrittenSequence, record.sequence);
            } else {
                ++(record.terminal ? lostTerminalRecords : droppedNonterminalRecords);
            }
        }
        // Moves on after a failed write too. Otherwise a thread waiting in FlushAndClose would
        // hang on a file that cannot be written.
        completedSequence = std::max(completedSequence, record.sequence);
        progress.notify_all();
    }

exit:
    CloseLocked();
    std::lock_guard<std::mutex> lock(queueMutex);
    completedSequence = std::max(completedSequence, lastSequence);
    // Notifying with the lock held keeps a waiter in StopAndJoin from returning, and the object
    // from being destroyed, before notify_all has finished.
    writerRunning = false;
    progress.notify_all();
}

// Compares the running totals with those last reported and writes a line if they differ. It goes
// straight to WriteChunkNow, so a full queue cannot turn it away.
void DiagnosticLog::Impl::ReportPendingCounters() {
    std::uint64_t overflow = 0;
    std::uint64_t dropped = 0;
    std::uint64_t lost = 0;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        overflow = overflowRecords;
        dropped = droppedNonterminalRecords;
        lost = lostTerminalRecords;
        if (overflow == reportedOverflowRecords && dropped == reportedDroppedNonterminalRecords &&
            lost == reportedLostTerminalRecords) {
            return;
        }
    }
    bool written = false;
    try {
        const std::string line = "diagnostic queue status overflow_records=" + std::to_string(overflow) +
                                 " dropped_nonterminal_records=" + std::to_string(dropped) +
                                 " lost_terminal_records=" + std::to_string(lost) + "\n";
        written = WriteChunkNow(line);
    } catch (...) {
        written = false;
    }
    if (!written) {
        return;  // tried again before the next record
    }
    std::lock_guard<std::mutex> lock(queueMutex);
    // Stores the totals that were written, not the present ones. If 5 overflows were reported and
    // a sixth came during the write, the totals still differ and the next record brings a new
    // line.
    reportedOverflowRecords = std::max(reportedOverflowRecords, overflow);
    reportedDroppedNonterminalRecords = std::max(reportedDroppedNonterminalRecords, dropped);
    reportedLostTerminalRecords = std::max(reportedLostTerminalRecords, lost);
}

// Waits until all records queued so far have been handled and the file has been closed. The writer
// keeps running and the log goes on accepting lines.
void DiagnosticLog::Impl::FlushAndClose() {
    std::unique_lock<std::mutex> lock(queueMutex);
    if (closed || !writerRunning || writerId == std::this_thread::get_id()) {
        return;  // nobody else would ever take the marker
    }
    // The marker borrows the next number without advancing lastSequence, so the next record
    // accepted gets the same number. It stands behind the marker in the queue, so the wait still
    // ends at the marker.
    const std::uint64_t marker = lastSequence + 1;
    queue.push_back(Record{marker, std::string(), true, true});
    workAvailable.notify_one();
    progress.wait(lock, [&] { return completedSequence >= marker || closed; });
}

bool DiagnosticLog::Impl::CalledByWriter() const {
    std::lock_guard<std::mutex> lock(queueMutex);
    // The running flag is needed beside the id, because a thread id may be reused after its thread
    // has ended.
    return writerRunning && writerId == std::this_thread::get_id();
}

// Closes the queue to new records, lets the writer drain it and returns once the writer has ended,
// except when the writer itself is the caller. Repeated calls do no harm.
void DiagnosticLog::Impl::StopAndJoin() {
    if (CalledByWriter()) {
        // A callback of the writer (path provider, clock) stops its own log. Joining itself would
        // fail: the writer drains the queue and ends on its own, detached. When another thread holds
        // the lifecycle lock it is stopping or restarting this log and takes care of the thread; waiting
        // for that lock here could deadlock with a thread that joins the writer.
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            if (!closed) {
                closed = true;
                stopRequested = true;
            }
            workAvailable.notify_all();
        }
        std::unique_lock<std::mutex> lifecycle(lifecycleMutex, std::try_to_lock);
        // A std::thread that is destroyed while still joinable ends the process, so the writer
        // lets go of its own handle here.
        if (lifecycle.owns_lock() && writer.joinable() && writer.get_id() == std::this_thread::get_id()) {
            writer.detach();
        }
        return;
    }

    std::lock_guard<std::mutex> lifecycle(lifecycleMutex);
    {
        // This lock must be released before the join below, since the writer needs it to drain the
        // queue and finish.
        std::lock_guard<std::mutex> lock(queueMutex);
        if (!closed) {
            closed = true;
            stopRequested = true;
        }
        workAvailable.notify_all();
    }
    if (writer.joinable()) {
        writer.join();
    }
    // A writer detached by an earlier stop from its own thread may still be draining.
    std::unique_lock<std::mutex> lock(queueMutex);
    // A detached thread cannot be joined, so its end is seen through writerRunning.
    progress.wait(lock, [&] { return !writerRunning; });
}

// Starts a new writer after a completed stop and does nothing otherwise. The sequence numbers and
// the counters carry on from their old values.
void DiagnosticLog::Impl::Restart() {
    if (CalledByWriter()) {
        return;  // the writer is running, so there is nothing to restart
    }
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex);
    std::lock_guard<std::mutex> lock(queueMutex);
    if (!closed || writerRunning) {
        return;
    }
    if (writer.joinable()) {
        // Joining with queueMutex held cannot deadlock: writerRunning is false, so the old writer
        // has already left its last locked section.
        writer.join();  // finished already (it stopped itself while another thread held the lifecycle lock)
    }
    try {
        // The new thread blocks on queueMutex until this function returns. It therefore finds the
        // fields below set and does not end at once on the old stop request.
        writer = std::thread([this] { WorkerMain(); });
    } catch (...) {
        return;  // stays stopped
    }
    writerId = writer.get_id();
    writerRunning = true;
    closed = false;
    stopRequested = false;
}

// Copies all figures under one lock, so they belong to the same moment. The record being written
// at that moment is no longer counted as queued.
DiagnosticLogStatistics DiagnosticLog::Impl::Statistics() const {
    std::lock_guard<std::mutex> lock(queueMutex);
    DiagnosticLogStatistics s;
    s.queuedRecords = queuedRecords;
    s.queuedBytes = queuedBytes;
    s.acceptedRecords = acceptedRecords;
    s.writtenRecords = writtenRecords;
    s.overflowRecords = overflowRecords;
    s.droppedNonterminalRecords = droppedNonterminalRecords;
    s.lostTerminalRecords = lostTerminalRecords;
    s.lastTerminalSequence = lastTerminalSequence;
    s.highestWrittenSequence = highestWrittenSequence;
    return s;
}

// ---------------------------------------------------------------------------------------------
// DiagnosticLog

DiagnosticLog::DiagnosticLog(PathProvider pathProvider, std::int64_t retryIntervalMilliseconds, Clock clock)
    : impl_(std::make_unique<Impl>(std::move(pathProvider), retryIntervalMilliseconds, std::move(clock))) {
    // Held until the id and the running flag are set, so the writer cannot take its first record
    // before CalledByWriter can recognise it.
    std::lock_guard<std::mutex> lock(impl_->queueMutex);
    try {
        // The thread holds the Impl and not the DiagnosticLog, so it depends only on the Impl's
        // address.
        impl_->writer = std::thread([impl = impl_.get()] { impl->WorkerMain(); });
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), "thread constructor failed");
    }
    impl_->writerId = impl_->writer.get_id();
    impl_->writerRunning = true;
}

DiagnosticLog::~DiagnosticLog() {
    if (impl_) {
        try {
            // The writer works on the Impl, which must outlive it, so it is stopped before the
            // members are destroyed.
            impl_->StopAndJoin();
        } catch (...) {
        }
    }
}

void DiagnosticLog::WriteLine(std::string_view text) {
    if (!impl_) {
        return;
    }
    // If this thread has a batch open on this log, the line goes to the buffer of that batch's
    // owner. Batches on other logs are passed over, and those of other threads are not visible
    // here.
    for (ScopedDiagnosticBatch* batch = active_batch; batch != nullptr; batch = batch->previous_) {
        if (batch->log_ == this) {
            batch->owner_->AppendLine(text);
            return;
        }
    }
    try {
        std::string chunk;
        bool truncated = false;
        AppendBoundedLine(chunk, text, truncated);
        impl_->Enqueue(std::move(chunk), false);
    } catch (...) {
        impl_->CountAllocationFailure(false);
    }
}

// Open batches are not consulted. The line is queued at once, ahead of lines this thread still
// holds in a batch.
void DiagnosticLog::WriteTerminalLine(std::string_view text) {
    if (!impl_) {
        return;
    }
    try {
        std::string chunk;
        bool truncated = false;
        AppendBoundedLine(chunk, text, truncated);
        impl_->Enqueue(std::move(chunk), true);
    } catch (...) {
        impl_->CountAllocationFailure(true);
    }
}

// Queues the text as it stands, without adding a line end. Anything beyond the chunk limit is cut
// off without a marker, and open batches are bypassed.
void DiagnosticLog::WriteChunk(std::string_view text, bool terminal) {
    if (!impl_ || text.empty()) {
        return;
    }
    try {
        impl_->Enqueue(std::string(text.substr(0, kDiagnosticChunkBytes)), terminal);
    } catch (...) {
        impl_->CountAllocationFailure(terminal);
    }
}

void DiagnosticLog::SetSessionHeader(std::string_view text) {
    if (impl_) {
        impl_->SetSessionHeader(text);
    }
}

void DiagnosticLog::SetSessionBackend(std::string_view text) {
    if (impl_) {
        impl_->SetSessionBackend(text);
    }
}

// Flushes the queue and closes the file but leaves the writer running. Finalize is the call that
// stops the log until Restart.
void DiagnosticLog::Shutdown() {
    if (!impl_) {
        return;
    }
    try {
        impl_->FlushAndClose();
    } catch (...) {
    }
}

void DiagnosticLog::Restart() {
    if (!impl_) {
        return;
    }
    try {
        impl_->Restart();
    } catch (...) {
    }
}

void DiagnosticLog::Finalize() {
    if (!impl_) {
        return;
    }
    try {
        impl_->StopAndJoin();
    } catch (...) {
    }
}

DiagnosticLogStatistics DiagnosticLog::Statistics() const {
    if (!impl_) {
        return {};
    }
    return impl_->Statistics();
}

// ---------------------------------------------------------------------------------------------
// ScopedDiagnosticBatch

ScopedDiagnosticBatch::ScopedDiagnosticBatch() {
    DiagnosticLog* log = nullptr;
    try {
        log = &GlobalDiagnosticLog();
    } catch (...) {
        return;  // inert and not on the stack
    }
    Begin(log);
}

ScopedDiagnosticBatch::ScopedDiagnosticBatch(DiagnosticLog* log) { Begin(log); }

// Nested batches on one log share the buffer of the outermost. With A on log 1, B on log 2 and C
// on log 1, C finds A and takes A as its owner, so the lines of both leave in one sequence.
void ScopedDiagnosticBatch::Begin(DiagnosticLog* log) {
    log_ = log;
    previous_ = active_batch;
    owner_ = this;
    for (ScopedDiagnosticBatch* batch = previous_; batch != nullptr; batch = batch->previous_) {
        if (batch->log_ == log) {
            owner_ = batch->owner_;
            break;
        }
    }
    active_batch = this;
}

ScopedDiagnosticBatch::~ScopedDiagnosticBatch() {
    if (active_batch == this) {
        active_batch = previous_;
    }
    // An inner batch leaves its lines with the owner, whose end hands them over.
    if (log_ != nullptr && owner_ == this) {
        HandOver();
    }
}

void ScopedDiagnosticBatch::WriteLine(std::string_view text) {
    if (log_ != nullptr) {
        // Goes through the log so that the search there finds the owning buffer. Called on a
        // thread without such a batch, it queues the line directly.
        log_->WriteLine(text);
    }
}

void ScopedDiagnosticBatch::AppendLine(std::string_view text) {
    try {
        const size_t length = text.size();
        const size_t buffered = buffer_.size();
        // A line needs its length plus one byte. With a limit of 100 and 60 bytes buffered, 39
        // bytes still fit while 40 send the buffer off first. An empty buffer is not sent, so an
        // overlong line is cut in a chunk of its own.
        if (buffered > 0 && (buffered == kDiagnosticChunkBytes || length >= kDiagnosticChunkBytes - buffered)) {
            HandOver();
        }
        bool truncated = false;
        AppendBoundedLine(buffer_, text, truncated);
        // A cut or full chunk can take nothing more and leaves at once, so the next line starts
        // with an empty buffer and a fresh flag.
        if (truncated || buffer_.size() == kDiagnosticChunkBytes) {
            HandOver();
        }
    } catch (...) {
        // the line is dropped
    }
}

void ScopedDiagnosticBatch::HandOver() {
    if (buffer_.empty() || log_ == nullptr || !log_->impl_) {
        buffer_.clear();
        return;
    }
    std::string chunk;
    // Empties the buffer before queueing, so the same lines cannot be sent twice. The chunk is one
    // ordinary record: if it is refused, all its lines are lost but count as one.
    chunk.swap(buffer_);
    log_->impl_->Enqueue(std::move(chunk), false);
}

// ---------------------------------------------------------------------------------------------
// The process-wide log

DiagnosticLog& GlobalDiagnosticLog() {
    // The log is deliberately not destroyed, so threads and static destructors that run late in
    // the process can still use it. The empty provider and clock select the defaults of Impl, and
    // the retry interval is 5000 milliseconds. If construction throws, the next call tries again.
    static DiagnosticLog* const leaked = new DiagnosticLog(DiagnosticLog::PathProvider(), 5000, DiagnosticLog::Clock());
    return *leaked;
}

void WriteDiagnosticLogLine(std::string_view line) {
    try {
        // The first use creates the log and its thread, which can throw, so the call to
        // GlobalDiagnosticLog stands inside the try block as well.
        GlobalDiagnosticLog().WriteLine(line);
    } catch (...) {
    }
}

void WriteDiagnosticTerminalLine(std::string_view line) {
    try {
        GlobalDiagnosticLog().WriteTerminalLine(line);
    } catch (...) {
    }
}

void SetDiagnosticLogSessionHeader(std::string_view text) {
    try {
        GlobalDiagnosticLog().SetSessionHeader(text);
    } catch (...) {
    }
}

void SetDiagnosticLogSessionBackend(std::string_view text) {
    try {
        GlobalDiagnosticLog().SetSessionBackend(text);
    } catch (...) {
    }
}

void RestartDiagnosticLog() {
    try {
        GlobalDiagnosticLog().Restart();
    } catch (...) {
    }
}

void ShutdownDiagnosticLog() {
    try {
        // Uses Finalize, so the writer ends here. Until RestartDiagnosticLog succeeds, further
        // lines are dropped and not counted.
        GlobalDiagnosticLog().Finalize();
    } catch (...) {
    }
}

}  // namespace velmora
