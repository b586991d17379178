// The lab's client end of the private exchanges: the kit as initiator, answering and asking
// what the maker's client would, one step after another as the command line lists them.
#pragma once

namespace korvell::scriptgw {

int run_client(int argc, char** argv);

}  // namespace korvell::scriptgw
