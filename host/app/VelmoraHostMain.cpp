#include <iostream>
#include <string>
#include <vector>

#include "host/HostCommandInternal.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return velmora::host::RunHostCommand(arguments, std::cin, std::cout, std::cerr);
}
