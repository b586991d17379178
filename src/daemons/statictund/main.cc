#include "daemons/statictund/statictund.h"

int main(int argc, char** argv) {
    return korvell::statictund::run(argc, argv);
}
