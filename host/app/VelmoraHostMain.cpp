#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "host/HostCommandInternal.h"
#include "host/StandardStreamsInternal.h"
#include "platform/StandardStreams.h"

int main(int argc, char** argv) {
    if (!velmora::platform::OpenClosedStandardStreams()) return 1;
    // A reader that closed the pipe shows as a failed write, which ends the run quietly, not as a
    // signal that ends the process wherever it is.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    velmora::host::DescriptorOutput output(1);
    std::ostream out(&output);
    const int code = velmora::host::RunHostCommand(arguments, std::cin, out, std::cerr);
    return velmora::host::FinishStandardOutput(code, out, output, std::cerr);
}
