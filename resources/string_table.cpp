// Look-up in the compiled string table.
#include "resources/string_table.h"

#include <algorithm>

// Finds a string by binary search, which relies on ascending ids.
const char* FindStringResource(uint16_t id) {
    const StringResource* end = string_resources + string_resource_count;
    const StringResource* it = std::lower_bound(
        string_resources, end, id, [](const StringResource& r, uint16_t n) { return r.id < n; });
    // A missing id stops at the next higher one.
    return it != end && it->id == id ? it->text : nullptr;
}
