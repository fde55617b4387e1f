#pragma once

// The lines the process's diagnostic log received since a tail was made. The log writes from a
// queue; reading shuts it down first, which writes what is queued (the log reopens on the next
// line). Install the process's scratch home (ProcessScratchHome.h) before anything logs.

#include <cstddef>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/DiagnosticLog.h"
#include "install/PlatformDirectories.h"

namespace velmora::test_support {

class DiagnosticLogTail {
public:
    DiagnosticLogTail() : offset_(Text().size()) {}

    // The lines that start with `prefix` (every line for an empty one), in their order.
    std::vector<std::string> Lines(const std::string& prefix = {}) const {
        const std::string text = Text();
        std::vector<std::string> lines;
        std::istringstream in(text.size() > offset_ ? text.substr(offset_) : std::string());
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        }
        return lines;
    }

private:
    static std::string Text() {
        GlobalDiagnosticLog().Shutdown();
        std::ifstream in(UserLogFile(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::size_t offset_ = 0;
};

}  // namespace velmora::test_support
