// Expressions: compile the text against a small data file (and a second one for aliases),
// evaluate it on one of its records and compare with what must hold: a failure reports one of
// the compiler's or evaluator's error numbers and leaves nothing allocated; a success gives a
// value of its type's length; neither changes the selection, the records or their positions.
//
// Input: one selector byte, then the expression text (read up to a NUL).
//   bits 0-1  record of ORDERS to stand on (0 = not positioned)
//   bit 2     compile with ITEMS selected instead of ORDERS
//   bit 3     evaluate with the other file selected
//   bit 4     compile with no file selected
//   bits 5-6  record of ITEMS to stand on
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "engine/data/d4data.h"
#include "engine/data/d4internal.h"
#include "engine/expr/e4expr.h"
#include "fuzz/fuzz_entries.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/dbf_builder.h"

namespace morva_fuzz {

namespace {

constexpr size_t kMaxText = 600;  // past the 254 characters a compiled text may hold

std::string orders_file() {
    morva_test::DbfBuilder b;
    b.field("NAME", 'C', 8)
        .field("QTY", 'N', 5, 1)
        .field("RATE", 'F', 9, 3)
        .field("DUE", 'D', 8)
        .field("PAID", 'L', 1)
        .field("NOTE", 'M', 10)
        .field("WIDE", 'C', 400);
    b.row({"Ab c", "7.5", "-0.125", "20240229", "T", "0000000001", std::string(400, 'w')});
    b.row({"zz", "", "1e3", "", "N", "", ""}, true);
    b.row({"   x", "-3", "abc", "19991231", "?", "1", "x"});
    return b.bytes();
}

std::string items_file() {
    morva_test::DbfBuilder b;
    b.field("ITEM", 'C', 4).field("AMT", 'N', 3).field("NAME", 'C', 2);
    b.row({"nut", "12", "q"});
    b.row({"bolt", "-1", ""});
    b.row({"", "999", "QQ"});
    return b.bytes();
}

bool is_compile_error(int16_t e) {
    static constexpr int16_t kErrors[] = {500, 520, 530, 540, 560, 570, 575, 580, 590};
    return std::find(std::begin(kErrors), std::end(kErrors), e) != std::end(kErrors);
}

bool is_eval_error(int16_t e) {
    return e == 540 || e == 550 || e == 580;
}

// The two record buffers of a file with the record number, to prove evaluation left them.
std::string snapshot(int16_t n) {
    const DataFile* f = d4ptr(n);
    return std::string(f->old_record, static_cast<size_t>(2 * f->record_width + 1)) +
           std::to_string(f->record_number) + "/" + std::to_string(f->locked_record);
}

bool mentions_clock(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return text.find("TIME") != std::string::npos || text.find("DATE") != std::string::npos;
}

struct Result {
    bool ok = false;
    char type = 0;
    std::string bytes;
};

// Checks one evaluation's outcome; "" when sound.
std::string check_value(const char* r, Result* out) {
    int16_t error = g4.u4last_error;
    char type = e4type();
    if (r == nullptr) {
        if (!is_eval_error(error) && !is_compile_error(error))
            return "evaluation failed with error " + std::to_string(error);
        if (type != static_cast<char>(255))
            return "failed evaluation left type " + std::string(1, type);
        return "";
    }
    if (r != g4.expression_buffer) return "result is not at the start of the work buffer";
    int16_t length = e4length();
    const int32_t size = static_cast<int32_t>(g4.expression_buffer_end - g4.expression_buffer);
    switch (type) {
        case 'N':
        case 'D':
            if (length != 8)
                return std::string(1, type) + " result of length " + std::to_string(length);
            break;
        case 'L': {
            if (length != 2) return "L result of length " + std::to_string(length);
            int16_t v;
            std::memcpy(&v, r, 2);
            if (v != 0 && v != 1) return "L result " + std::to_string(v);
            break;
        }
        case 'C':
            if (length < 0 || length > size) return "C result of length " + std::to_string(length);
            break;
        default:
            return "result of type " + std::to_string(static_cast<uint8_t>(type));
    }
    if (length < size && r[length] != '\0') return "no zero byte behind the result";
    out->ok = true;
    out->type = type;
    out->bytes.assign(r, static_cast<size_t>(length));
    return "";
}

std::string run(uint8_t selector, const std::string& text) {
    int16_t orders = d4open_file("ORDERS");
    int16_t items = d4open_file("ITEMS");
    if (orders < 0 || items < 0) return "fixture files do not open";
    d4select_file(items);
    d4goto((selector >> 5) & 3);
    d4select_file(orders);
    d4goto(selector & 3);

    int16_t compile_file = (selector & 4) ? items : orders;
    int16_t other = compile_file == orders ? items : orders;
    if (selector & 16)
        g4.selected_file = -1;
    else
        d4select_file(compile_file);
    const int16_t selected = g4.selected_file;
    const std::string before_orders = snapshot(orders), before_items = snapshot(items);
    const int32_t blocks = h4live_blocks();

    g4.u4last_error = 0;
    char* compiled = nullptr;
    int16_t size = e4compile(text.c_str(), &compiled);
    if (g4.selected_file != selected) return "compiling changed the selected file";
    if (size < 0) {
        if (size != -1) return "compile gave " + std::to_string(size);
        if (!is_compile_error(g4.u4last_error))
            return "compile failed with error " + std::to_string(g4.u4last_error);
        if (h4live_blocks() != blocks) return "a failed compile left a block allocated";
        g4.u4last_error = 0;
        if (e4exec(text.c_str()) != nullptr) return "e4exec evaluates what does not compile";
        if (h4live_blocks() != blocks) return "a failed e4exec left a block allocated";
        return "";
    }
    if (compiled == nullptr || h4live_blocks() != blocks + 1) return "compile allocated no block";
    const auto* c = reinterpret_cast<const uint8_t*>(compiled);
    const size_t n = text.size() + 1;
    double file_number;
    std::memcpy(&file_number, c + 1, 8);
    if (c[0] != 3 || c[9] != 2 || c[10] != n || std::memcmp(c + 11, text.c_str(), n) != 0 ||
        file_number != selected || static_cast<size_t>(size) <= 11 + n)
        return "compiled header is not the text and file number";

    if (selector & 8) d4select_file(other);
    const int16_t eval_selected = g4.selected_file;
    g4.u4last_error = 0;
    Result first;
    std::string fault = check_value(e4eval(compiled), &first);
    if (!fault.empty()) return fault;
    if (g4.selected_file != eval_selected) return "evaluation changed the selected file";
    if (snapshot(orders) != before_orders || snapshot(items) != before_items)
        return "evaluation changed a record buffer or position";
    if (!mentions_clock(text)) {
        Result second;
        fault = check_value(e4eval(compiled), &second);
        if (!fault.empty()) return "second evaluation: " + fault;
        if (second.ok != first.ok || second.type != first.type || second.bytes != first.bytes)
            return "the same compiled expression evaluates differently twice";
        // e4exec is compile, evaluate, free: the same value in the compile's context.
        d4select_file(compile_file);
        if (selector & 16) g4.selected_file = -1;
        Result exec;
        fault = check_value(e4exec(text.c_str()), &exec);
        if (!fault.empty()) return "e4exec: " + fault;
        if (exec.ok != first.ok || exec.type != first.type || exec.bytes != first.bytes)
            return "e4exec differs from compile and evaluate";
    }
    h4free_memory(compiled);
    if (h4live_blocks() != blocks) return "evaluation left blocks allocated";
    return "";
}

}  // namespace

std::string expr(const uint8_t* data, size_t size) {
    if (size == 0) return "";
    static const std::string orders_bytes = orders_file(), items_bytes = items_file();
    fresh_engine();
    write_scratch("orders.dbf", orders_bytes);
    write_scratch("items.dbf", items_bytes);
    std::string text(reinterpret_cast<const char*>(data + 1),
                     size - 1 > kMaxText ? kMaxText : size - 1);
    text = text.substr(0, text.find('\0'));

    std::string fault = run(data[0], text);
    if (fatal_calls() != 0) fault += " error 950 (fatal)";
    if (fault.empty()) {
        // An expression compiled with nothing selected leaves the selection to restore.
        if (g4.selected_file < 0) d4select_file(g4.last_opened_file);
        if (d4close_all() != 0) return "closing the files failed";
        fault = leftovers();
    }
    return fault.empty() ? "" : fault + " for: " + text.substr(0, 300);
}

}  // namespace morva_fuzz
