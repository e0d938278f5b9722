// dde_steps.exe: a DDEML client for scripts, as morvadde is on Linux. Steps come one a line on
// stdin: "exec TEXT", "request ITEM" (the reply is printed), "poke ITEM VALUE".
//   dde_steps.exe TOPIC   exit 0 every step accepted, 1 a step refused, 3 no server
#include <cstdio>
#include <iostream>
#include <string>

#include "tests/windows/ddeml_client.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: dde_steps TOPIC < steps\n");
        return 2;
    }
    windows_test::DdemlClient client;
    if (!client.Connect(argv[1])) {
        std::fprintf(stderr, "dde_steps: no server answers %s\n", argv[1]);
        return 3;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t blank = line.find(' ');
        const std::string verb = line.substr(0, blank);
        const std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
        bool accepted = false;
        if (verb == "exec") {
            accepted = client.Execute(rest);
        } else if (verb == "request") {
            const std::optional<std::string> reply = client.Request(rest.c_str());
            if (reply) std::printf("%s\n", reply->c_str());
            accepted = reply.has_value();
        } else if (verb == "poke") {
            const size_t value = rest.find(' ');
            accepted = value != std::string::npos &&
                       client.Poke(rest.substr(0, value).c_str(), rest.substr(value + 1));
        }
        if (!accepted) {
            std::fprintf(stderr, "dde_steps: %s refused\n", line.c_str());
            return 1;
        }
    }
    return 0;
}
