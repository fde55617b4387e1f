#pragma once

// The headless host's project file: the persistent parameters of one effect instance (hidden ones
// included) with their static values and keys, so that an instance's state survives between runs.
//
//   velmora-host-project-v1
//   param <name> <OFX parameter type> <value>
//   key <name> <time> <value>
//
// Values are text with "\\", "\n", "\r", "\t" and other control bytes escaped ("\xHH"); doubles are
// written in their shortest exact form. Lines end in LF; a project saved with CR LF line ends (by an
// editor) reads the same.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/Status.h"
#include "platform/DurableFileWrite.h"

namespace velmora::host {

struct ProjectParam {
    std::string name;
    std::string type;
    std::string value;
    std::vector<std::pair<double, std::string>> keys;
    size_t line = 0;  // the line of the file it was read from, for messages
};

struct ProjectState {
    std::vector<ProjectParam> params;
    std::string file;  // the file it was read from, for messages
    const ProjectParam* Find(const std::string& name) const;
};

std::string EscapeProjectText(const std::string& text);
bool UnescapeProjectText(const std::string& text, std::string& out);

// A project holds a few parameters: a file larger than this is refused without being read.
constexpr uint64_t kMaxProjectFileBytes = uint64_t{8} << 20;

Status ReadProjectFile(const std::string& path, ProjectState& state);
// Replaces the file atomically: a new temporary file beside it (never one a link points to), named
// by `names` when given, is written, synced, read back and checked, then renamed over it. A project
// that would be larger than a project may be is refused before anything is written.
Status WriteProjectFile(const std::string& path, const ProjectState& state,
                        const platform::TemporaryNameSource& names = {});

}  // namespace velmora::host
