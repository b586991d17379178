// What the configuration cache needs of the line reader beyond its public calls: a close that
// leaves its report to the caller, so that the cache can report after releasing its mutex.
#pragma once

#include <string>

#include "lib/libuser/cfgfile.h"

namespace korvell::user::detail {

// True on a thread that is testing the host names of a section header.
bool in_header_test();

// Closes and frees the reader; `nothing_applied` tells whether cfg_close would have reported.
int cfg_close_quietly(cfg_file* reader, bool& nothing_applied);
// The report of cfg_close for a file in which nothing applied to this host.
void report_nothing_applied(const std::string& file);

}  // namespace korvell::user::detail
