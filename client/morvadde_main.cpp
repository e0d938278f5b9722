// morvadde: the command-line DDE client of the MORVA DBF Server (docs/morvadde.md).
#include <unistd.h>

#include <iostream>

#include "client/morvadde.h"

int main(int argc, char** argv) {
    const morva_client::Streams io{std::cin, isatty(STDIN_FILENO) != 0, std::cout, std::cerr};
    return morva_client::RunMorvadde(argc, argv, io);
}
