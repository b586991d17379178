#include "daemons/ikehostd/daemon.h"

int main(int argc, char** argv) {
    return korvell::ikehostd::run(argc, argv);
}
