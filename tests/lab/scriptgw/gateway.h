// The scripted gateway: a responder on the kit that plays the maker's own gateway as its
// script says, printing one line for each thing a test may look for.
#pragma once

#include "script.h"

namespace korvell::scriptgw {

// Serves UDP 500 (and watches 786) until the process is ended; the exit code.
int run_gateway(const Script& script);

}  // namespace korvell::scriptgw
