// morvautil: the file tool that creates, fills, indexes, dumps and checks DBF and NDX files.
#include <iostream>
#include <string>

#include "morva_version.h"
#include "platform/dos/dos.h"
#include "platform/dos/dos_settings.h"

#include "tools/morvautil.h"

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--version") {
        std::cout << "morvautil " << MORVA_VERSION << "\n";
        return 0;
    }
    std::string error;
    // The tool maps its own drives for the files it is given, but a bad map in the environment
    // is still reported, as every program of the system does.
    if (first != "--help" && (!dos::load_settings(&error) || !dos::load_drive_map(&error))) {
        std::cerr << "morvautil: " << error << "\n";
        return 2;
    }
    const int code = morvautil::run(argc, argv, std::cin, std::cout, std::cerr);
    std::cout.flush();
    return code;
}
