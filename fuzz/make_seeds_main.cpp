// Writes the fuzz corpus seeds: fuzz_seeds DIR makes DIR/<target>/<name> for every target.
// fuzz_seeds --regressions DIR writes the regression inputs made by code (DIR/<target>/<name>).
// Each seed is a small input that reaches one path of the code under test; fuzz/README.md says
// what each family covers. Run by scripts/fuzz --seeds; the results are committed.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/gateway/frame.h"
#include "tests/support/dbf_builder.h"
#include "tests/support/ndx_builder.h"
#include "tests/support/temp_dir.h"

namespace {

// Builds small inputs in memory and writes each one to its own file, in a folder named after the
// fuzz target that reads it. main stores the output directory in g_dir and makes it, then runs one
// function per target; these hand finished bytes to seed(), which depends on both steps. The
// regression input takes another way: it gets its directory as an argument and leaves g_dir unset.
std::string g_dir;

// The folder is made again for each seed, and the result of mkdir is not looked at, because from
// the second seed on it exists already. Only one level is made. The bytes travel as a std::string
// with its length, so binary images with NUL bytes pass whole.
void seed(const std::string& target, const std::string& name, const std::string& bytes) {
    std::string folder = g_dir + "/" + target;
    ::mkdir(folder.c_str(), 0755);
    morva_test::write_file(folder + "/" + name, bytes);
}

void parser_seeds() {
    const char* texts[][2] = {
        {"one", "[UnselectIndex]"},
        {"blanks-around-op", "[ BlankAllFields ]"},
        {"quoted-comma", "[Seek(\"SMITH, JOHN\")]"},
        {"separators", "[SetTableCellPos( 12 , , 3 )]"},
        {"find-three", "[Find(NAME = 'X')]"},
        {"empty-list", "[X()]"},
        {"data-after-paren", "[X(a)b]"},
        {"quote-in-unquoted", "[X(a\"b\")]"},
        {"empty-command", "[]"},
        {"two-commands", "[SkipRecord(1)][SkipRecord(1)]"},
        {"data-between", "[A]x[B]"},
        {"trailing-blank", "[SkipRecord(1)] "},
        {"tab-op", "[\tSeek(X)]"},
        {"empty-first", "[A(\"\", \"x\")]"},
        {"five", "[A(1,2,3,4,5)]"},
        {"six", "[A(1,2,3,4,5,6)]"},
        {"unfinished", "[OpenFile(X)"},
        {"adjacent-quoted", "[A(\"a\"\"b\")]"},
        {"high-bytes", "[\xC4\xD6(\xFC\xE9)]"},
    };
    // These texts become strings from plain char pointers, so they end at the first NUL; a seed
    // with a NUL inside needs a string built with its length.
    for (auto& t : texts) seed("parser", t[0], t[1]);
    seed("parser", "long-op", "[" + std::string(34, 'O') + "]");
    seed("parser", "long-parameter", "[A(" + std::string(256, 'p') + ")]");
    seed("parser", "long-quoted", "[A(\"" + std::string(255, 'q') + "\")]");
}

void expr_seeds() {
    const char* texts[][2] = {
        {"field", "NAME"},
        {"arith", "QTY * 2 > 10"},
        {"upper", "UPPER(NAME)"},
        {"concat", "'AB  ' - 'CD' + NAME"},
        {"contains", "'XY' $ 'XYZ' .AND. .NOT. PAID"},
        {"str", "STR(RATE, 12, 4) + STR(-5, 2, 0) + STR(123, 2)"},
        {"substr", "SUBSTR(WIDE, 390, 20) = SUBSTR('ABCDE', 0, 2)"},
        {"iif", "IIF(DELETED(), DEL(), 'x')"},
        {"dates", "DTOS(DUE) < DTOC(CTOD('19991231XYZ'))"},
        {"recno", "RECNO() + RECCOUNT() ** 2 ^ 0.5 / 0"},
        {"val", "VAL('  12.5ABC') - VAL(NAME)"},
        {"alias", "ITEMS->ITEM + ITEMS->NAME + NAME"},
        {"memo", "NOTE"},
        {"wide-concat", "WIDE + WIDE + WIDE + WIDE + WIDE + WIDE + WIDE + WIDE"},
        {"nested", "((((((((((1))))))))))+(((((2)))))"},
        {"number-point", "5.AND.X"},
        {"unclosed", "UPPER(NAME"},
        {"clock", "TIME() + DTOC(DATE())"},
    };
    // Each expr seed is one selector byte followed by the expression text. The six selectors are
    // dealt out in turn, so the seventh text, "substr", gets 0x01 again and the 18 texts use each
    // selector three times. A text inserted in the middle shifts the selector of all that follow.
    const uint8_t selectors[] = {0x01, 0x23, 0x45, 0x0a, 0x12, 0x61};
    int i = 0;
    for (auto& t : texts) {
        std::string bytes(1, static_cast<char>(selectors[i++ % sizeof selectors]));
        seed("expr", t[0], bytes + t[1]);
    }
}

// Returns a new builder on each call, so the damage done for one seed does not carry over into the
// next. The third row gives a value for NAME alone.
morva_test::DbfBuilder mixed() {
    morva_test::DbfBuilder b;
    b.field("NAME", 'C', 8).field("QTY", 'N', 5, 1).field("DUE", 'D', 8).field("OK", 'L', 1);
    b.row({"one", "1.5", "20240101", "T"}).row({"two", "-2", "", "N"}, true).row({"three"});
    return b;
}

void dbf_seeds() {
    seed("dbf", "mixed", mixed().bytes());
    seed("dbf", "no-terminator", mixed().no_terminator().bytes());
    seed("dbf", "no-eof-marker", mixed().no_eof_marker().bytes());
    // The builder holds three rows; the header is made to claim five here and one in the next
    // seed.
    seed("dbf", "count-too-high", mixed().record_count(5).bytes());
    seed("dbf", "count-too-low", mixed().record_count(1).bytes());
    // Adds 4 bytes, where a whole record takes 23: the delete mark and fields of 8, 5, 8 and 1.
    seed("dbf", "half-record-more", mixed().append_bytes("half").bytes());
    // Four fields need 32 + 4 * 32 + 1 = 161 header bytes, far below the 40000 claimed.
    seed("dbf", "header-length-long", mixed().header_length(40000).bytes());
    seed("dbf", "short-header", mixed().truncate(9).bytes());
    morva_test::DbfBuilder wide;
    wide.field("MEMO", 'C', 300).field("X", 'Q', 3).row({"a"}).row({"b"});
    seed("dbf", "wide-and-odd", wide.bytes());
    morva_test::DbfBuilder empty;
    empty.field("A", 'C', 1);
    seed("dbf", "empty", empty.bytes());
    morva_test::DbfBuilder none;
    seed("dbf", "no-fields", none.bytes());
}

// Keys of the fuzz data file's rows (NAME C 10, NUM N 8.2, DAT D 8), as the ndx target builds it.
std::vector<ndxb::Entry> entries(const std::string& key) {
    std::vector<ndxb::Entry> v;
    for (int i = 0; i < 30; ++i) {
        std::string k;
        if (key == "NUM") {
            // 37 and 30 share no factor, so the 30 values differ and come out of order: they run
            // from -9.5 to 19.5, and i = 1 gives 7 - 9.5 = -2.5.
            k = ndxb::num_key((i * 37 % 30) - 9.5);
        } else if (key == "SUBSTR(NAME,1,3)") {
            // Cutting 100 to 129 down to two digits leaves only K10, K11 and K12, each shared by
            // ten records: i = 1 gives 107, then "10", then K10. This is the key set with
            // duplicates.
            k = ndxb::char_key("K" + std::to_string(100 + (i * 7) % 30).substr(0, 2), 3);
        } else {
            // Runs through K100 to K129 without repeating; i = 2 gives K114.
            k = ndxb::char_key("K" + std::to_string(100 + (i * 7) % 30), 10);
        }
        // Record numbers start at 1 and follow the order of creation, not the key order.
        v.push_back({k, i + 1});
    }
    bool numeric = key == "NUM";
    // Numeric keys are compared by value, since the bytes of a stored number need not sort in
    // numeric order. The sort is stable, so equal keys keep rising record numbers: K10 begins with
    // records 1, 2 and 6.
    std::stable_sort(v.begin(), v.end(), [numeric](const ndxb::Entry& a, const ndxb::Entry& b) {
        return numeric ? ndxb::key_number(a.key) < ndxb::key_number(b.key) : a.key < b.key;
    });
    return v;
}

void ndx_seed(const std::string& name, ndxb::Options o, std::vector<ndxb::Entry> e) {
    std::vector<uint8_t> image = ndxb::build(o, e);
    seed("ndx", name, std::string(image.begin(), image.end()));
}

void ndx_seeds() {
    ndxb::Options name;
    name.expression = "NAME";
    name.key_length = 10;
    name.block_capacity = 4;
    ndx_seed("name-cap4", name, entries("NAME"));
    ndxb::Options full = name;
    full.block_capacity = 0;
    ndx_seed("name-full-blocks", full, entries("NAME"));
    ndxb::Options unique = name;
    unique.unique = 1;
    std::vector<ndxb::Entry> distinct;
    // The entries come sorted, so comparing with the last one kept is enough to find a repeated
    // key.
    for (const auto& e : entries("NAME"))
        if (distinct.empty() || distinct.back().key != e.key) distinct.push_back(e);
    ndx_seed("name-unique", unique, distinct);
    ndxb::Options sparse = name;
    // Two keys go into blocks with room for four, the capacity copied from name.
    sparse.leaf_fill = 2;
    sparse.interior_fill = 2;
    ndx_seed("name-half-filled", sparse, entries("NAME"));
    ndx_seed("name-empty", name, {});
    ndxb::Options num;
    num.expression = "NUM";
    num.numeric = true;
    num.key_length = 8;
    num.block_capacity = 5;
    ndx_seed("num-cap5", num, entries("NUM"));
    ndxb::Options upper = name;
    upper.expression = "UPPER(NAME)";
    // The NAME keys are a capital K and digits, so UPPER leaves them as they are and the same
    // entries serve.
    ndx_seed("upper-name", upper, entries("NAME"));
    ndxb::Options prefix = name;
    prefix.expression = "SUBSTR(NAME,1,3)";
    prefix.key_length = 3;
    // The text must match the comparison in entries() exactly; any other spelling falls through to
    // the 10-byte NAME keys, while key_length here is 3.
    ndx_seed("prefix3", prefix, entries("SUBSTR(NAME,1,3)"));
    // Takes the numeric flag, the key length of 8 and the capacity of 5 from num. It is built
    // without entries, as entries() has no branch for DAT.
    ndxb::Options date = num;
    date.expression = "DAT";
    ndx_seed("date-empty", date, {});
}

void frame_seeds() {
    using gateway::Frame;
    using gateway::FrameType;
    std::vector<std::pair<std::string, Frame>> frames;
    Frame f;
    f.type = FrameType::kHello;
    f.version = gateway::PROTOCOL_VERSION;
    frames.push_back({"hello", f});
    // Starting from an empty Frame keeps the fields of the frame before out of this one; push_back
    // has already stored a copy.
    f = Frame{};
    f.type = FrameType::kInitiate;
    f.client = 7;
    f.application = "MORVADBF.EXE";
    f.topic = "SALES";
    frames.push_back({"initiate", f});
    f = Frame{};
    f.type = FrameType::kExecute;
    f.client = 7;
    f.server = 0x1234;
    f.tag = 99;
    f.text = "[OpenFile(CUST)][SetRecordPos(5)]";
    frames.push_back({"execute", f});
    f = Frame{};
    f.type = FrameType::kPoke;
    f.client = 7;
    f.server = 0x1234;
    f.item = "SET_RECORD";
    f.text = "a,b,c";
    frames.push_back({"poke", f});
    f = Frame{};
    f.type = FrameType::kServerAck;
    f.subject = gateway::AckSubject::kItem;
    f.item = "GET_RECORD";
    f.status = 0x8000;
    frames.push_back({"server-ack-item", f});
    // f is not emptied here, so this frame still carries the item and status of the
    // acknowledgement before it.
    f.subject = gateway::AckSubject::kExecute;
    f.tag = 5;
    f.window_gone = true;
    frames.push_back({"server-ack-execute", f});
    f = Frame{};
    f.type = FrameType::kError;
    f.code = 1;
    f.text = "bad";
    frames.push_back({"error", f});
    std::string stream;
    for (auto& [name, frame] : frames) {
        std::string bytes;
        // A frame that does not encode ends the program with exit code 1; seeds written up to then
        // stay on disk.
        if (!gateway::EncodeFrame(frame, &bytes)) {
            std::fprintf(stderr, "fuzz_seeds: %s does not encode\n", name.c_str());
            std::exit(1);
        }
        seed("frame", name, bytes);
        // The same frames also go end to end into one seed, so a reader must find where each one
        // stops.
        stream += bytes;
    }
    seed("frame", "stream", stream);
    // The length 5 is needed: the literal begins with a NUL, and without it the string would be
    // empty.
    seed("frame", "oversized-length", std::string("\x00\x00\x01\x00\x03", 5));
}

// Programs for the session target: a step is a byte (kind * 4 + client) and its arguments.
void session_seeds() {
    // These numbers go straight into the seed bytes, so renumbering a kind changes what the
    // written programs mean.
    enum Kind { kHello = 0, kInitiate = 1, kExecute = 3, kRequest = 5, kPoke = 7, kAck = 8,
                kTerminate = 11, kAdvise = 12, kClose = 14, kRest = 15 };
    auto step = [](std::string* out, int kind, int client, std::initializer_list<int> args) {
        // The client takes the low two bits and must be 0 to 3, or it spills into the kind:
        // kExecute for client 1 is 3 * 4 + 1 = 13.
        out->push_back(static_cast<char>(kind * 4 + client));
        // No count is written, so a kind must always get the same number of arguments, such as
        // three for kExecute and none for kRest. One too many or too few would shift every step
        // after it.
        for (int a : args) out->push_back(static_cast<char>(a));
    };
    // Hello and an initiate for topic A..D (pick 0: own window, 160: another's, 200: the frame).
    auto join = [&](std::string* out, int client, int topic) {
        step(out, kHello, client, {0, 0});
        step(out, kInitiate, client, {0, topic});
        step(out, kRest, 0, {});
    };
    std::string one;
    join(&one, 0, 0);
    step(&one, kExecute, 0, {0, 0, 0});  // [OpenFile(CUST)]
    step(&one, kRest, 0, {});
    step(&one, kRequest, 0, {0, 0, 0});  // GET_RECORD
    step(&one, kRest, 0, {});
    step(&one, kAck, 0, {0, 0});  // positive, for the last data's item
    step(&one, kPoke, 0, {1, 0, 0, 0});
    step(&one, kAdvise, 0, {0, 0});
    step(&one, kRest, 0, {});
    step(&one, kTerminate, 0, {0, 0});
    step(&one, kRest, 0, {});
    seed("session", "one-client", one);

    std::string careless;
    join(&careless, 1, 1);
    step(&careless, kExecute, 1, {0, 0, 0});
    // Forty requests follow each other with no rest or acknowledgement between; the last argument
    // goes round 0 to 4, eight times each.
    for (int i = 0; i < 40; ++i) step(&careless, kRequest, 1, {0, 0, i % 5});
    step(&careless, kRest, 0, {});
    for (int i = 0; i < 10; ++i) {
        step(&careless, kRequest, 1, {0, 0, 0});
        step(&careless, kAck, 1, {1, 0});  // busy
        step(&careless, kAck, 1, {0, 0});
    }
    seed("session", "unacknowledged-and-pipelined", careless);

    std::string hostile;
    join(&hostile, 0, 0);
    join(&hostile, 1, 1);
    step(&hostile, kExecute, 0, {0, 0, 0});
    step(&hostile, kExecute, 1, {0, 170, 1});  // to another client's conversation
    step(&hostile, kRequest, 2, {0, 0, 0});    // a client with no conversation
    step(&hostile, kHello, 2, {0, 0});
    step(&hostile, kExecute, 2, {0, 210, 0});  // to the frame
    step(&hostile, kRest, 0, {});
    step(&hostile, kExecute, 0, {0, 0, 3});    // [CloseFile(CUST)] ends it
    // Follows the close without a rest in between.
    step(&hostile, kRequest, 0, {0, 0, 0});
    step(&hostile, kRest, 0, {});
    seed("session", "others-windows", hostile);

    std::string leaving;
    join(&leaving, 0, 0);
    join(&leaving, 1, 1);
    join(&leaving, 2, 2);
    // Client 2 still has this request unacknowledged when all three clients close, with no rest
    // between the closes. Client 3 joins only after they have left.
    step(&leaving, kRequest, 2, {0, 0, 0});
    step(&leaving, kClose, 0, {});
    step(&leaving, kClose, 1, {});
    step(&leaving, kClose, 2, {});
    step(&leaving, kRest, 0, {});
    join(&leaving, 3, 3);
    step(&leaving, kTerminate, 3, {0, 0});
    seed("session", "leaving-together", leaving);
}

// Regression inputs made here rather than found: files too large for a fuzzer to reach.
void regression_inputs(const std::string& dir) {
    // One 40-byte C field: the header length counts 65 bytes, records are 41 bytes wide, and
    // the header counts as many records as end just below 2 GiB. Opening lengthens the file
    // (sparse) to exactly that; the append then runs past offset 2,147,483,647.
    const int32_t header = 65, width = 41;
    // Gives (2,147,483,647 - 66) / 41 = 52,377,648 records, which end at offset 2,147,483,633.
    // With one byte more for the end marker that is 13 short of the limit, so another 41-byte
    // record must cross it.
    const uint32_t count = (0x7FFFFFFFu - header - 1) / width;
    morva_test::DbfBuilder b;
    // Only one row is stored; record_count changes what the header claims, which keeps the seed
    // itself small.
    b.field("NAME", 'C', 40).row({"first"}).record_count(count);
    ::mkdir((dir + "/dbf").c_str(), 0755);
    morva_test::write_file(dir + "/dbf/append-past-2gib-wide", b.bytes());
}

}  // namespace

int main(int argc, char** argv) {
    // Tested first, because the check below refuses any call with three arguments.
    if (argc == 3 && std::string(argv[1]) == "--regressions") {
        regression_inputs(argv[2]);
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
        return 2;
    }
    g_dir = argv[1];
    ::mkdir(g_dir.c_str(), 0755);
    parser_seeds();
    expr_seeds();
    dbf_seeds();
    ndx_seeds();
    frame_seeds();
    session_seeds();
    return 0;
}
