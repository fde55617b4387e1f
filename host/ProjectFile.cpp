#include "host/ProjectFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host/HostPropertySet.h"

namespace velmora::host {

namespace {

constexpr const char* kHeader = "velmora-host-project-v1";

Status ProjectError(const std::string& path, const std::string& what) {
    return Status::Error(StatusCode::InvalidArgument, "project file " + path + ": " + what);
}

bool ParseDouble(const std::string& text, double& value) {
    const char* end = text.data() + text.size();
    auto result = std::from_chars(text.data(), end, value);
    return result.ec == std::errc() && result.ptr == end;
}

// Splits "a b c rest of line" into count leading words and the rest (which may hold blanks).
bool SplitWords(const std::string& line, size_t count, std::vector<std::string>& words, std::string& rest) {
    words.clear();
    size_t position = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t blank = line.find(' ', position);
        if (blank == std::string::npos) {
            if (i + 1 == count) {
                words.push_back(line.substr(position));
                rest.clear();
                return !words.back().empty();
            }
            return false;
        }
        words.push_back(line.substr(position, blank - position));
        if (words.back().empty()) return false;
        position = blank + 1;
    }
    rest = line.substr(position);
    return true;
}

// Names and types are single words: blanks in them are escaped too.
std::string EscapeName(const std::string& name) {
    std::string escaped = EscapeProjectText(name);
    std::string out;
    for (char c : escaped) {
        if (c == ' ') out += "\\x20";
        else out += c;
    }
    return out;
}

bool SameState(const ProjectState& a, const ProjectState& b) {
    if (a.params.size() != b.params.size()) return false;
    for (size_t i = 0; i < a.params.size(); ++i) {
        const ProjectParam& x = a.params[i];
        const ProjectParam& y = b.params[i];
        if (x.name != y.name || x.type != y.type || x.value != y.value || x.keys != y.keys) return false;
    }
    return true;
}

}  // namespace

const ProjectParam* ProjectState::Find(const std::string& name) const {
    for (const ProjectParam& param : params) {
        if (param.name == name) return &param;
    }
    return nullptr;
}

std::string EscapeProjectText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char escaped[5];
                std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

bool UnescapeProjectText(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 >= text.size()) return false;
        const char next = text[++i];
        switch (next) {
        case '\\': out += '\\'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'x': {
            if (i + 2 >= text.size()) return false;
            unsigned value = 0;
            auto result = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
            if (result.ec != std::errc() || result.ptr != text.data() + i + 3) return false;
            out += static_cast<char>(value);
            i += 2;
            break;
        }
        default: return false;
        }
    }
    return true;
}

Status ReadProjectFile(const std::string& path, ProjectState& state) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return Status::Error(StatusCode::InvalidArgument, "cannot read project file " + path);
    }
    ProjectState read;
    std::string line;
    size_t lineNumber = 0;
    if (!std::getline(file, line) || line != kHeader) {
        return ProjectError(path, "not a velmora-host project (first line must be " + std::string(kHeader) + ")");
    }
    ++lineNumber;
    std::vector<std::string> words;
    std::string rest;
    while (std::getline(file, line)) {
        ++lineNumber;
        if (line.empty()) continue;
        const std::string where = "line " + std::to_string(lineNumber);
        if (line.rfind("param ", 0) == 0) {
            if (!SplitWords(line, 3, words, rest)) return ProjectError(path, where + " is malformed");
            ProjectParam param;
            if (!UnescapeProjectText(words[1], param.name) || !UnescapeProjectText(words[2], param.type) ||
                !UnescapeProjectText(rest, param.value)) {
                return ProjectError(path, where + " has a bad escape");
            }
            if (read.Find(param.name) != nullptr) return ProjectError(path, where + " repeats " + param.name);
            read.params.push_back(std::move(param));
        } else if (line.rfind("key ", 0) == 0) {
            if (!SplitWords(line, 3, words, rest)) return ProjectError(path, where + " is malformed");
            double time = 0.0;
            if (!ParseDouble(words[2], time)) return ProjectError(path, where + " has a bad key time");
            std::string value;
            std::string name;
            if (!UnescapeProjectText(rest, value) || !UnescapeProjectText(words[1], name)) {
                return ProjectError(path, where + " has a bad escape");
            }
            ProjectParam* owner = nullptr;
            for (ProjectParam& param : read.params) {
                if (param.name == name) owner = &param;
            }
            if (owner == nullptr) return ProjectError(path, where + " keys an unlisted parameter " + name);
            owner->keys.emplace_back(time, std::move(value));
        } else {
            return ProjectError(path, where + " is neither a param nor a key line");
        }
    }
    state = std::move(read);
    return Status::Success();
}

Status WriteProjectFile(const std::string& path, const ProjectState& state) {
    std::ostringstream text;
    text << kHeader << "\n";
    for (const ProjectParam& param : state.params) {
        const std::string name = EscapeName(param.name);
        text << "param " << name << " " << EscapeName(param.type) << " " << EscapeProjectText(param.value) << "\n";
        for (const auto& [time, value] : param.keys) {
            text << "key " << name << " " << FormatDouble(time) << " " << EscapeProjectText(value) << "\n";
        }
    }
    const std::string bytes = text.str();
    const std::string temporary = path + ".tmp." + std::to_string(getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return Status::Error(StatusCode::Internal, "cannot write project file " + path + ": " + std::strerror(errno));
    }
    size_t written = 0;
    bool ok = true;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        written += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ProjectState check;
    if (ok) {
        ok = ReadProjectFile(temporary, check).ok() && SameState(check, state);
    }
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return Status::Error(StatusCode::Internal, "cannot write project file " + path);
    }
    return Status::Success();
}

}  // namespace velmora::host
