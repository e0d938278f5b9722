// morvadde: steps in, one conversation out.
#include "client/morvadde.h"

#include <algorithm>
#include <cstring>
#include <istream>
#include <ostream>

#include "client/client.h"
#include "morva_version.h"
#include "platform/gateway/socket_path.h"

namespace morva_client {

// Describes behaviour decided elsewhere in the code: the words of STEP_WORDS, the option names in
// ParseArguments and the exit codes noted by Session. A change to any of those has to be made here
// too.
const char MORVADDE_USAGE[] =
    "usage: morvadde [--socket PATH] [--app NAME] [--topic NAME] [--keep-going] [--short-replies]\n"
    "                [STEP...]\n"
    "       morvadde --help | --version\n"
    "Holds one DDE conversation with the MORVA DBF Server through its socket.\n"
    "  exec TEXT          send TEXT as one execute string\n"
    "  request ITEM       print the reply text and a newline on stdout\n"
    "  poke ITEM VALUE    poke VALUE on ITEM\n"
    "  terminate          end the conversation\n"
    "With no STEP, steps are read from stdin one per line, in the same words (blank lines and\n"
    "lines beginning with # are skipped).\n"
    "A refused step prints \"morvadde: <step> refused: <the server's error text>\" on stderr; the\n"
    "steps after it are skipped, unless --keep-going is given or the steps come from a terminal.\n"
    "Replies of up to 65,265 characters are taken (wide records, long fields); with\n"
    "--short-replies the server's own 255, and a longer reply is refused.\n"
    "Exit: 0 every step accepted; 1 a step refused; 2 usage; 3 no server, or no answer to the\n"
    "initiate.\n"
    "Defaults: --app MORVADBF.EXE, --topic MORVADDE, --socket $MORVA_SOCKET, else\n"
    "$XDG_RUNTIME_DIR/morvadbf/dde.sock, else /tmp/morvadbf-UID/dde.sock.\n";

namespace {

// `arguments` is the number of argv entries that follow the word on the command line.
// ParseStepLine does not use it, as a line from stdin is divided by the rules of each step.
struct StepWord {
    const char* word;
    Step::Kind kind;
    int arguments;
};
// Both parsers look words up here. A new step also needs its case in MissingArguments,
// Step::Describe, ParseStepLine and Session::Run, and its name in UnknownStep.
const StepWord STEP_WORDS[] = {
    {"exec", Step::Kind::kExec, 1},
    {"request", Step::Kind::kRequest, 1},
    {"poke", Step::Kind::kPoke, 2},
    {"terminate", Step::Kind::kTerminate, 0},
};

// The match is exact, case included. The result points into the static table, so it stays valid;
// nullptr means an unknown word.
const StepWord* FindStepWord(const std::string& word) {
    for (const StepWord& s : STEP_WORDS)
        if (word == s.word) return &s;
    return nullptr;
}

std::string UnknownStep(const std::string& word) {
    return "unknown step '" + word + "' (exec, request, poke or terminate)";
}

// For terminate the complaint is the reverse: something followed it. Only ParseStepLine can report
// that, because on the command line whatever follows terminate is read as the next step.
std::string MissingArguments(const StepWord& s) {
    switch (s.kind) {
        case Step::Kind::kExec:
            return "exec needs TEXT";
        case Step::Kind::kRequest:
            return "request needs ITEM";
        case Step::Kind::kPoke:
            return "poke needs ITEM and VALUE";
        case Step::Kind::kTerminate:
            break;
    }
    return "terminate takes nothing";
}

// A carriage return is not a blank here; ParseStepLine and TrimRight remove it themselves.
bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Splits off the first word and the rest behind the blanks that follow it.
void SplitWord(const std::string& text, std::string* word, std::string* rest) {
    size_t end = 0;
    while (end < text.size() && !IsBlank(text[end])) ++end;
    *word = text.substr(0, end);
    while (end < text.size() && IsBlank(text[end])) ++end;
    *rest = text.substr(end);
}

std::string TrimRight(std::string text) {
    while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

// Gives the step in the words a user would type. Session::Run puts it into its messages.
std::string Step::Describe() const {
    switch (kind) {
        case Kind::kExec:
            return "exec " + first;
        case Kind::kRequest:
            return "request " + first;
        case Kind::kPoke:
            return "poke " + first + " " + second;
        case Kind::kTerminate:
            return "terminate";
    }
    return "";
}

// Has three results: false with *error set for a bad line, true with a step, and true with *step
// empty for a line to be skipped. Callers have to test the step before using it.
bool ParseStepLine(const std::string& line, std::optional<Step>* step, std::string* error) {
    step->reset();
    std::string text = line;
    // The line feed goes first, so that a line ending in CR LF loses both. Just one of each is
    // removed, and blanks before them stay, since they may belong to an exec text.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    size_t start = 0;
    while (start < text.size() && IsBlank(text[start])) ++start;
    text.erase(0, start);
    // Leading blanks are gone by now, so an indented # also begins a comment. A # further along,
    // as in "exec #1", is ordinary text.
    if (text.empty() || text[0] == '#') return true;

    std::string word, rest;
    // "exec  [OpenFile(CUST)]" gives the word "exec" and the rest "[OpenFile(CUST)]": the blanks
    // between them belong to neither.
    SplitWord(text, &word, &rest);
    const StepWord* s = FindStepWord(word);
    if (s == nullptr) {
        *error = UnknownStep(word);
        return false;
    }
    Step parsed;
    parsed.kind = s->kind;
    switch (s->kind) {
        case Step::Kind::kExec:
            // The text goes as written, blanks inside and behind included.
            if (rest.empty()) {
                *error = MissingArguments(*s);
                return false;
            }
            parsed.first = rest;
            break;
        case Step::Kind::kRequest:
            // Blanks behind the item are dropped but those inside it are kept: "FIELD 3  " becomes
            // "FIELD 3".
            parsed.first = TrimRight(rest);
            if (parsed.first.empty()) {
                *error = MissingArguments(*s);
                return false;
            }
            break;
        // From "CITY  New York " the item is "CITY" and the value "New York ", with its last blank
        // kept.
        case Step::Kind::kPoke:
            // The value is the rest of the line; none at all pokes the empty text.
            SplitWord(rest, &parsed.first, &parsed.second);
            if (parsed.first.empty()) {
                *error = MissingArguments(*s);
                return false;
            }
            break;
        case Step::Kind::kTerminate:
            if (!TrimRight(rest).empty()) {
                *error = MissingArguments(*s);
                return false;
            }
            break;
    }
    *step = parsed;
    return true;
}

// Checks the whole command line before anything is connected, so a mistyped step means that none
// of the steps is sent. On false, *options may be partly filled.
bool ParseArguments(int argc, char** argv, Options* options, std::string* error) {
    int i = 1;
    // Options come before the steps.
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        // The first argument that is not an option begins the steps, and dashes mean nothing
        // special after it: "exec --help" sends the text --help.
        if (arg.rfind("--", 0) != 0 && arg != "-h") break;
        if (arg == "--help" || arg == "-h") {
            // Returns at once, so mistakes later on the command line do not keep the help from
            // being shown.
            options->help = true;
            return true;
        }
        if (arg == "--version") {
            options->version = true;
            return true;
        }
        if (arg == "--keep-going") {
            options->keep_going = true;
            continue;
        }
        if (arg == "--short-replies") {
            options->short_replies = true;
            continue;
        }
        std::string name = arg, value;
        // Splits at the first equals sign only, so "--socket=/tmp/a=b" gives the path "/tmp/a=b".
        const size_t equals = arg.find('=');
        const bool inline_value = equals != std::string::npos;
        if (inline_value) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
        }
        std::string* target = name == "--socket"  ? &options->socket
                              : name == "--app"   ? &options->application
                              : name == "--topic" ? &options->topic
                                                  : nullptr;
        if (target == nullptr) {
            *error = "unknown option " + name;
            return false;
        }
        if (!inline_value) {
            if (i + 1 >= argc) {
                *error = name + " needs a value";
                return false;
            }
            // Takes the next argument whatever it looks like, and moves i so that the loop does
            // not read it again as an option.
            value = argv[++i];
        }
        // Catches both "--app=" and an empty argument after --app. An empty socket path would
        // otherwise pass for the option not being given, which Session::Open takes as a request
        // for the default.
        if (value.empty()) {
            *error = name + " needs a value";
            return false;
        }
        *target = value;
    }
    while (i < argc) {
        const StepWord* s = FindStepWord(argv[i]);
        if (s == nullptr) {
            *error = UnknownStep(argv[i]);
            return false;
        }
        // The last argument needed is argv[i + arguments]. For "morvadde poke CITY", argc is 3 and
        // i is 1, so 1 + 2 >= 3 reports the missing value; with a value argc is 4 and the step
        // passes.
        if (i + s->arguments >= argc) {
            *error = MissingArguments(*s);
            return false;
        }
        Step step;
        step.kind = s->kind;
        if (s->arguments > 0) step.first = argv[i + 1];
        if (s->arguments > 1) step.second = argv[i + 2];
        // An empty exec text or request item is refused, as it is in ParseStepLine.
        if (s->kind != Step::Kind::kPoke && s->arguments > 0 && step.first.empty()) {
            *error = MissingArguments(*s);
            return false;
        }
        options->steps.push_back(step);
        // Skips the word and its arguments: after an exec at 1, the next step word is expected at
        // 3.
        i += 1 + s->arguments;
    }
    return true;
}

namespace {

// One run: the connection, the conversation, the steps.
class Session {
  public:
    // Keeps references to the options and streams, so both have to outlive the session.
    Session(const Options& options, const Streams& io, int answer_wait_ms)
        : options_(options), io_(io) {
        client_.set_answer_wait(answer_wait_ms);
    }

    // Gives EXIT_ACCEPTED or the exit code to end with. Run may be called only after
    // EXIT_ACCEPTED.
    int Open() {
        const std::string path = options_.socket.empty() ? gateway::socket_path() : options_.socket;
        // morvadde accepts every data it is sent: the gateway may acknowledge it at once.
        if (!client_.Connect(path, 5000, gateway::HELLO_AUTO_ACK,
                             options_.short_replies ? 0 : 65535)) {
            io_.err << "morvadde: " << client_.error() << "\n";
            // A path that cannot name a socket is the caller's mistake and counts as usage; every
            // other failure counts as no server.
            return client_.failure() == ConnectFailure::kBadPath ? EXIT_USAGE : EXIT_NO_SERVER;
        }
        std::vector<gateway::Frame> acks;
        // acks[0] is the conversation kept in talk_, so the loop below starts at 1. With three
        // acknowledgements it terminates the second and third, which share our window and differ
        // in the server's.
        talk_ = client_.Initiate(options_.application, options_.topic, &acks);
        if (!talk_.open()) {
            io_.err << "morvadde: no answer to the initiate for " << options_.application << "|"
                    << options_.topic << " at " << path << "\n";
            return EXIT_NO_SERVER;
        }
        // Only one conversation is wanted; a client ends the others it was given.
        for (size_t i = 1; i < acks.size(); ++i)
            client_.Terminate(Conversation{talk_.client, acks[i].server});
        return EXIT_ACCEPTED;
    }

    // Gives false when the steps after it are to be skipped.
    bool Run(const Step& step, bool stop_on_refusal) {
        // With --keep-going or at a terminal, steps can still come after the conversation has
        // ended. Each is reported and noted as refused, without sending anything.
        if (!talk_.open()) {
            io_.err << "morvadde: " << step.Describe() << " failed: the conversation has ended\n";
            Note(EXIT_REFUSED);
            return !stop_on_refusal;
        }
        // A text one frame cannot carry is a step that cannot be given, not a lost server.
        if (step.kind == Step::Kind::kExec || step.kind == Step::Kind::kPoke) {
            // This frame is never sent; it only finds out whether EncodeFrame can carry the text.
            // An exec puts its text in `text` and leaves `item` empty, while a poke uses both.
            gateway::Frame trial;
            trial.type = step.kind == Step::Kind::kExec ? gateway::FrameType::kExecute
                                                        : gateway::FrameType::kPoke;
            trial.client = talk_.client;
            trial.server = talk_.server;
            trial.item = step.kind == Step::Kind::kPoke ? step.first : std::string();
            trial.text = step.kind == Step::Kind::kPoke ? step.second : step.first;
            std::string bytes;
            if (!gateway::EncodeFrame(trial, &bytes)) {
                std::string shown = step.Describe();
                // Keeps the message short for a text that may run to many thousands of bytes: at
                // most 70 bytes of the step and three dots.
                if (shown.size() > 70) shown = shown.substr(0, 70) + "...";
                io_.err << "morvadde: " << shown << ": longer than one frame of the protocol holds ("
                        << trial.text.size() << " bytes)\n";
                // Nothing was sent, so the conversation is still open and later steps can run.
                Note(EXIT_USAGE);
                return !stop_on_refusal;
            }
        }
        Reply r;
        switch (step.kind) {
            case Step::Kind::kExec:
                r = client_.Execute(talk_, step.first);
                break;
            case Step::Kind::kRequest:
                r = client_.Request(talk_, step.first);
                break;
            case Step::Kind::kPoke:
                r = client_.Poke(talk_, step.first, step.second);
                break;
            case Step::Kind::kTerminate:
                r = client_.Terminate(talk_);
                break;
        }
        // Done before the switch, so that ErrorText does not send a request to a window that has
        // gone. The step's own result is still judged below, and a refusal is still reported.
        if (r.window_gone) talk_.server = 0;  // CloseFile or CloseIndex ended it
        switch (r.status) {
            case Reply::Status::kAccepted:
                // Flushed after each reply, so that a program reading through a pipe gets it while
                // the conversation is still going on.
                if (step.kind == Step::Kind::kRequest) io_.out << r.text << "\n" << std::flush;
                return true;
            case Reply::Status::kTerminated:
                // Marks the conversation as ended, so that Close does not send a second terminate.
                talk_.server = 0;
                return true;
            case Reply::Status::kRefused:
                // ErrorText sends a request of its own. It has to run before the next step, whose
                // failure could replace the text the server keeps.
                io_.err << "morvadde: " << step.Describe() << " refused: " << ErrorText() << "\n";
                Note(EXIT_REFUSED);
                return !stop_on_refusal;
            case Reply::Status::kNotDelivered:
                talk_.server = 0;
                io_.err << "morvadde: " << step.Describe()
                        << " failed: the conversation has ended\n";
                Note(EXIT_REFUSED);
                return !stop_on_refusal;
            // Ends the run even with --keep-going: without a working connection every further step
            // could use up the whole answer wait.
            case Reply::Status::kNoAnswer:
            case Reply::Status::kLost:
                io_.err << "morvadde: " << step.Describe() << ": " << r.text << "\n";
                Note(EXIT_NO_SERVER);
                lost_ = true;
                return false;
        }
        return false;
    }

    // A leaving client's end: the terminate, and its answer awaited, unless the conversation
    // has ended already.
    void Close() {
        // After a lost connection no terminate is sent, as waiting for its answer would only delay
        // the exit.
        if (!lost_ && talk_.open()) client_.Terminate(talk_);
        client_.connection().Close();
    }

    bool lost() const { return lost_; }
    // Keeps the largest code, so a later success does not hide an earlier failure: after 1, 2 and
    // 1 the program exits with 2. This relies on the codes rising with their gravity.
    void Note(int code) { code_ = std::max(code_, code); }
    int code() const { return code_; }

  private:
    // The server keeps the text of the last failure for the item GET_ERROR_TEXT.
    std::string ErrorText() {
        // Run has cleared the server window if it went away with the refusal, and then there is
        // nobody to ask.
        if (!talk_.open()) return "the conversation has ended";
        const Reply r = client_.Request(talk_, "GET_ERROR_TEXT");
        // If the text cannot be fetched, only the message suffers; the refused step is noted all
        // the same.
        return r.accepted() ? r.text : "(no error text)";
    }

    const Options& options_;
    const Streams& io_;
    Client client_;
    Conversation talk_;
    bool lost_ = false;
    int code_ = EXIT_ACCEPTED;
};

}  // namespace

// Gives the exit code of the program. Command line errors, help and version are settled before the
// session opens, so none of them needs a server.
int RunMorvadde(int argc, char** argv, const Streams& io, int answer_wait_ms) {
    Options options;
    std::string error;
    if (!ParseArguments(argc, argv, &options, &error)) {
        io.err << "morvadde: " << error << "\n"
               << "Try morvadde --help.\n";
        return EXIT_USAGE;
    }
    if (options.help) {
        io.out << MORVADDE_USAGE;
        return EXIT_ACCEPTED;
    }
    if (options.version) {
        io.out << "morvadde " << MORVA_VERSION << "\n";
        return EXIT_ACCEPTED;
    }

    Session session(options, io, answer_wait_ms);
    const int opened = session.Open();
    // Open has written its message already. There is no conversation to terminate, and the
    // session's destructor closes any connection.
    if (opened != EXIT_ACCEPTED) return opened;

    if (!options.steps.empty()) {
        // A terminal makes no difference here: for steps on the command line only --keep-going
        // lets the run go on after a refusal.
        const bool stop_on_refusal = !options.keep_going;
        for (const Step& step : options.steps)
            if (!session.Run(step, stop_on_refusal)) break;
    } else {
        // Steps from stdin run as they come. From a terminal every step runs and a mistyped one
        // is only reported; from a file or pipe a mistyped one ends the run.
        const bool interactive = io.in_is_terminal;
        const bool stop_on_refusal = !options.keep_going && !interactive;
        std::string line;
        int number = 0;
        while (!session.lost() && std::getline(io.in, line)) {
            // Counts blank and comment lines too, so the number in a message is the line's place
            // in the input.
            ++number;
            std::optional<Step> step;
            if (!ParseStepLine(line, &step, &error)) {
                // Steps on earlier lines have already run. At a terminal the loop goes on, but the
                // exit code stays at least EXIT_USAGE.
                session.Note(EXIT_USAGE);
                if (interactive) {
                    io.err << "morvadde: " << error << "\n";
                    continue;
                }
                io.err << "morvadde: line " << number << ": " << error << "\n";
                break;
            }
            // An empty step is a skipped line and does not end the loop.
            if (step && !session.Run(*step, stop_on_refusal)) break;
        }
    }
    // Every way out of the loops leads here, so a conversation still open after a refusal or a
    // mistyped line is terminated properly.
    session.Close();
    return session.code();
}

}  // namespace morva_client
