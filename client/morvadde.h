// morvadde: one DDE conversation with the server, driven by steps given as arguments or read
// from stdin (docs/morvadde.md). The program's main only hands its streams to RunMorvadde, so
// tests can run it in-process.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace morva_client {

constexpr int EXIT_ACCEPTED = 0;
constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_SERVER = 3;

constexpr char DEFAULT_APPLICATION[] = "MORVADBF.EXE";
constexpr char DEFAULT_TOPIC[] = "MORVADDE";

struct Step {
    enum class Kind { kExec, kRequest, kPoke, kTerminate };
    Kind kind = Kind::kExec;
    std::string first;   // exec: the text; request, poke: the item
    std::string second;  // poke: the value
    // The step in its own words, as the messages show it.
    std::string Describe() const;
};

// One line of stdin. Gives false with a reason for a line that is no step; a blank line or a
// comment (# first) gives true and no step.
bool ParseStepLine(const std::string& line, std::optional<Step>* step, std::string* error);

struct Options {
    std::string socket;  // empty: the default rule
    std::string application = DEFAULT_APPLICATION;
    std::string topic = DEFAULT_TOPIC;
    bool keep_going = false;
    bool short_replies = false;  // keep the server's 255 characters of reply
    bool help = false;
    bool version = false;
    std::vector<Step> steps;  // empty: read from stdin
};

// Gives false with a reason for a command line that is not one.
bool ParseArguments(int argc, char** argv, Options* options, std::string* error);

struct Streams {
    std::istream& in;
    bool in_is_terminal;
    std::ostream& out;
    std::ostream& err;
};

// Runs the whole program; gives its exit code.
int RunMorvadde(int argc, char** argv, const Streams& io, int answer_wait_ms = 30000);

extern const char MORVADDE_USAGE[];

}  // namespace morva_client
