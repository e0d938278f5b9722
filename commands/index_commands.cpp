// Index commands: open, close, select and deselect the index files of the data files. The
// selection is the engine's and is shared by all conversations. CloseIndex also ends the
// conversation that sends it.
#include "commands/commands.h"
#include "commands/handlers.h"
#include "commands/messages.h"
#include "engine/data/d4data.h"
#include "engine/index/i4index.h"
#include "server/conversation.h"
#include "server/output_text.h"

int16_t OpenIndex(int16_t slot, const char* op_code, CommandParameters* parameters) {
    const char* name = parameters->slot[0];
    if (i4open_file(name) < 0) {
        return SetOutputText(MSG_CANNOT_OPEN_INDEX.code, MSG_CANNOT_OPEN_INDEX.text, name);
    }
    return 0;
}

int16_t CloseIndex(int16_t slot, const char* op_code, CommandParameters* parameters) {
    const char* name = parameters->slot[0];
    int16_t result = 0;
    // A name no open index has gives -1, which i4close_file refuses.
    if (i4close_file(i4find_file(name)) < 0) {
        result = SetOutputText(MSG_CANNOT_CLOSE_INDEX.code, MSG_CANNOT_CLOSE_INDEX.text, name);
    }
    // The conversation ends either way; the acknowledgement tells the client which.
    const int16_t ended = EndConversation(slot, result);
    return result < 0 ? result : ended;
}

int16_t SelectIndex(int16_t slot, const char* op_code, CommandParameters* parameters) {
    const char* name = parameters->slot[0];
    const int16_t index = i4find_file(name);
    // i4select_index gives the previous selection, not whether it selected; ask the file instead.
    i4select_index(index);
    const DataFile* file = d4selected();
    if (index < 0 || file == nullptr || file->selected_index != index) {
        return SetOutputText(MSG_CANNOT_SELECT.code, MSG_CANNOT_SELECT.text, name);
    }
    return 0;
}

int16_t UnselectIndex(int16_t slot, const char* op_code, CommandParameters* parameters) {
    i4unselect();
    return 0;
}
