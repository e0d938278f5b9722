// The command layer's message table: each failure code with the text it leaves in output_text.
// Most texts are printf formats filled in with the command's parameter (or the number shown);
// write them with SetOutputText(MSG_X.code, MSG_X.text, ...). The codes are 16-bit numbers,
// negative as signed results (63478 is -2058, 63506 is -2030).
//
// Two texts share 63482, and 63502/63503 and 63505/63506 share a text: a caller that needs the
// reason reads output_text, not the code.
#pragma once

#include <cstdint>

struct CommandMessage {
    uint16_t code;
    const char* text;
};

inline constexpr CommandMessage MSG_INVALID_DATA_REQUEST{63478, "Invalid data request: %s"};
inline constexpr CommandMessage MSG_CANNOT_GET_CELL_DATA{63479, "Cannot get table cell data"};
inline constexpr CommandMessage MSG_FIELD_NUMBER_MISMATCH{63480,
                                                          "(system error) field number mismatch"};
inline constexpr CommandMessage MSG_CANNOT_GET_FIELD_NAME{63481, "Cannot get field name"};
inline constexpr CommandMessage MSG_CANNOT_GET_FIELD_DATA{63482, "Cannot get field data"};
inline constexpr CommandMessage MSG_CANNOT_GET_RECORD_COUNT{63482, "Cannot get record count"};
inline constexpr CommandMessage MSG_RECORD_NUMBER_MISMATCH{63483,
                                                           "(system error) record number mismatch"};
inline constexpr CommandMessage MSG_CANNOT_GET_FIELD_N_DATA{63484, "Cannot get field %d data"};
inline constexpr CommandMessage MSG_CANNOT_GET_FIELD_COUNT{63485, "Cannot get field count"};
inline constexpr CommandMessage MSG_INVALID_COMMAND{63487, "Invalid command: %s"};
inline constexpr CommandMessage MSG_CANNOT_WRITE_NEW_RECORD{63488, "Cannot write new record"};
inline constexpr CommandMessage MSG_CANNOT_SKIP{63489, "Cannot skip %ld record(s)"};
inline constexpr CommandMessage MSG_CANNOT_SET_CELL_COLUMN{
    63490, "Cannot set table cell position column to %d"};
inline constexpr CommandMessage MSG_CANNOT_SET_CELL_ROW{
    63491, "Cannot set table cell position row to %ld"};
inline constexpr CommandMessage MSG_CANNOT_SET_RECORD_POSITION{63492,
                                                               "Cannot set record position to %ld"};
inline constexpr CommandMessage MSG_CANNOT_SET_FIELD_NUMBER{63493,
                                                            "Cannot set field position to %d"};
inline constexpr CommandMessage MSG_CANNOT_SET_FIELD_NAME{63494, "Cannot set field position to %s"};
inline constexpr CommandMessage MSG_CANNOT_SELECT{63495, "Cannot select %s"};
inline constexpr CommandMessage MSG_SEEK_BEYOND_END{63496, "Seek %s beyond end of file"};
inline constexpr CommandMessage MSG_SEEK_NOT_FOUND{63497,
                                                   "Seek %s not found - set to record after"};
inline constexpr CommandMessage MSG_CANNOT_SEEK{63499, "Cannot seek %s"};
inline constexpr CommandMessage MSG_CANNOT_REPLACE_RECORD{63500, "Cannot replace record %ld"};
inline constexpr CommandMessage MSG_CANNOT_REPLACE_FIELD_DATA{63501,
                                                              "Cannot replace field data with %s"};
inline constexpr CommandMessage MSG_CANNOT_OPEN_INDEX{63502, "Cannot open %s"};
inline constexpr CommandMessage MSG_CANNOT_OPEN_FILE{63503, "Cannot open %s"};
inline constexpr CommandMessage MSG_CANNOT_FIND{63504, "Cannot find %s"};
inline constexpr CommandMessage MSG_CANNOT_CLOSE_INDEX{63505, "Cannot close %s"};
inline constexpr CommandMessage MSG_CANNOT_CLOSE_FILE{63506, "Cannot close %s"};

// Two limits of our own, set by the 256-byte reply and value buffers.
// A reply that does not fit the 255 characters of the reply buffer is refused whole rather than
// cut: a cut record or field would read as a valid, shorter value. %s is the item name.
inline constexpr CommandMessage MSG_REPLY_TOO_LONG{
    63507, "Cannot get %s: reply longer than %d characters"};
// A poked value that does not fit the 255 characters of the value work buffer is refused rather
// than cut, for the same reason; the values stored before it stay in the record buffer.
inline constexpr CommandMessage MSG_VALUE_TOO_LONG{
    63508, "Cannot replace field data: value longer than 255 characters"};

// The items of our own beside the specified ones.
inline constexpr CommandMessage MSG_CANNOT_GET_RECORD_BYTES{63509, "Cannot get record bytes"};
inline constexpr CommandMessage MSG_CANNOT_DELETE_RECORD{63510, "Cannot delete record %ld"};
inline constexpr CommandMessage MSG_CANNOT_RECALL_RECORD{63511, "Cannot recall record %ld"};
inline constexpr CommandMessage MSG_CANNOT_GET_DELETED{63512, "Cannot get deletion flag"};
inline constexpr CommandMessage MSG_CANNOT_GET_CODE_PAGE{63513, "Cannot get code page"};

// A note, not a failure: Seek leaves it on success, so its code is the success result 0.
inline constexpr CommandMessage MSG_INEXACT_SEEK{0, "Inexact find for seek %s"};
