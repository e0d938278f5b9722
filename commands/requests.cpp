// The request items: each reads what the engine holds now and the conversation's work state and
// writes a reply text. Requests never move the engine. A reply longer than the 255 characters of
// the reply buffer (a wide record, or a field over 255 bytes) is refused with 63507, never cut.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands/commands.h"
#include "commands/handlers.h"
#include "commands/messages.h"
#include "engine/data/d4data.h"
#include "server/output_text.h"

namespace {

using RequestHandler = int16_t (*)(int16_t slot, const char* item, char* reply);

// Passing the text through "%s" keeps a percent sign in it from being read as a format. It suits
// messages that take no arguments; those that do call SetOutputText directly. The value returned
// becomes the request's status.
int16_t Fail(const CommandMessage& message) {
    return SetOutputText(message.code, "%s", message.text);
}

// Copies a reply into the caller's buffer, or refuses it when it does not fit.
int16_t Reply(const char* item, const char* text, char* reply) {
    const size_t length = std::strlen(text);
    // The comparison is >= because the closing NUL needs a place too: 255 characters fit, 256 are
    // refused. On refusal the caller's buffer is left untouched.
    if (length >= static_cast<size_t>(REPLY_SIZE)) {
        return SetOutputText(MSG_REPLY_TOO_LONG.code, MSG_REPLY_TOO_LONG.text, item);
    }
    std::memcpy(reply, text, length + 1);
    return 0;
}

// Returns the text left by an earlier command, which need not have failed: Seek returns 0 on an
// inexact match but still leaves a note.
int16_t GetErrorText(int16_t slot, const char* item, char* reply) {
    return Reply(item, output_text, reply);
}

// Joins the selected file's fields in field order and gives up at the first one that cannot be
// read, so a partial record is never sent. Separators count towards the limit: three fields of 100
// characters make 304 and are refused.
int16_t GetRecord(int16_t slot, const char* item, char* reply) {
    const int16_t count = f4field_count();
    if (count < 0) return Fail(MSG_CANNOT_GET_FIELD_COUNT);
    std::string gathered;
    // Field numbers start at 1, so the last one equals count.
    for (int16_t i = 1; i <= count; ++i) {
        const char* value = f4field_string(f4field_ref(i));
        if (value == nullptr) {
            return SetOutputText(MSG_CANNOT_GET_FIELD_N_DATA.code, MSG_CANNOT_GET_FIELD_N_DATA.text,
                                 static_cast<int>(i));
        }
        if (!gathered.empty()) gathered += ", ";
        gathered += value;
    }
    return Reply(item, gathered.c_str(), reply);
}

// Shared by GET_FIELD and GET_CELL_DATA, which differ only in the message given when the engine
// returns null.
int16_t GetFieldValue(int16_t slot, const char* item, char* reply, const CommandMessage& failure) {
    const char* value = f4field_string(CurrentField(slot));
    if (value == nullptr) return Fail(failure);
    return Reply(item, value, reply);
}

int16_t GetField(int16_t slot, const char* item, char* reply) {
    return GetFieldValue(slot, item, reply, MSG_CANNOT_GET_FIELD_DATA);
}

int16_t GetCellData(int16_t slot, const char* item, char* reply) {
    return GetFieldValue(slot, item, reply, MSG_CANNOT_GET_CELL_DATA);
}

int16_t GetRecordPosition(int16_t slot, const char* item, char* reply) {
    // The conversation's record is reported only while the engine stands on it too. Seek keeps the
    // two in step by storing d4record_number after it moves.
    if (d4record_number() != CurrentRecord(slot)) return Fail(MSG_RECORD_NUMBER_MISMATCH);
    std::snprintf(reply, REPLY_SIZE, "%ld", static_cast<long>(CurrentRecord(slot)));
    return 0;
}

int16_t GetFieldPosition(int16_t slot, const char* item, char* reply) {
    // A field reference also carries the data-file number in its high 16 bits, so equal field
    // numbers in different files do not match.
    if (f4field_ref(CurrentFieldNumber(slot)) != CurrentField(slot)) {
        return Fail(MSG_FIELD_NUMBER_MISMATCH);
    }
    std::snprintf(reply, REPLY_SIZE, "%d", static_cast<int>(CurrentFieldNumber(slot)));
    return 0;
}

int16_t GetRecordCount(int16_t slot, const char* item, char* reply) {
    const int32_t count = d4record_count();
    // Only a negative count is a failure; an empty file answers "0".
    if (count < 0) return Fail(MSG_CANNOT_GET_RECORD_COUNT);
    std::snprintf(reply, REPLY_SIZE, "%ld", static_cast<long>(count));
    return 0;
}

int16_t GetFieldCount(int16_t slot, const char* item, char* reply) {
    const int16_t count = f4field_count();
    if (count < 0) return Fail(MSG_CANNOT_GET_FIELD_COUNT);
    std::snprintf(reply, REPLY_SIZE, "%d", static_cast<int>(count));
    return 0;
}

int16_t GetFieldName(int16_t slot, const char* item, char* reply) {
    const char* name = f4field_name(CurrentField(slot));
    if (name == nullptr) return Fail(MSG_CANNOT_GET_FIELD_NAME);
    return Reply(item, name, reply);
}

// Reports the work state alone, without the engine checks of the two position requests. Record 12
// and field 3 give "12, 3".
int16_t GetTableCell(int16_t slot, const char* item, char* reply) {
    std::snprintf(reply, REPLY_SIZE, "%ld, %d", static_cast<long>(CurrentRecord(slot)),
                  static_cast<int>(CurrentFieldNumber(slot)));
    return 0;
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
};

}  // namespace

// The whole item must match a table name; the handler's status is passed back unchanged. An
// unknown item leaves reply unwritten.
int16_t DispatchRequest(int16_t slot, const char* item, char* reply) {
    for (const RequestItem& entry : request_items) {
        if (std::strcmp(entry.name, item) == 0) return entry.handler(slot, item, reply);
    }
    return SetOutputText(MSG_INVALID_DATA_REQUEST.code, MSG_INVALID_DATA_REQUEST.text, item);
}
