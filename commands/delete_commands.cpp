// The deletion flag: DeleteRecord and RecallRecord set and clear the first byte of the
// conversation's current record ("*" deleted, blank live) and write the record back like any
// replacement, under its lock and through the journal. Only the flag changes in the file: the
// record is read as stored, not taken from the shared buffer, which may hold another record or
// edits not yet written.
#include <cstring>
#include <map>
#include <string>

#include "commands/commands.h"
#include "commands/handlers.h"
#include "commands/messages.h"
#include "engine/data/d4data.h"
#include "engine/memo/m4memo.h"
#include "server/output_text.h"

namespace {

int16_t SetDeletionFlag(int16_t slot, char flag, const CommandMessage& failure) {
    const int32_t record = CurrentRecord(slot);
    auto fail = [&] {
        return SetOutputText(failure.code, failure.text, static_cast<long>(record));
    };
    DataFile* f = d4selected();
    // No record to mark: never an append, as ReplaceRecord would make of it.
    if (f == nullptr || record < 1 || record > d4record_count()) return fail();
    const int16_t df = d4select_file(-1);
    // Edits the buffer holds for this record stay there, for a ReplaceRecord to write.
    const bool on_record = d4record_number() == record;
    std::string kept;
    if (on_record) kept.assign(f->record, static_cast<size_t>(f->record_width));
    // And the memo texts staged for them: reading the record as stored drops those.
    const std::map<int16_t, std::string> staged = on_record ? m4staged(df) : std::map<int16_t, std::string>{};
    // Locked for writing before it is read: the flag goes onto the record as it stands now.
    if (d4lock(record, 1) != 0 || d4goto(record) != 0) return fail();
    f = d4ptr(df);
    const char stored = f->record[0];
    f->record[0] = flag;
    const bool written = d4write_record(record) == 0;
    f = d4ptr(df);
    if (on_record) {
        std::memcpy(f->record, kept.data(), kept.size());
        m4restage(df, staged);
    }
    // The buffer's flag is the file's: changed only when the write went through.
    if (written) {
        f->record[0] = flag;
    } else if (!on_record) {
        f->record[0] = stored;
    }
    return written ? 0 : fail();
}

}  // namespace

int16_t DeleteRecord(int16_t slot, const char* op_code, CommandParameters* parameters) {
    return SetDeletionFlag(slot, '*', MSG_CANNOT_DELETE_RECORD);
}

int16_t RecallRecord(int16_t slot, const char* op_code, CommandParameters* parameters) {
    return SetDeletionFlag(slot, ' ', MSG_CANNOT_RECALL_RECORD);
}
