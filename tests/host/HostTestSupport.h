#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <atomic>

#include "host/FrameFilesInternal.h"
#include "host/FrameSourcesInternal.h"
#include "platform/ui/MainQueue.h"
#include "tests/common/ScratchDirectory.h"

namespace velmora::host::testing {

inline std::string PassThroughBundle() { return VELMORA_PASSTHROUGH_BUNDLE; }

// A fresh folder below the build's scratch root.
inline std::string MakeScratchFolder() { return test_support::MakeScratchFolder("host").string(); }

// Frames whose values are not multiples of 1/255, so that any arithmetic on the way shows up.
inline std::vector<FloatFrame> OddFrames(int count, int width, int height) {
    std::vector<FloatFrame> frames;
    for (int f = 0; f < count; ++f) {
        FloatFrame frame;
        frame.width = width;
        frame.height = height;
        frame.fileDepth = 32;
        frame.fileChannels = 4;
        frame.rgba.resize(static_cast<size_t>(width) * height * 4);
        for (size_t i = 0; i < frame.rgba.size(); ++i) {
            frame.rgba[i] = static_cast<float>((i * 7919 + static_cast<size_t>(f) * 104729) % 100003) / 100003.0f;
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

// Keeps frames like MemoryFrameSink and notes whether any arrived on the main thread.
class MemorySinkWithThreads final : public FrameSink {
public:
    Status Write(int64_t frame, const FloatFrame& image) override {
        if (platform::IsMainThread()) mainThread_.store(true);
        return frames_.Write(frame, image);
    }
    std::map<int64_t, FloatFrame> Frames() const { return frames_.Frames(); }
    bool WroteOnMainThread() const { return mainThread_.load(); }

private:
    MemoryFrameSink frames_;
    std::atomic<bool> mainThread_{false};
};

inline std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ProgramResult {
    int code = 0;  // the exit status, or 128 + the signal that ended the program
    std::string out;
    std::string err;
    long peakResidentKiB = 0;  // the most memory the program held at once
};

// How velmora-host runs as a program in a child process. A file-size limit with SIGXFSZ ignored
// makes every write past it fail with EFBIG, as a full disk does; an address-space limit makes large
// allocations fail (one malloc arena keeps the address space the program takes alike on every
// machine). Each standard output goes to a file that is read back, or is closed, /dev/full, or a
// pipe whose reader has gone (as `head -1` leaves it).
struct ProgramSetup {
    enum class Stream { File, Closed, Full, PipeWithoutReader };
    rlim_t fileBytes = RLIM_INFINITY;
    rlim_t addressBytes = RLIM_INFINITY;
    Stream out = Stream::File;
    Stream err = Stream::File;
    bool pipeSignalIgnored = false;        // as a parent that ignores SIGPIPE passes it on
    std::vector<std::string> environment;  // NAME=VALUE entries added to the child's
};

inline ProgramResult RunHostProgram(const std::vector<std::string>& arguments, const std::string& scratch,
                                    const ProgramSetup& setup = {}) {
    std::vector<std::string> words{VELMORA_HOST_PROGRAM};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = setup.environment;
    environment.emplace_back("MALLOC_ARENA_MAX=1");
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string paths[2] = {scratch + "/child.out", scratch + "/child.err"};
    const ProgramSetup::Stream streams[2] = {setup.out, setup.err};
    // Every descriptor is made before the fork: the child only places them.
    int fds[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        std::filesystem::remove(paths[i]);
        switch (streams[i]) {
            case ProgramSetup::Stream::File:
                fds[i] = ::open(paths[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                break;
            case ProgramSetup::Stream::Full: fds[i] = ::open("/dev/full", O_WRONLY | O_CLOEXEC); break;
            case ProgramSetup::Stream::PipeWithoutReader: {
                int ends[2];
                if (::pipe2(ends, O_CLOEXEC) == 0) {
                    ::close(ends[0]);
                    fds[i] = ends[1];
                }
                break;
            }
            case ProgramSetup::Stream::Closed: break;
        }
    }
    ProgramResult result;
    const pid_t child = ::fork();
    if (child == 0) {
        // Only calls that are safe between fork and exec.
        for (int i = 0; i < 2; ++i) {
            if (streams[i] == ProgramSetup::Stream::Closed) {
                ::close(i + 1);
            } else if (fds[i] < 0 || ::dup2(fds[i], i + 1) < 0) {
                ::_exit(120);
            }
        }
        ::signal(SIGXFSZ, SIG_IGN);
        ::signal(SIGPIPE, setup.pipeSignalIgnored ? SIG_IGN : SIG_DFL);
        const rlimit fileBytes{setup.fileBytes, setup.fileBytes};
        const rlimit addressBytes{setup.addressBytes, setup.addressBytes};
        if (::setrlimit(RLIMIT_FSIZE, &fileBytes) != 0 || ::setrlimit(RLIMIT_AS, &addressBytes) != 0) ::_exit(121);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(122);
    }
    for (int fd : fds) {
        if (fd >= 0) ::close(fd);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child) {
        result.code = -1;
        return result;
    }
    result.peakResidentKiB = usage.ru_maxrss;
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = FileText(paths[0]);
    result.err = FileText(paths[1]);
    return result;
}

}  // namespace velmora::host::testing
