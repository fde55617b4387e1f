#pragma once

// Reading a small file whole, as a user names it: opened without blocking (a FIFO or device at the
// path cannot stall the reader), anything but a regular file refused, and a file larger than the
// caller allows refused from its size before any of it is read (and again if it grows meanwhile).

#include <cstdint>
#include <string>

namespace velmora::platform {

enum class RegularFileRead { Ok, CannotOpen, NotRegular, TooLarge, ReadFailed };

RegularFileRead ReadRegularFile(const std::string& path, std::string& bytes, uint64_t maxBytes);

}  // namespace velmora::platform
