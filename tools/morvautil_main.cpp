// morvautil: the file tool that creates, fills, indexes, dumps and checks DBF and NDX files.
#include <iostream>
#include <string>

#include "platform/dos/dos_settings.h"

#include "tools/morvautil.h"

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    std::string error;
    if (!dos::load_settings(&error)) {
        std::cerr << "morvautil: " << error << "\n";
        return 2;
    }
    const int code = morvautil::run(argc, argv, std::cin, std::cout, std::cerr);
    std::cout.flush();
    return code;
}
