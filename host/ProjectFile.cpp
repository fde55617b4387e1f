/*
 * Saves and loads parameter states as line-based text, with escaping that keeps each record on one
 * line. Reading takes the whole file into memory through a size-limited read and then parses it
 * line by line. Writing builds the full text first and hands it to a durable replace, together
 * with a check that runs the same parser over the written bytes and compares the result with the
 * state being saved. Any change to the format therefore has to be made in the writer and the
 * parser together, or saving fails.
 */
#include "host/ProjectFileInternal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "host/HostInternal.h"
#include "host/HostPropertySetInternal.h"
#include "platform/DurableFileWrite.h"
#include "platform/RegularFileRead.h"

namespace velmora::host {

namespace {

constexpr const char* kHeader = "velmora-host-project-v1";

Status ProjectError(const std::string& path, const std::string& what) {
    return Status::Error(StatusCode::InvalidArgument, "project file " + path + ": " + what);
}

// Only finite numbers: from_chars also reads "nan" and "inf", which no stored time or value holds.
bool ParseFiniteDouble(const std::string& text, double& value) {
    const char* end = text.data() + text.size();
    auto result = std::from_chars(text.data(), end, value);
    // The whole text must be used up: "1.5x" stops at the x and is refused. A number too large for
    // a double is reported through ec.
    return result.ec == std::errc() && result.ptr == end && std::isfinite(value);
}

enum class LineSplit { Complete, Malformed, LacksValue };

// Splits "a b c rest of line" into count leading words and the rest (which may hold blanks or be
// empty). Every line carries a value after its words, written after one blank even when it is
// empty; a line that ends with its last word was cut short.
LineSplit SplitWords(const std::string& line, size_t count, std::vector<std::string>& words, std::string& rest) {
    words.clear();
    size_t position = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t blank = line.find(' ', position);
        if (blank == std::string::npos) {
            // Only a line that stops at its last word lacks its value. With count 3, "param gain
            // double" gives LacksValue, "param gain" gives Malformed, and "param gain double "
            // with its closing blank is Complete with an empty rest.
            return i + 1 == count && position < line.size() ? LineSplit::LacksValue : LineSplit::Malformed;
        }
        words.push_back(line.substr(position, blank - position));
        // Two blanks in a row make an empty word, which is refused and not skipped, so a parameter
        // with an empty name cannot be read.
        if (words.back().empty()) return LineSplit::Malformed;
        position = blank + 1;
    }
    // position may equal the length of the line here; substr allows that and returns an empty
    // string.
    rest = line.substr(position);
    return LineSplit::Complete;
}

Status SplitError(const std::string& path, const std::string& where, LineSplit split) {
    return ProjectError(path, where + (split == LineSplit::LacksValue ? " lacks its value" : " is malformed"));
}

// Whether the text reads as a value of the stored parameter type; numbers must be finite. Types
// this host does not know keep their text as it is.
bool ValueParsesAs(const std::string& type, const std::string& text) {
    const ParamKind kind = ParamKindOf(type);
    if (!HasValue(kind)) return true;
    ParamValue value;
    if (!ParseValue(kind, text, value)) return false;
    // Refuses a double that parses but is not finite, for static values and key values alike.
    return kind != ParamKind::Double || std::isfinite(value.d);
}

Status TooLarge(const std::string& path) {
    // Shifting right by 20 turns bytes into MiB: the limit of 8388608 bytes prints as 8.
    return Status::Error(StatusCode::InvalidArgument, "project file " + path + " is larger than " +
                                                          std::to_string(kMaxProjectFileBytes >> 20) + " MiB");
}

// Reads a project file whole; a FIFO, device or folder at the path, or a file larger than a project
// can be, is refused without reading it.
Status ReadRegularFile(const std::string& path, std::string& bytes) {
    switch (platform::ReadRegularFile(path, bytes, kMaxProjectFileBytes)) {
        case platform::RegularFileRead::Ok: return Status::Success();
        case platform::RegularFileRead::NotRegular:
            return Status::Error(StatusCode::InvalidArgument, "project file " + path + " is not a regular file");
        case platform::RegularFileRead::TooLarge: return TooLarge(path);
        // Both failures share the general message after the switch.
        case platform::RegularFileRead::CannotOpen:
        case platform::RegularFileRead::ReadFailed: break;
    }
    return Status::Error(StatusCode::InvalidArgument, "cannot read project file " + path);
}

// Names and types are single words: blanks in them are escaped too.
std::string EscapeName(const std::string& name) {
    // The general escaping has to come first. Were blanks replaced before it, the backslash of
    // "\x20" would be doubled and the name would not read back. "My Gain" becomes "My\x20Gain".
    std::string escaped = EscapeProjectText(name);
    std::string out;
    for (char c : escaped) {
        if (c == ' ')
            out += "\\x20";
        else
            out += c;
    }
    return out;
}

// Compares what the file stores and leaves out file and line, which only reading fills in. The
// order of parameters and keys counts, and key times must match exactly, so FormatDouble has to
// write digits that read back to the same double.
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

// The pointer leads into params and is invalid once that vector grows or is replaced. Null means
// no parameter has the name.
const ProjectParam* ProjectState::Find(const std::string& name) const {
    for (const ProjectParam& param : params) {
        if (param.name == name) return &param;
    }
    return nullptr;
}

// Escapes the backslash and the control bytes, so a value can never end its line early. Blanks
// stay as they are, which works only for the last field of a line; words go through EscapeName.
// Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
std::string EscapeProjectText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Unsigned, because with a signed char the bytes from 0x80 up would be negative and count as
    // below 0x20.
    for (unsigned char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    // Room for a backslash, an x, two hex digits and the closing zero: byte 1
                    // becomes "\x01".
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

// Reverses EscapeProjectText and also takes "\xHH" for bytes that function leaves plain, which
// EscapeName relies on for blanks. On false, out holds only the part decoded so far.
bool UnescapeProjectText(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // A backslash at the very end has nothing to escape.
        if (i + 1 >= text.size()) return false;
        const char next = text[++i];
        switch (next) {
            case '\\': out += '\\'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'x': {
                // i stands on the x and both digits must exist: in "\x4" i is 1 and the size is 3,
                // so the text is refused before from_chars could read past its end.
                if (i + 2 >= text.size()) return false;
                unsigned value = 0;
                auto result = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
                // from_chars stops quietly at the first character that is not a hex digit, so
                // "\x4G" is caught by the pointer comparison.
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

namespace {

// Reads the text of a project file; `path` names it in the errors.
Status ParseProject(const std::string& path, const std::string& bytes, ProjectState& state) {
    std::istringstream file(bytes);
    // Collected in a local and moved to the caller at the very end, so a refused file leaves the
    // caller's state untouched.
    ProjectState read;
    read.file = path;
    std::string line;
    size_t lineNumber = 0;
    // A raw CR is never part of a value (values escape it), so one before the LF ends the line.
    const auto nextLine = [&] {
        if (!std::getline(file, line)) return false;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    };
    // The first line must match in full; an empty file fails here too.
    if (!nextLine() || line != kHeader) {
        return ProjectError(path, "not a velmora-host project (first line must be " + std::string(kHeader) + ")");
    }
    ++lineNumber;
    std::vector<std::string> words;
    std::string rest;
    while (nextLine()) {
        // Empty lines are skipped but counted, so the number in a message matches what an editor
        // shows.
        ++lineNumber;
        if (line.empty()) continue;
        const std::string where = "line " + std::to_string(lineNumber);
        if (line.rfind("param ", 0) == 0) {
            // The three words include the keyword itself, so the name is words[1] and the type
            // words[2].
            if (const LineSplit split = SplitWords(line, 3, words, rest); split != LineSplit::Complete) {
                return SplitError(path, where, split);
            }
            ProjectParam param;
            param.line = lineNumber;
            // Unescaping comes after splitting. Done earlier, an escaped blank in a name would
            // turn into a separator.
            if (!UnescapeProjectText(words[1], param.name) || !UnescapeProjectText(words[2], param.type) ||
                !UnescapeProjectText(rest, param.value)) {
                return ProjectError(path, where + " has a bad escape");
            }
            if (!ValueParsesAs(param.type, param.value)) {
                return ProjectError(path, where + " has a value that is not a valid " + param.type);
            }
            if (read.Find(param.name) != nullptr) return ProjectError(path, where + " repeats " + param.name);
            read.params.push_back(std::move(param));
        } else if (line.rfind("key ", 0) == 0) {
            if (const LineSplit split = SplitWords(line, 3, words, rest); split != LineSplit::Complete) {
                return SplitError(path, where, split);
            }
            double time = 0.0;
            if (!ParseFiniteDouble(words[2], time)) return ProjectError(path, where + " has a bad key time");
            std::string value;
            std::string name;
            if (!UnescapeProjectText(rest, value) || !UnescapeProjectText(words[1], name)) {
                return ProjectError(path, where + " has a bad escape");
            }
            ProjectParam* owner = nullptr;
            // Looks only at parameters read so far, so a key line must come after its param line.
            // Names are unique by now, so at most one matches.
            for (ProjectParam& param : read.params) {
                if (param.name == name) owner = &param;
            }
            if (owner == nullptr) return ProjectError(path, where + " keys an unlisted parameter " + name);
            if (!ValueParsesAs(owner->type, value)) {
                return ProjectError(path, where + " has a value that is not a valid " + owner->type);
            }
            // Keys stay in file order, without sorting or merging of equal times. The line "key
            // gain 12.5 0.8" adds the pair 12.5 and "0.8" to gain.
            owner->keys.emplace_back(time, std::move(value));
        } else {
            return ProjectError(path, where + " is neither a param nor a key line");
        }
    }
    state = std::move(read);
    return Status::Success();
}

}  // namespace

Status ReadProjectFile(const std::string& path, ProjectState& state) {
    std::string bytes;
    if (Status readable = ReadRegularFile(path, bytes); !readable.ok()) return readable;
    return ParseProject(path, bytes, state);
}

Status WriteProjectFile(const std::string& path, const ProjectState& state,
                        const platform::TemporaryNameSource& names) {
    std::ostringstream text;
    text << kHeader << "\n";
    for (const ProjectParam& param : state.params) {
        const std::string name = EscapeName(param.name);
        text << "param " << name << " " << EscapeName(param.type) << " " << EscapeProjectText(param.value) << "\n";
        // Keys directly follow their own param line, which satisfies the parser's rule that the
        // owner comes first.
        for (const auto& [time, value] : param.keys) {
            text << "key " << name << " " << FormatDouble(time) << " " << EscapeProjectText(value) << "\n";
        }
    }
    const std::string bytes = text.str();
    // A file this host would refuse to read is never written.
    if (bytes.size() > kMaxProjectFileBytes) {
        return Status::Error(StatusCode::InvalidArgument, "cannot write project file " + path + ": it would be " +
                                                              std::to_string(bytes.size()) + " bytes, more than the " +
                                                              std::to_string(kMaxProjectFileBytes >> 20) +
                                                              " MiB a project may hold");
    }
    // The project is read back from the temporary file and must hold the same state before it
    // replaces the old one.
    const auto sameWhenRead = [&](std::string_view written) {
        // This also stops a state that could be written but not read, such as one with a repeated
        // or empty parameter name or a numeric value that does not parse; the save then fails with
        // an error.
        ProjectState check;
        return ParseProject(path, std::string(written), check).ok() && SameState(check, state);
    };
    if (Status replaced = platform::ReplaceFileDurably(path, bytes, 0644, sameWhenRead, names); !replaced.ok()) {
        return Status::Error(StatusCode::Internal, "cannot write project file " + path + ": " + replaced.message);
    }
    return Status::Success();
}

}  // namespace velmora::host
