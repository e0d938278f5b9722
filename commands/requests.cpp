// The request items: each reads what the engine holds now and the conversation's work state and
// writes a reply text. Requests never move the engine. A reply longer than the client takes (255
// characters, the reply buffer's, unless the client raised its limit) is refused with 63507,
// never cut.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands/commands.h"
#include "commands/handlers.h"
#include "commands/messages.h"
#include "engine/data/d4data.h"
#include "engine/memo/m4memo.h"
#include "server/output_text.h"

namespace {

struct Request {
    const char* item;
    std::string* reply;
    size_t limit;  // characters the reply may have
};

using RequestHandler = int16_t (*)(int16_t slot, const Request& r);

// Passing the text through "%s" keeps a percent sign in it from being read as a format. It suits
// messages that take no arguments; those that do call SetOutputText directly. The value returned
// becomes the request's status.
int16_t Fail(const CommandMessage& message) {
    return SetOutputText(message.code, "%s", message.text);
}

// Gives the reply, or refuses it when it is longer than the client takes.
int16_t Reply(const Request& r, std::string text) {
    if (text.size() > r.limit) {
        return SetOutputText(MSG_REPLY_TOO_LONG.code, MSG_REPLY_TOO_LONG.text, r.item,
                             static_cast<int>(r.limit));
    }
    *r.reply = std::move(text);
    return 0;
}

// A field's value as the server hands it out: its bytes as stored, up to the first NUL (other
// writers pad with them), all of them however wide the field; a binary field of another
// dialect as its value's text, a null one blank (f4text). Null for an invalid reference.
const char* FieldText(FieldRef ref, std::string* text) {
    if (f4field_ptr(ref) == nullptr) return nullptr;
    const DataFile* f = d4ptr(static_cast<int16_t>(ref >> 16));
    *text = f4text(f, f->record, static_cast<int16_t>(ref & 0xFFFF));
    return text->c_str();
}

// The same, but a memo field's text in place of its block number: the text staged for the
// record buffer, or the one its block number leads to.
const char* FieldValue(FieldRef ref, std::string* text) {
    if (f4field_ptr(ref) == nullptr) return nullptr;
    const DataFile* f = d4ptr(static_cast<int16_t>(ref >> 16));
    if (!m4is_memo(f->fields[ref & 0xFFFF])) return FieldText(ref, text);
    if (f4is_null(f, f->record, static_cast<int16_t>(ref & 0xFFFF))) {
        text->clear();
        return text->c_str();
    }
    return m4text(ref, text) == 0 ? text->c_str() : nullptr;
}

int16_t GetErrorText(int16_t slot, const Request& r) {
    return Reply(r, output_text);
}

int16_t GetRecord(int16_t slot, const Request& r) {
    const int16_t count = f4field_count();
    if (count < 0) return Fail(MSG_CANNOT_GET_FIELD_COUNT);
    std::string gathered, field;
    for (int16_t i = 1; i <= count; ++i) {
        const char* value = FieldText(f4field_ref(i), &field);
        if (value == nullptr) {
            return SetOutputText(MSG_CANNOT_GET_FIELD_N_DATA.code, MSG_CANNOT_GET_FIELD_N_DATA.text,
                                 static_cast<int>(i));
        }
        if (!gathered.empty()) gathered += ", ";
        gathered += value;
    }
    return Reply(r, std::move(gathered));
}

int16_t GetFieldValue(int16_t slot, const Request& r, const CommandMessage& failure) {
    std::string text;
    if (FieldValue(CurrentField(slot), &text) == nullptr) return Fail(failure);
    return Reply(r, std::move(text));
}

int16_t GetField(int16_t slot, const Request& r) {
    return GetFieldValue(slot, r, MSG_CANNOT_GET_FIELD_DATA);
}

int16_t GetCellData(int16_t slot, const Request& r) {
    return GetFieldValue(slot, r, MSG_CANNOT_GET_CELL_DATA);
}

int16_t GetRecordPosition(int16_t slot, const Request& r) {
    if (d4record_number() != CurrentRecord(slot)) return Fail(MSG_RECORD_NUMBER_MISMATCH);
    return Reply(r, std::to_string(CurrentRecord(slot)));
}

int16_t GetFieldPosition(int16_t slot, const Request& r) {
    if (f4field_ref(CurrentFieldNumber(slot)) != CurrentField(slot)) {
        return Fail(MSG_FIELD_NUMBER_MISMATCH);
    }
    return Reply(r, std::to_string(CurrentFieldNumber(slot)));
}

int16_t GetRecordCount(int16_t slot, const Request& r) {
    const int32_t count = d4record_count();
    if (count < 0) return Fail(MSG_CANNOT_GET_RECORD_COUNT);
    return Reply(r, std::to_string(count));
}

int16_t GetFieldCount(int16_t slot, const Request& r) {
    const int16_t count = f4field_count();
    if (count < 0) return Fail(MSG_CANNOT_GET_FIELD_COUNT);
    return Reply(r, std::to_string(count));
}

int16_t GetFieldName(int16_t slot, const Request& r) {
    const char* name = f4field_name(CurrentField(slot));
    if (name == nullptr) return Fail(MSG_CANNOT_GET_FIELD_NAME);
    return Reply(r, name);
}

int16_t GetTableCell(int16_t slot, const Request& r) {
    return Reply(r, std::to_string(CurrentRecord(slot)) + ", " +
                        std::to_string(CurrentFieldNumber(slot)));
}

// The selected data file's record buffer byte for byte, as stored: the deletion flag, then
// every field at its width, no separators (text ends at a NUL byte, as every DDE text does).
int16_t GetRecordBytes(int16_t slot, const Request& r) {
    const DataFile* f = d4selected();
    if (f == nullptr) return Fail(MSG_CANNOT_GET_RECORD_BYTES);
    return Reply(r, std::string(f->record, strnlen(f->record, static_cast<size_t>(f->record_width))));
}

// One line a field of the selected data file, in field order: "TYPE,WIDTH,DECIMALS,NAME".
int16_t GetStructure(int16_t slot, const Request& r) {
    const int16_t count = f4field_count();
    if (count < 0) return Fail(MSG_CANNOT_GET_FIELD_COUNT);
    std::string lines;
    for (int16_t i = 1; i <= count; ++i) {
        const FieldRef ref = f4field_ref(i);
        if (i > 1) lines += '\n';
        lines += std::string(1, f4field_type(ref)) + "," + std::to_string(f4field_width(ref)) + "," +
                 std::to_string(f4field_decimals(ref)) + "," + f4field_name(ref);
    }
    return Reply(r, std::move(lines));
}

// "1" when the selected data file's record buffer holds a deleted record (its flag "*", as
// DELETED() reads it), else "0".
int16_t GetDeleted(int16_t slot, const Request& r) {
    const DataFile* f = d4selected();
    if (f == nullptr) return Fail(MSG_CANNOT_GET_DELETED);
    return Reply(r, f->record[0] == '*' ? "1" : "0");
}

// The name of the selected data file's code page (header byte 29) as Python's codecs know it,
// "cp1252"; empty when the byte names none this server knows.
int16_t GetCodePage(int16_t slot, const Request& r) {
    const DataFile* f = d4selected();
    if (f == nullptr) return Fail(MSG_CANNOT_GET_CODE_PAGE);
    const char* name = d4code_page_name(f->code_page);
    return Reply(r, name ? name : "");
}

struct RequestItem {
    const char* name;
    RequestHandler handler;
};

// Compared case-sensitively, in this order.
constexpr RequestItem request_items[] = {
    {"GET_ERROR_TEXT", GetErrorText},
    {"GET_RECORD", GetRecord},
    {"GET_FIELD", GetField},
    {"GET_RECORD_POSITION", GetRecordPosition},
    {"GET_FIELD_POSITION", GetFieldPosition},
    {"GET_RECORD_COUNT", GetRecordCount},
    {"GET_FIELD_COUNT", GetFieldCount},
    {"GET_FIELD_NAME", GetFieldName},
    {"GET_TABLE_CELL", GetTableCell},
    {"GET_CELL_DATA", GetCellData},
    // Ours, beside the items above.
    {"GET_RECORD_BYTES", GetRecordBytes},
    {"GET_STRUCTURE", GetStructure},
    {"GET_DELETED", GetDeleted},
    {"GET_CODE_PAGE", GetCodePage},
};

}  // namespace

int16_t DispatchRequest(int16_t slot, const char* item, std::string* reply, size_t limit) {
    const Request r{item, reply, limit};
    for (const RequestItem& entry : request_items) {
        if (std::strcmp(entry.name, item) == 0) return entry.handler(slot, r);
    }
    return SetOutputText(MSG_INVALID_DATA_REQUEST.code, MSG_INVALID_DATA_REQUEST.text, item);
}

int16_t DispatchRequest(int16_t slot, const char* item, char* reply) {
    std::string text;
    const int16_t result = DispatchRequest(slot, item, &text, REPLY_SIZE - 1);
    if (result >= 0) std::memcpy(reply, text.c_str(), text.size() + 1);
    return result;
}
