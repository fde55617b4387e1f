#pragma once

// Addresses of the host objects that currently stand behind OFX handles. A handle from a plug-in is
// looked up here before it is used, so that a stale or made-up handle is refused instead of read.

namespace velmora::host {

class LiveHandles {
public:
    static void Add(const void* object);
    static void Remove(const void* object);
    static bool Contains(const void* object);
};

}  // namespace velmora::host
