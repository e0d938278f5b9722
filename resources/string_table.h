// The program's string table, compiled from resources/*.rc at build time. LoadString is the
// reader the program uses; this is what it reads.
#pragma once

#include <cstdint>

struct StringResource {
    uint16_t id;
    const char* text;
};

// Sorted by id, each id once.
extern const StringResource string_resources[];
extern const int string_resource_count;

// The text with number id, or null when the table has none.
const char* FindStringResource(uint16_t id);
