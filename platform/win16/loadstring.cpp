// LoadString: reads the string table that the build compiles from resources/*.rc.
#include <algorithm>
#include <cstring>

#include "platform/win16/resources.h"
#include "resources/string_table.h"

int LoadString(HINSTANCE instance, UINT id, LPSTR buffer, int size) {
    // One program, one table: the instance names nothing more.
    if (buffer == nullptr || size <= 0) return 0;
    const char* text = FindStringResource(id);
    if (text == nullptr) {
        buffer[0] = '\0';
        return 0;
    }
    size_t n = std::min(std::strlen(text), static_cast<size_t>(size - 1));
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}
