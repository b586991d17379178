#include "daemons/tunmgrd/tunmgrd.h"
#include "lib/libuser/daemon.h"

// The daemon ends without destroying what its threads still use.
int main(int argc, char** argv) {
    korvell::user::end_process(korvell::tunmgrd::run(argc, argv));
}
