#pragma once

// The standard streams of the velmora-host program: descriptors 0 to 2 are always open, so that no
// file the process opens later (a plug-in's log) takes one of them, and output that cannot be
// written fails the run.

#include <iosfwd>
#include <streambuf>

namespace velmora::host {

// A buffered output stream buffer over a file descriptor that keeps the error of its first failed
// write (errno; 0 while every write succeeded). After a failure it takes no more bytes.
class DescriptorOutput final : public std::streambuf {
public:
    explicit DescriptorOutput(int fd);
    ~DescriptorOutput() override;
    DescriptorOutput(const DescriptorOutput&) = delete;
    DescriptorOutput& operator=(const DescriptorOutput&) = delete;
    int Error() const { return error_; }

protected:
    int_type overflow(int_type c) override;
    int sync() override;

private:
    bool Drain();

    int fd_;
    int error_ = 0;
    char buffer_[8192];
};

// The exit status of a command that returned `code` once its output is flushed: output that could
// not be written makes a successful run a failure, said on `err`, except for a reader that closed
// the pipe (as `head -1` does), which ends the run quietly. Messages that could not be written to
// `err` fail a successful run too.
int FinishStandardOutput(int code, std::ostream& out, const DescriptorOutput& output, std::ostream& err);

}  // namespace velmora::host
