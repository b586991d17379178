#include "daemons/tunmgrd/tunmgrd.h"

int main(int argc, char** argv) {
    return korvell::tunmgrd::run(argc, argv);
}
