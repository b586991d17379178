// A stand-in resolved for the lab: holds resolved's name on the bus given as the first argument,
// appends every call to the journal named by the second and writes "ready" there once it serves.
// It runs until it is ended.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "mobile/vantaroute/resolved_standin.h"

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    korvell::vantaroute::testing::StandInResolved resolved(argv[1], argv[2]);
    if (!resolved.ready())
        return 1;
    std::ofstream(argv[2], std::ios::app) << "ready\n";
    int signal_number = 0;
    sigwait(&stop, &signal_number);
    return 0;
}
