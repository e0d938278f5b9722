// Seek by key: position the selected data file on the first record whose key in an index is at
// or after a given key text, turning the text into the index's own key form first.
#include <cstring>

#include "engine/data/d4data.h"
#include "engine/expr/e4expr.h"
#include "engine/index/i4index.h"

int16_t d4seek(const char* key) {
    DataFile* f = d4selected();
    if (!f) {
        u4error(240);
        return -1;
    }
    int16_t index = f->selected_index >= 0 ? f->selected_index : f->index_list;
    if (index < 0) {
        u4error(380);
        return -1;
    }
    const void* search = key;
    double number = 0;
    const char type = i4key_type(index);
    if (type == 'D') {
        // Eight characters CCYYMMDD; a shorter text is read blank-padded, never past its end.
        char date[9] = "        ";
        std::memcpy(date, key, strnlen(key, 8));
        if (c4date_to_day(date, &number) != 0) {
            u4error(515);
            return -1;
        }
        search = &number;
    } else if (type == 'N') {
        // A numeric index holds doubles: read the text as the engine reads numbers.
        number = *c4text_to_num(key, static_cast<int16_t>(strnlen(key, 127)));
        search = &number;
    }
    int16_t rc = i4search_key(index, search);
    if (rc < 0) return -1;
    f = d4selected();
    if (rc == 3) {
        std::memset(f->record, ' ', f->record_width);
        f->record_number = 0;
        return 3;
    }
    if (d4goto(i4current_record(index)) < 0) return -1;
    return rc;
}
