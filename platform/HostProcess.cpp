/*
 * Gathers the facts about the host from two places, the /proc/self/exe link and a record the
 * process may export, and lets the record's values win. The source that answers is one shared
 * pointer for the whole process, guarded by a mutex, created on first request and replaceable
 * later. Callers share ownership, so a replaced source lives on until its last user lets go.
 */
#include "platform/HostProcess.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstddef>
#include <mutex>
#include <vector>

namespace velmora::platform {
namespace {

std::mutex& SourceMutex() {
    static std::mutex* const mutex = new std::mutex;  // never destroyed: the log writer may ask at exit
    return *mutex;
}

// Returns a reference to the shared slot, so callers hold SourceMutex for as long as they use it.
std::shared_ptr<const HostProcessSource>& InstalledSource() {
    static auto* const source = new std::shared_ptr<const HostProcessSource>();
    return *source;
}

std::string ExecutableOfThisProcess() {
    std::vector<char> buffer(4096);
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            return {};
        }
        // readlink cuts a long path without an error, so a result that fills the buffer may be
        // incomplete and is read again into a larger one. The sizes tried are 4096, 8192, 16384
        // and 32768 bytes; after that the path is given up as empty.
        if (static_cast<size_t>(length) < buffer.size()) {
            return std::string(buffer.data(), static_cast<size_t>(length));
        }
        buffer.resize(buffer.size() * 2);
    }
    return {};
}

const VelmoraHostBundleInfoRecordV1* PublishedRecord() {
    void* symbol = ::dlsym(RTLD_DEFAULT, kHostBundleInfoSymbol);
    if (symbol == nullptr) {
        return nullptr;
    }
    auto function = reinterpret_cast<VelmoraHostBundleInfoFunctionV1>(symbol);
    // A null record is passed on as it is; HostProcessFactsFrom treats it like a host that exports
    // nothing.
    return function();
}

// True when the publisher's record is long enough to hold the field ending at `end`.
bool Covers(const VelmoraHostBundleInfoRecordV1& record, size_t end) { return record.structSize >= end; }

// Constructing a std::string from a null pointer is undefined, hence the test.
std::string TextOrEmpty(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace

HostProcessFacts HostProcessFactsFrom(std::string executablePath, const VelmoraHostBundleInfoRecordV1* published) {
    HostProcessFacts facts;
    facts.executablePath = std::move(executablePath);
    if (published == nullptr) {
        return facts;
    }
    using Record = VelmoraHostBundleInfoRecordV1;
    const Record& r = *published;
// Offset just past a field. With 8-byte pointers bundleIdentifier ends at 16 and marketingVersion
// at 24, so a record with structSize 24 supplies those two and none of the later fields.
#define VELMORA_FIELD_END(field) (offsetof(Record, field) + sizeof(r.field))
    if (Covers(r, VELMORA_FIELD_END(bundleIdentifier))) facts.bundleIdentifier = TextOrEmpty(r.bundleIdentifier);
    if (Covers(r, VELMORA_FIELD_END(marketingVersion))) facts.marketingVersion = TextOrEmpty(r.marketingVersion);
    if (Covers(r, VELMORA_FIELD_END(bundleVersion))) facts.bundleVersion = TextOrEmpty(r.bundleVersion);
    // The size test must come first: it keeps the pointer from being read beyond the end of a
    // shorter record. A null pointer leaves the path read from the system in place.
    if (Covers(r, VELMORA_FIELD_END(executablePath)) && r.executablePath != nullptr) {
        facts.executablePath = r.executablePath;
    }
    if (Covers(r, VELMORA_FIELD_END(processArchitecture)) && r.processArchitecture != nullptr) {
        facts.processArchitecture = std::string(r.processArchitecture);
    }
    if (Covers(r, VELMORA_FIELD_END(operatingSystemVersion)) && r.operatingSystemVersion != nullptr) {
        facts.operatingSystemVersion = std::string(r.operatingSystemVersion);
    }
    if (Covers(r, VELMORA_FIELD_END(operatingSystemBuild)) && r.operatingSystemBuild != nullptr) {
        facts.operatingSystemBuild = std::string(r.operatingSystemBuild);
    }
#undef VELMORA_FIELD_END
    return facts;
}

HostProcessFacts LinuxHostProcessSource::Facts() const {
    return HostProcessFactsFrom(ExecutableOfThisProcess(), PublishedRecord());
}

std::shared_ptr<const HostProcessSource> CurrentHostProcessSource() {
    std::lock_guard<std::mutex> lock(SourceMutex());
    std::shared_ptr<const HostProcessSource>& source = InstalledSource();
    if (!source) {
        source = std::make_shared<LinuxHostProcessSource>();
    }
    return source;
}

void SetHostProcessSource(std::shared_ptr<const HostProcessSource> source) {
    std::lock_guard<std::mutex> lock(SourceMutex());
    InstalledSource() = std::move(source);
}

}  // namespace velmora::platform
