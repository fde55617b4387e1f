#include "host/HostCommandInternal.h"

#include <sys/stat.h>

#include <charconv>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "host/FrameFilesInternal.h"
#include "host/FrameSourcesInternal.h"
#include "host/internal/Host.h"
#include "host/HostSyncInternal.h"
#include "host/ParameterListingInternal.h"
#include "host/ProjectFileInternal.h"
#include "host/TestClipFaceInternal.h"
#include "platform/ui/RightsDialogPresenter.h"

namespace velmora::host {

namespace {

struct CommandOptions {
    std::string bundle;
    std::string input;
    std::string output;
    std::optional<std::pair<int64_t, int64_t>> frames;
    std::string project;
    std::vector<std::pair<std::string, std::string>> sets;
    std::string generateClip;
    bool drawnFace = false;
    int width = 320;
    int height = 180;
    std::string rightsDialog = "terminal";
    HostOptions host;
    bool help = false;
    bool listParameters = false;
};

struct UsageError {
    std::string message;
};

bool ParseInt(const std::string& text, int64_t& value) {
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && result.ec == std::errc() && result.ptr == text.data() + text.size();
}

std::pair<int64_t, int64_t> ParseFrames(const std::string& text) {
    const size_t colon = text.find(':');
    int64_t first = 0;
    int64_t last = 0;
    const auto carried = [](int64_t frame) { return frame >= -kMaxFrameNumber && frame <= kMaxFrameNumber; };
    const auto outside = [&] {
        return UsageError{"--frames takes frame numbers from " + std::to_string(-kMaxFrameNumber) + " to " +
                          std::to_string(kMaxFrameNumber) + ", not '" + text + "'"};
    };
    if (colon == std::string::npos) {
        if (!ParseInt(text, first)) throw UsageError{"--frames takes FIRST:LAST or one frame, not '" + text + "'"};
        if (!carried(first)) throw outside();
        return {first, first};
    }
    if (!ParseInt(text.substr(0, colon), first) || !ParseInt(text.substr(colon + 1), last)) {
        throw UsageError{"--frames takes FIRST:LAST with FIRST <= LAST, not '" + text + "'"};
    }
    if (!carried(first) || !carried(last)) throw outside();
    if (last < first) throw UsageError{"--frames takes FIRST:LAST with FIRST <= LAST, not '" + text + "'"};
    return {first, last};
}

void ParseVersion(const std::string& text, HostOptions& options) {
    int64_t parts[3] = {0, 0, 0};
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t dot = text.find('.', start);
        const std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!ParseInt(part, parts[i]) || parts[i] < 0 || parts[i] > 1000000) {
            throw UsageError{"--host-version takes MAJOR[.MINOR[.MICRO]], not '" + text + "'"};
        }
        if (dot == std::string::npos) break;
        if (i == 2) throw UsageError{"--host-version takes MAJOR[.MINOR[.MICRO]], not '" + text + "'"};
        start = dot + 1;
    }
    options.versionMajor = static_cast<int>(parts[0]);
    options.versionMinor = static_cast<int>(parts[1]);
    options.versionMicro = static_cast<int>(parts[2]);
}

CommandOptions Parse(const std::vector<std::string>& arguments) {
    CommandOptions options;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= arguments.size()) throw UsageError{argument + " needs a value"};
            return arguments[++i];
        };
        if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else if (argument == "--list-parameters") {
            options.listParameters = true;
        } else if (argument == "--bundle") {
            options.bundle = value();
        } else if (argument == "--input") {
            options.input = value();
        } else if (argument == "--output") {
            options.output = value();
        } else if (argument == "--frames") {
            options.frames = ParseFrames(value());
        } else if (argument == "--project") {
            options.project = value();
        } else if (argument == "--set") {
            const std::string& assignment = value();
            const size_t equals = assignment.find('=');
            if (equals == std::string::npos || equals == 0) {
                throw UsageError{"--set takes NAME=VALUE, not '" + assignment + "'"};
            }
            options.sets.emplace_back(assignment.substr(0, equals), assignment.substr(equals + 1));
        } else if (argument == "--host-name") {
            options.host.hostName = value();
        } else if (argument == "--host-label") {
            options.host.hostLabel = value();
        } else if (argument == "--host-version") {
            ParseVersion(value(), options.host);
        } else if (argument == "--host-version-label") {
            options.host.versionLabel = value();
        } else if (argument == "--emulate-qualified-host") {
            options.host.emulateQualifiedHost = true;
        } else if (argument == "--no-dialog-suite") {
            options.host.dialogSuite = false;
        } else if (argument == "--render-threads") {
            int64_t threads = 0;
            if (!ParseInt(value(), threads) || threads < 1 || threads > 256) {
                throw UsageError{"--render-threads takes a number from 1 to 256"};
            }
            options.host.renderThreads = static_cast<unsigned>(threads);
        } else if (argument == "--rights-dialog") {
            options.rightsDialog = value();
            if (options.rightsDialog != "terminal" && options.rightsDialog != "certify" &&
                options.rightsDialog != "decline") {
                throw UsageError{"--rights-dialog takes terminal, certify or decline"};
            }
        } else if (argument == "--generate-test-clip") {
            options.generateClip = value();
        } else if (argument == "--face") {
            options.drawnFace = true;
        } else if (argument == "--size") {
            const std::string& size = value();
            const size_t x = size.find('x');
            int64_t width = 0;
            int64_t height = 0;
            if (x == std::string::npos || !ParseInt(size.substr(0, x), width) ||
                !ParseInt(size.substr(x + 1), height) || width < 8 || height < 8 || width > 8192 || height > 8192) {
                throw UsageError{"--size takes WIDTHxHEIGHT between 8 and 8192, not '" + size + "'"};
            }
            options.width = static_cast<int>(width);
            options.height = static_cast<int>(height);
        } else {
            throw UsageError{"unknown option '" + argument + "' (see --help)"};
        }
    }
    return options;
}

int Failure(std::ostream& err, const std::string& message) {
    err << "velmora-host: " << message << "\n";
    return 1;
}

// "frame 5", "frames 3-7" or "frames 3-4, 6-7": the numbers of `frames`, runs joined.
std::string FrameList(const std::set<int64_t>& frames) {
    std::string text = frames.size() == 1 ? "frame " : "frames ";
    const size_t named = text.size();
    for (auto it = frames.begin(); it != frames.end();) {
        const int64_t start = *it;
        int64_t end = start;
        while (++it != frames.end() && *it == end + 1) end = *it;
        if (text.size() > named) text += ", ";
        text += std::to_string(start);
        if (end != start) text += "-" + std::to_string(end);
    }
    return text;
}

// Where each output frame of a run goes, as the run checked it: the folder, a path without links,
// and the file's name in it.
struct RunOutputs {
    int64_t first = 0;
    std::vector<std::pair<std::string, std::string>> frames;  // frame first + i at i
};

// Writes the rendered frames as image files where the run checked that they go, and keeps
// account of every frame: a frame that cannot be written does not stop the others, and the run
// then fails naming it and the frames that were written.
class AccountedFileSink final : public FrameSink {
public:
    AccountedFileSink(std::string pattern, RunOutputs& outputs) : pattern_(std::move(pattern)), outputs_(outputs) {}

    Status Write(int64_t frame, const FloatFrame& image) override {
        const auto& [folder, name] = outputs_.frames.at(static_cast<size_t>(frame - outputs_.first));
        const Status result = WriteImageFileInFolder(folder, name, FramePath(pattern_, frame), image);
        std::lock_guard<std::mutex> lock(mutex_);
        if (result.ok()) {
            written_.insert(frame);
        } else {
            failures_.emplace(frame, result.message);
        }
        return Status::Success();
    }

    // Empty when every frame handed over was written; else one line naming the first frame that
    // was not and saying which were.
    std::string Problem() const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failures_.empty()) return std::string();
        std::set<int64_t> failed;
        for (const auto& [frame, message] : failures_) failed.insert(frame);
        std::string line = failures_.begin()->second + " (not written: " + FrameList(failed) + "; ";
        line += written_.empty() ? "no frame was written)" : "written: " + FrameList(written_) + ")";
        return line;
    }

private:
    const std::string pattern_;
    RunOutputs& outputs_;
    mutable std::mutex mutex_;
    std::set<int64_t> written_;
    std::map<int64_t, std::string> failures_;
};

// The path a write to `named` reaches, as the kernel resolves it once the folders the write makes
// are there. Walked name by name from the absolute path: a folder that exists is followed through
// its links (so a ".." after a link leaves the link's target, not the link's folder), one that does
// not yet is taken as the plain folder the write will make (so a ".." after it comes back to the
// folder it is made in, the source's folder perhaps), and the last name is kept as it is, since a
// rename over it replaces a link there rather than what the link points to.
std::string WrittenPath(const std::string& named) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path absolute = fs::absolute(named, error);
    if (error) return fs::path(named).lexically_normal().string();
    std::deque<std::string> pending;  // the names still to walk, the next first
    for (const fs::path& part : absolute.relative_path()) pending.push_back(part.string());
    fs::path reached = "/";
    int links = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.front());
        pending.pop_front();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            reached = reached.parent_path();
            continue;
        }
        fs::path next = reached / name;
        struct stat info;
        // As the kernel does, a chain of more than 40 links is not followed (the write then fails).
        if (pending.empty() || ::lstat(next.c_str(), &info) != 0 || !S_ISLNK(info.st_mode) || ++links > 40) {
            reached = std::move(next);
            continue;
        }
        const fs::path target = fs::read_symlink(next, error);
        if (error) {
            reached = std::move(next);
            continue;
        }
        if (target.is_absolute()) reached = "/";
        std::vector<std::string> parts;
        for (const fs::path& part : target.relative_path()) parts.push_back(part.string());
        pending.insert(pending.begin(), parts.begin(), parts.end());
    }
    return reached.string();
}

// A file a run writes: the path the write reaches, what is there now (a link itself, which the
// write replaces, not what it points to), and a key that two writes share only when they reach
// one file: the folder by device and inode where it is there already, else the path.
struct WriteTarget {
    std::string named;
    std::string path;
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string key;

    explicit WriteTarget(std::string name) : named(std::move(name)), path(WrittenPath(named)) {
        struct stat info;
        if (::lstat(path.c_str(), &info) == 0) {
            exists = true;
            device = info.st_dev;
            inode = info.st_ino;
        }
        const std::filesystem::path written(path);
        key = path;
        if (::stat(written.parent_path().c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            key = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + "/" + written.filename().string();
        }
    }
    bool Is(const WriteTarget& other) const {
        return key == other.key || (exists && other.exists && device == other.device && inode == other.inode);
    }
};

// A run never writes over its source and never writes two things to one file: no output frame of
// the range and no project file may be one of the clip's input frames (by the file the write
// would really reach), the project may not be one of the output frames, and no two output frames
// may be one file. Checked before anything is read, rendered or written, folders included; the
// error names both files. On success `outputs` holds where each frame goes, as it was checked.
Status CheckWhereTheRunWrites(const CommandOptions& options, int64_t first, int64_t last, RunOutputs& outputs) {
    std::map<std::pair<dev_t, ino_t>, std::string> inputs;
    for (int64_t frame = first; frame <= last; ++frame) {
        const std::string path = FramePath(options.input, frame);
        struct stat info;
        if (::stat(path.c_str(), &info) == 0) inputs.emplace(std::make_pair(info.st_dev, info.st_ino), path);
    }
    const auto sourceFrame = [&](const WriteTarget& written) -> const std::string* {
        if (!written.exists) return nullptr;  // every input frame exists by now
        const auto found = inputs.find({written.device, written.inode});
        return found == inputs.end() ? nullptr : &found->second;
    };
    const std::string never = ": a run never writes over its source";
    std::optional<WriteTarget> project;
    if (!options.project.empty()) {
        project.emplace(options.project);
        if (const std::string* input = sourceFrame(*project)) {
            return Status::Error(StatusCode::InvalidArgument,
                                 "the project file " + options.project + " is the source frame " + *input + never);
        }
    }
    std::vector<WriteTarget> targets;
    for (int64_t frame = first; frame <= last; ++frame) {
        const WriteTarget& output = targets.emplace_back(FramePath(options.output, frame));
        if (const std::string* input = sourceFrame(output)) {
            return Status::Error(StatusCode::InvalidArgument,
                                 "the output frame " + output.named + " is the source frame " + *input + never);
        }
        if (project && project->Is(output)) {
            return Status::Error(StatusCode::InvalidArgument, "the project file " + options.project +
                                                                  " is the output frame " + output.named +
                                                                  ": the run would write both to it");
        }
    }
    std::map<std::string, const WriteTarget*> reached;
    for (const WriteTarget& output : targets) {
        const auto [earlier, fresh] = reached.emplace(output.key, &output);
        if (!fresh) {
            return Status::Error(StatusCode::InvalidArgument, "the output frames " + earlier->second->named + " and " +
                                                                  output.named + " are one file, " + output.path +
                                                                  ": every frame needs a file of its own");
        }
    }
    // The frames go where they were checked to go, by paths without links: a link made on such a
    // path while the run renders refuses the frame rather than send it over the source.
    outputs.first = first;
    outputs.frames.reserve(targets.size());
    for (const WriteTarget& output : targets) {
        const std::filesystem::path written(output.path);
        outputs.frames.emplace_back(written.parent_path().string(), written.filename().string());
    }
    return Status::Success();
}

int RenderClip(const CommandOptions& options, std::istream& in, std::ostream& out, std::ostream& err) {
    if (Status check = CheckFramePattern(options.input); !check.ok()) return Failure(err, check.message);
    if (Status check = CheckFramePattern(options.output); !check.ok()) return Failure(err, check.message);
    int64_t first = 0;
    int64_t last = 0;
    if (options.frames) {
        first = options.frames->first;
        last = options.frames->second;
    } else if (Status found = FindFrameRange(options.input, first, last); !found.ok()) {
        return Failure(err, found.message);
    }
    // One file is one frame: a range over it would only check and render that file again and again.
    if (last > first && !PatternHasFrameNumber(options.input)) {
        return Failure(err, "the input " + options.input + " has no frame number, so --frames can name one frame only");
    }
    if (last > first && !PatternHasFrameNumber(options.output)) {
        return Failure(err, "the output pattern needs a frame number (such as %04d) for several frames");
    }
    for (int64_t frame = first; frame <= last; ++frame) {
        if (Status file = CheckFrameFile(FramePath(options.input, frame)); !file.ok()) {
            return Failure(err, file.message);
        }
    }
    // Refused before anything is rendered, not frame by frame once every frame has been.
    for (int64_t frame = first; frame <= last; ++frame) {
        if (Status name = CheckWritableImageName(FramePath(options.output, frame)); !name.ok()) {
            return Failure(err, name.message);
        }
    }
    RunOutputs outputs;
    if (Status separate = CheckWhereTheRunWrites(options, first, last, outputs); !separate.ok()) {
        return Failure(err, separate.message);
    }

    ProjectState project;
    bool haveProject = false;
    std::error_code error;
    if (!options.project.empty() && std::filesystem::exists(options.project, error)) {
        if (Status read = ReadProjectFile(options.project, project); !read.ok()) return Failure(err, read.message);
        haveProject = true;
    }

    platform::TerminalRightsDialogPresenter terminal(in, err);
    platform::ScriptedRightsDialogPresenter scripted;
    if (options.rightsDialog == "certify") {
        scripted.AppendScript(
            {{platform::RightsDialogInputKind::ToggleCheckbox, {}}, {platform::RightsDialogInputKind::PressYes, {}}});
    } else if (options.rightsDialog == "decline") {
        scripted.AppendScript({{platform::RightsDialogInputKind::PressNo, {}}});
    }
    platform::RightsDialogPresenter* presenter = &terminal;
    if (options.rightsDialog != "terminal") presenter = &scripted;
    platform::RightsDialogPresenter* previousPresenter = platform::InstallRightsDialogPresenter(presenter);
    struct RestorePresenter {
        platform::RightsDialogPresenter* previous;
        ~RestorePresenter() { platform::InstallRightsDialogPresenter(previous); }
    } restorePresenter{previousPresenter};

    HostOptions hostOptions = options.host;
    hostOptions.messageEcho = &err;
    Host host(hostOptions);
    if (Status loaded = host.LoadBundle(options.bundle); !loaded.ok()) return Failure(err, loaded.message);
    InstanceSetup setup;
    setup.source = std::make_shared<FileFrameSource>(options.input, first, last);
    setup.project = haveProject ? &project : nullptr;
    host.SetCurrentTime(static_cast<double>(first));
    Instance* instance = nullptr;
    if (Status created = host.CreateInstance(instance, setup); !created.ok()) return Failure(err, created.message);
    for (const auto& [name, value] : options.sets) {
        if (Status set = instance->SetParamText(name, value); !set.ok()) return Failure(err, set.message);
    }
    AccountedFileSink sink(options.output, outputs);
    if (Status rendered = instance->Render(first, last, sink); !rendered.ok()) {
        const std::string unwritten = sink.Problem();
        return Failure(err, unwritten.empty() ? rendered.message : rendered.message + "; " + unwritten);
    }
    // A run with frames that could not be written has failed: the project stays as it was.
    if (const std::string unwritten = sink.Problem(); !unwritten.empty()) return Failure(err, unwritten);
    if (!options.project.empty()) {
        // As a host does before it saves: the instance confirms a rights decision it staged.
        SyncPrivateDataIfRequested(*instance);
        if (Status written = WriteProjectFile(options.project, instance->CaptureProject()); !written.ok()) {
            return Failure(err, written.message);
        }
    }
    host.DestroyInstance(instance);
    if (Status unloaded = host.Unload(); !unloaded.ok()) return Failure(err, unloaded.message);
    out << "velmora-host: rendered " << (last - first + 1) << " frame" << (last == first ? "" : "s") << " to "
        << options.output << "\n";
    return 0;
}

}  // namespace

std::string HostCommandUsage() {
    return "usage: velmora-host --bundle BUNDLE --input PATTERN --output PATTERN [options]\n"
           "       velmora-host --bundle BUNDLE --list-parameters\n"
           "       velmora-host --generate-test-clip PATTERN [--face] [--frames FIRST:LAST] [--size WxH]\n"
           "\n"
           "  --bundle PATH             plug-in bundle (NAME.ofx.bundle) or its binary\n"
           "  --input PATTERN           source frames, e.g. in/frame_%04d.png (PNG, JPEG or TIFF), each turned\n"
           "                            upright as its EXIF or TIFF orientation says, as a viewer shows it\n"
           "  --output PATTERN          rendered frames, written like the source frames (never over them,\n"
           "                            each to a file of its own)\n"
           "  --frames FIRST:LAST       frame range (default: the first to the last frame the input pattern\n"
           "                            finds; a frame missing in between is an error); frame numbers from\n"
           "                            -9007199254740992 to 9007199254740992\n"
           "  --project FILE            instance parameters kept between runs (read if present, written after)\n"
           "  --set NAME=VALUE          change a parameter as the user would, before rendering (repeatable)\n"
           "  --list-parameters         describe the plug-in and print the parameters it offers, then stop\n"
           "  --host-name TEXT          host identifier the plug-in sees\n"
           "  --host-label TEXT         host label\n"
           "  --host-version M[.m[.u]]  host version\n"
           "  --host-version-label TEXT host version label\n"
           "  --emulate-qualified-host  stand in for the qualified host application\n"
           "  --no-dialog-suite         offer no dialog suite to the plug-in\n"
           "  --render-threads N        render threads (default: up to 4)\n"
           "  --rights-dialog MODE      terminal (default), certify or decline\n"
           "  --generate-test-clip PAT  write a synthetic clip (default frames 0:7, size 320x180) and stop\n"
           "  --face                    make the synthetic clip the drawn test face\n";
}

int RunHostCommand(const std::vector<std::string>& arguments, std::istream& in, std::ostream& out, std::ostream& err) {
    CommandOptions options;
    try {
        options = Parse(arguments);
    } catch (const UsageError& error) {
        err << "velmora-host: " << error.message << "\n";
        return 2;
    }
    if (options.help) {
        out << HostCommandUsage();
        return 0;
    }
    try {
        if (!options.generateClip.empty()) {
            const auto frames = options.frames.value_or(std::pair<int64_t, int64_t>{0, 7});
            const auto write = options.drawnFace ? WriteSyntheticFaceClip : WriteSyntheticClip;
            Status written = write(options.generateClip, frames.first, frames.second, options.width, options.height);
            if (!written.ok()) return Failure(err, written.message);
            out << "velmora-host: wrote " << (frames.second - frames.first + 1) << " frames to " << options.generateClip
                << "\n";
            return 0;
        }
        if (options.listParameters) {
            if (options.bundle.empty()) {
                err << "velmora-host: --list-parameters needs --bundle (see --help)\n";
                return 2;
            }
            return ListBundleParameters(options.bundle, options.host, out, err);
        }
        if (options.bundle.empty() || options.input.empty() || options.output.empty()) {
            err << "velmora-host: --bundle, --input and --output are needed (see --help)\n";
            return 2;
        }
        return RenderClip(options, in, out, err);
    } catch (const std::exception& error) {
        return Failure(err, std::string("unexpected failure: ") + error.what());
    }
}

}  // namespace velmora::host
