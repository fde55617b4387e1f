#pragma once

// The velmora-host command line: render a clip of image files through a plug-in bundle, or write
// a synthetic test clip.

#include <iosfwd>
#include <string>
#include <vector>

namespace velmora::host {

// Runs the command with its arguments (without the program name). Progress and the plug-in's
// messages go to err; a failure ends with one line on err naming what was wrong. Returns the exit
// status: 0 done, 1 failed, 2 the command line was wrong.
int RunHostCommand(const std::vector<std::string>& arguments, std::istream& in, std::ostream& out, std::ostream& err);

std::string HostCommandUsage();

}  // namespace velmora::host
