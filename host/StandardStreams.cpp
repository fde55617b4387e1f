/*
 * Provides a stream buffer that writes to a file descriptor and remembers the first write error,
 * and a closing step that turns such an error into the exit code.
 */
#include "host/StandardStreamsInternal.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

namespace velmora::host {

DescriptorOutput::DescriptorOutput(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof(buffer_)); }

// A failure here can no longer be reported, so FinishStandardOutput has to run earlier.
DescriptorOutput::~DescriptorOutput() { Drain(); }

DescriptorOutput::int_type DescriptorOutput::overflow(int_type c) {
    if (!Drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    // not_eof keeps a successful flush without a character from looking like a failure.
    return traits_type::not_eof(c);
}

int DescriptorOutput::sync() { return Drain() ? 0 : -1; }

bool DescriptorOutput::Drain() {
    const char* at = pbase();
    // One write may take only part of the data, hence the loop. After an error nothing more is
    // written and pending output is dropped.
    while (error_ == 0 && at < pptr()) {
        const ssize_t n = ::write(fd_, at, static_cast<size_t>(pptr() - at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = n < 0 ? errno : EIO;
            break;
        }
        at += n;
    }
    setp(buffer_, buffer_ + sizeof(buffer_));
    return error_ == 0;
}

int FinishStandardOutput(int code, std::ostream& out, const DescriptorOutput& output, std::ostream& err) {
    out.flush();
    // An earlier failure code is kept: 3 stays 3, while 0 becomes 1.
    const int failed = code != 0 ? code : 1;
    // EPIPE means the reader has gone, so this returns without a message.
    if (output.Error() == EPIPE) return failed;
    if (output.Error() != 0 || !out) {
        err << "velmora-host: cannot write to standard output: "
            << std::strerror(output.Error() != 0 ? output.Error() : EIO) << "\n";
        err.flush();
        return failed;
    }
    err.flush();
    return err ? code : failed;
}

}  // namespace velmora::host
