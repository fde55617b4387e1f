#pragma once

// The standard streams of a program of ours (the headless host, the runtime installer): descriptors
// 0 to 2 are always open, so that no file the process opens later (a model copy, a manifest, a
// plug-in's log) takes one of them and receives what the program writes to its standard output.

namespace velmora::platform {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Call first thing in main.
// False when one of them could not be opened.
bool OpenClosedStandardStreams();

}  // namespace velmora::platform
