/*
 * Reads facts about the machine from small kernel text files and from uname, trims them and
 * returns nothing where a text cannot be had. File access goes through a reader function given at
 * construction, so the parsing does not depend on the real files. One source serves the whole
 * process, held in a slot under a mutex and created on first request.
 */
#include "platform/SystemInfo.h"

#include <sys/utsname.h>

#include <mutex>

namespace velmora::platform {
namespace {

std::mutex& SourceMutex() {
    static std::mutex* const mutex = new std::mutex;  // never destroyed: the log writer may ask at exit
    return *mutex;
}

std::shared_ptr<const SystemInfoSource>& InstalledSource() {
    static auto* const source = new std::shared_ptr<const SystemInfoSource>();
    return *source;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view TrimBlanks(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Sysfs and device-tree texts end in a newline or a NUL; both are removed.
std::optional<std::string> FirstLine(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    std::string_view view(*text);
    // The explicit length of 2 keeps the NUL in the search set; without it the view would end
    // before the NUL and hold the newline alone.
    const size_t end = view.find_first_of(std::string_view("\n\0", 2));
    if (end != std::string_view::npos) {
        view = view.substr(0, end);
    }
    return std::string(TrimBlanks(view));
}

}  // namespace

std::optional<std::string> ParseCpuinfoModelName(std::string_view cpuinfo) {
    size_t lineStart = 0;
    while (lineStart < cpuinfo.size()) {
        size_t lineEnd = cpuinfo.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) {
            lineEnd = cpuinfo.size();
        }
        const std::string_view line = cpuinfo.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        const size_t colon = line.find(':');
        // The whole name before the colon has to match, so a "model" line is passed over, while
        // "model name\t: Example CPU" yields "Example CPU".
        if (colon == std::string_view::npos || TrimBlanks(line.substr(0, colon)) != "model name") {
            continue;
        }
        return std::string(TrimBlanks(line.substr(colon + 1)));
    }
    return std::nullopt;
}

LinuxSystemInfoSource::LinuxSystemInfoSource() : LinuxSystemInfoSource(&ReadTextFile) {}

// An empty function is replaced by the default reader, so reader_ can be called without a test.
LinuxSystemInfoSource::LinuxSystemInfoSource(TextFileReader reader)
    : reader_(reader ? std::move(reader) : TextFileReader(&ReadTextFile)) {}

std::optional<std::string> LinuxSystemInfoSource::ProcessorBrand() const {
    const std::optional<std::string> cpuinfo = reader_("/proc/cpuinfo");
    if (!cpuinfo) {
        return std::nullopt;
    }
    return ParseCpuinfoModelName(*cpuinfo);
}

std::optional<std::string> LinuxSystemInfoSource::MachineModel() const {
    // An empty product name counts as missing and leads to the device-tree model, whose text is
    // returned even when it is empty.
    if (auto product = FirstLine(reader_("/sys/devices/virtual/dmi/id/product_name")); product && !product->empty()) {
        return product;
    }
    return FirstLine(reader_("/proc/device-tree/model"));
}

std::optional<OperatingSystemRelease> LinuxSystemInfoSource::OperatingSystem() const {
    utsname names{};
    if (::uname(&names) != 0) {
        return std::nullopt;
    }
    return OperatingSystemRelease{names.sysname, names.release, names.version};
}

std::shared_ptr<const SystemInfoSource> CurrentSystemInfoSource() {
    std::lock_guard<std::mutex> lock(SourceMutex());
    std::shared_ptr<const SystemInfoSource>& source = InstalledSource();
    if (!source) {
        source = std::make_shared<LinuxSystemInfoSource>();
    }
    return source;
}

// The previous source may be destroyed here while the mutex is held, so its destructor must not
// call back into this function or CurrentSystemInfoSource: the mutex is not recursive.
void SetSystemInfoSource(std::shared_ptr<const SystemInfoSource> source) {
    std::lock_guard<std::mutex> lock(SourceMutex());
    InstalledSource() = std::move(source);
}

}  // namespace velmora::platform
