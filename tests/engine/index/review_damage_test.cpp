// Damaged trees whose blocks share children: every child of each interior block leads to the
// same block of the next level, so a walk over the leaves meets the one leaf again and again
// (5 to the power of the depth times). No block repeats on a path, so only a bound on the walk
// itself ends it. Each operation runs in a child process with an alarm, so a hang is reported
// as a failure instead of stalling the run.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "tests/engine/index/index_fixture.h"

namespace index_test {
namespace {

constexpr int kDepth = 16;  // interior levels: 5^16 leaf visits without a bound

// Blocks 1..kDepth interior (capacity 4, all five children the next block, separators
// `separator`), block kDepth + 1 a leaf of four entries with key `leaf_key` for records 1-4.
std::vector<uint8_t> shared_children_tree(const std::string& separator,
                                          const std::string& leaf_key) {
    const int el = 20, blocks = kDepth + 2;
    std::vector<uint8_t> f(static_cast<size_t>(blocks) * 512, 0);
    put32(&f[0], 1);
    put32(&f[4], blocks);
    put16(&f[12], 10);
    put16(&f[14], 4);
    put16(&f[18], el);
    std::memcpy(&f[24], "NAME", 4);
    for (int b = 1; b <= kDepth; ++b) {
        uint8_t* block = &f[static_cast<size_t>(b) * 512];
        put16(block, 4);
        for (int i = 0; i <= 4; ++i) {
            put32(block + 4 + i * el, b + 1);
            if (i < 4) std::memcpy(block + 4 + i * el + 8, separator.data(), 10);
        }
    }
    uint8_t* leaf = &f[static_cast<size_t>(kDepth + 1) * 512];
    put16(leaf, 4);
    for (int i = 0; i < 4; ++i) {
        put32(leaf + 4 + i * el + 4, i + 1);
        std::memcpy(leaf + 4 + i * el + 8, leaf_key.data(), 10);
    }
    return f;
}

class ReviewDamage : public IndexTest {
  protected:
    // Runs op on the index in a child; returns "" when it ended with -1 (or `fine`) and an
    // error of the engine's table, else what went wrong.
    std::string ends(const std::vector<uint8_t>& image, std::function<int32_t(int16_t)> op) {
        pid_t pid = fork();
        if (pid == 0) {
            alarm(10);
            ndxb::write_file(path("dag.ndx"), image);
            int16_t n = i4open_file("dag");
            if (n < 0) _exit(10);
            g4.u4last_error = 0;
            int32_t rc = op(n);
            _exit(rc == -1 && g4.u4last_error == 140 ? 0 : 11);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFSIGNALED(status))
            return "did not end (signal " + std::to_string(WTERMSIG(status)) + ")";
        if (WEXITSTATUS(status) == 10) return "open refused";
        if (WEXITSTATUS(status) != 0) return "ended without error 140";
        return "";
    }
};

TEST_F(ReviewDamage, WalksOverSharedChildrenEnd) {
    open(data(lettered("KKKK")));
    const std::string k = ndxb::char_key("K", 10), l = ndxb::char_key("L", 10);
    // Separators above the leaf keys, as removals leave them: searching L follows leaf after
    // leaf; the same image with separators K is walked by the run of equal keys.
    std::vector<uint8_t> above = shared_children_tree(ndxb::char_key("M", 10), k);
    std::vector<uint8_t> equal = shared_children_tree(k, k);
    struct Case {
        const char* name;
        const std::vector<uint8_t>* image;
        std::function<int32_t(int16_t)> op;
    } cases[] = {
        {"search past the leaf", &above, [&](int16_t n) { return i4search_key(n, l.c_str()); }},
        {"locate in the run", &equal, [&](int16_t n) { return i4locate_entry(n, k.c_str(), 9); }},
        {"add behind the run", &equal, [&](int16_t n) { return i4add_key(n, k.c_str(), 9); }},
        {"remove from the run", &equal, [&](int16_t n) { return i3remove(n, k.c_str(), 9); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ("", ends(*c.image, c.op));
    }
}

}  // namespace
}  // namespace index_test
