#include "daemons/statictund/statictund.h"
#include "lib/libuser/daemon.h"

int main(int argc, char** argv) {
    korvell::user::end_process(korvell::statictund::run(argc, argv));
}
