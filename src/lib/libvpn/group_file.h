// Files of the configuration directory as root reads them. The group writes that directory, so a
// link there is not followed and only a regular file is read: the group can neither show root
// another file nor hold a reader on a FIFO.
#pragma once

#include <sstream>
#include <string>

namespace korvell::vpn {

// The file's text as a stream. One that cannot be opened gives a failed stream, as a missing file
// does; a link, a FIFO or a device is also reported once with its path. One that cannot be read
// to its end gives a bad stream (bad() before any line), which the caller tells from a missing one.
std::istringstream read_group_file(const std::string& path);
// Reports that the file at `path` was not read because it is no regular file.
void report_refused_file(const std::string& path);

}  // namespace korvell::vpn
