// Memo files (see m4memo.h): reading a text behind a record's block number, and writing new
// texts into new blocks before the record that points to them.
#include "engine/memo/m4memo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "engine/data/d4internal.h"
#include "platform/dos/dos.h"
#include "platform/dos/dos_settings.h"

namespace {

// layout chooses the form for a whole file, and m4write_staged writes by it. m4read trusts it only
// for FoxPro: in a .DBT the first bytes of the block decide how its text is read.
enum class Form { dbase3, dbase4, foxpro };

// Enough to reach both block size fields, bytes 6-7 and bytes 20-21.
constexpr int32_t kHeaderRead = 32;
constexpr int32_t kChunk = 4096;
constexpr uint8_t kEnd = 0x1A;

// What the engine keeps of a data file's memo file: C++ state, beside the pool's DataFile.
struct MemoFile {
    // Stays -1 until memo_of opens the file. An entry with staged texts may exist long before
    // that.
    int16_t handle = -1;
    std::string name;
    // An empty string here is a staged text too: it clears the field. Only a missing entry leaves
    // the field alone. The map's order is also the order in which the blocks are laid out.
    std::map<int16_t, std::string> staged;  // field index to its new text
    // Holds the whole record image, so that a field's offset indexes it directly. Empty means
    // there is nothing for m4unwritten to restore.
    std::string saved;                      // the record's memo fields before m4write_staged
};

// References to an entry stay valid while other entries are added, so a MemoFile pointer may be
// held across calls until its own entry is erased. Indexing with [] creates an entry; code that
// must not do so uses find.
std::unordered_map<int16_t, MemoFile>& memos() {
    static std::unordered_map<int16_t, MemoFile> table;
    return table;
}

uint32_t le32(const uint8_t* p) {
    // The top byte is widened to unsigned before the shift, because as an int a value of 0x80 or
    // more would be shifted into the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
void put_le32(uint8_t* p, uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}
void put_be32(uint8_t* p, uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * (3 - k)));
}

bool foxpro_version(uint8_t version) {
    return version == 0x30 || version == 0x31 || version == 0x32 || version == 0xF5 ||
           version == 0xFB;
}

void say(const std::string& line) {
    std::fprintf(stderr, "%s: %s\n", dos::program_name(), line.c_str());
}

// The memo file of df, opened on first use; null after reporting.
MemoFile* memo_of(int16_t df) {
    // After a failed open the entry stays with a negative handle, so the next call tries the open
    // again.
    MemoFile& m = memos()[df];
    if (m.handle >= 0) return &m;
    const DataFile* f = d4ptr(df);
    m.name = m4file_name(f->name, f->header[0]);
    m.handle = dos::open_existing(m.name.c_str());
    if (m.handle < 0) {
        say(std::string(f->name) + ": its memo file " + m.name + " cannot be opened");
        u4error(120);
        return nullptr;
    }
    return &m;
}

// The file's form and block size, from its header: false when the header cannot be read.
bool layout(const MemoFile& m, uint8_t version, Form* form, int32_t* block_size) {
    // Zeroed first, so a header of 8 to 31 bytes does not leave stray values at bytes 20-21: what
    // was not read counts as a block size of 0.
    uint8_t h[kHeaderRead] = {};
    if (dos::read_at(m.handle, 0, h, kHeaderRead) < 8) return false;
    if (foxpro_version(version)) {
        *form = Form::foxpro;
        // Big-endian: bytes 00 40 give 64.
        const int32_t size = (h[6] << 8) | h[7];
        *block_size = size > 0 ? size : 1;  // FoxPro reads a block size of 0 as 1
        return true;
    }
    const int32_t size = h[20] | (h[21] << 8);
    if (version == 0x83 || size == 0) {
        *form = Form::dbase3;
        *block_size = 512;
    } else {
        *form = Form::dbase4;
        *block_size = size;
    }
    return true;
}

// The block number in a record's memo field: 0 for none, -1 for one that is no number.
int64_t block_number(const char* p, int16_t width) {
    // Returned as 64 bits, so FF FF FF FF is block 4294967295 and not the -1 that marks a bad
    // number.
    if (width == 4) return le32(reinterpret_cast<const uint8_t*>(p));
    int64_t n = 0;
    int k = 0;
    while (k < width && (p[k] == ' ' || p[k] == '\0')) ++k;
    if (k == width) return 0;
    // Ten digits reach 9999999999, more than 32 bits hold but no trouble for 64.
    for (; k < width && p[k] >= '0' && p[k] <= '9'; ++k) n = n * 10 + (p[k] - '0');
    while (k < width && (p[k] == ' ' || p[k] == '\0')) ++k;
    // Only blanks or zero bytes may follow the digits: "        12" gives 12, while "12 34" stops
    // at the 3 and gives -1.
    return k == width ? n : -1;
}

void put_block_number(char* p, int16_t width, uint32_t block) {
    if (width == 4) {
        put_le32(reinterpret_cast<uint8_t*>(p), block);
        return;
    }
    char digits[16];
    // Right-aligned behind blanks: block 37 in a field of 10 is eight blanks and "37". The largest
    // 32-bit number has ten digits, so it fits. The copy leaves out the terminating zero, which
    // would fall on the byte after the field.
    std::snprintf(digits, sizeof digits, "%*u", static_cast<int>(width), block);
    std::memcpy(p, digits, static_cast<size_t>(width));
}

int16_t unreadable(const DataFile* f, const MemoFile& m, const FieldInfo& fi, const std::string& why) {
    say(std::string(f->name) + ": memo field " + fi.name + ": " + why + " in " + m.name);
    u4error(140);
    return -1;
}

}  // namespace

bool m4is_memo(const FieldInfo& fi) {
    return fi.type == 'M' && (fi.width == 10 || fi.width == 4);
}

std::string m4file_name(const char* data_name, uint8_t version) {
    std::string name = data_name;
    while (!name.empty() && name.back() == ' ') name.pop_back();
    const size_t dot = name.find_last_of('.');
    const size_t cut = name.find_last_of("\\/:");
    // A dot counts as an extension only behind the last separator: C:\A.B\CUST becomes
    // C:\A.B\CUST.DBT and keeps its directory.
    if (dot != std::string::npos && (cut == std::string::npos || dot > cut)) name.erase(dot);
    return name + (foxpro_version(version) ? ".FPT" : ".DBT");
}

int16_t m4read(int16_t df, const char* record, int16_t field, std::string* text) {
    text->clear();
    const DataFile* f = d4ptr(df);
    const FieldInfo& fi = f->fields[field];
    const int64_t block = block_number(record + fi.offset, fi.width);
    // Returned before memo_of, so a record without a text can be read even when the memo file
    // cannot be opened.
    if (block == 0) return 0;
    MemoFile* m = memo_of(df);
    if (!m) return -1;
    f = d4ptr(df);
    if (block < 0) return unreadable(f, *m, fi, "the block number is no number");
    Form form;
    int32_t size = 0;
    if (!layout(*m, f->header[0], &form, &size)) return unreadable(f, *m, fi, "the header cannot be read");
    const int64_t length = dos::length(m->handle);
    const int64_t at = block * size;
    // A block normally needs 8 bytes for its head. The exception below covers a short last text:
    // in a file of 1030 bytes, block 2 of 512 starts at 1024 and has just 6 bytes left.
    if (length < 0 || at + 8 > length || at > INT32_MAX) {
        // A text of dBASE III may be shorter than 8 bytes, its end mark included.
        if (!(form == Form::dbase3 && length >= 0 && at < length && at <= INT32_MAX))
            return unreadable(f, *m, fi, "block " + std::to_string(block) + " lies past the end");
    }
    uint8_t head[8] = {};
    const int32_t got = dos::read_at(m->handle, static_cast<int32_t>(at), head, 8);
    if (got < 0) return unreadable(f, *m, fi, "block " + std::to_string(block) + " cannot be read");
    // A count of -1 means that the block states no length and the text must be searched for its
    // end mark.
    int64_t start = at, count = -1;
    if (form == Form::foxpro) {
        start = at + 8;
        count = be32(head + 4);
    } else if (got == 8 && head[0] == 0xFF && head[1] == 0xFF && head[2] == 0x08 && head[3] == 0x00) {
        const uint32_t stated = le32(head + 4);
        // The subtraction below is unsigned: a stated length of 5 would wrap to 4294967293 instead
        // of going negative. A valid 13 leaves 5 bytes of text.
        if (stated < 8) return unreadable(f, *m, fi, "block " + std::to_string(block) + " states a length below 8");
        start = at + 8;
        count = stated - 8;
    }
    if (count >= 0) {
        // Must come before the resize, which would otherwise allocate whatever length the file
        // claims.
        if (start + count > length) {
            return unreadable(f, *m, fi, "the text of block " + std::to_string(block) + " (" +
                                             std::to_string(count) + " bytes) runs past the end");
        }
        text->resize(static_cast<size_t>(count));
        if (count > 0 && dos::read_at(m->handle, static_cast<int32_t>(start), text->data(),
                                      static_cast<int32_t>(count)) != count) {
            text->clear();
            return unreadable(f, *m, fi, "block " + std::to_string(block) + " cannot be read");
        }
        return 0;
    }
    // dBASE III: up to the end mark, or the end of the file.
    char chunk[kChunk];
    // The form is not asked here: a block without the FF FF 08 00 head is searched this way in a
    // dBASE IV file too.
    for (int64_t p = start; p < length;) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(kChunk, length - p));
        if (p > INT32_MAX || dos::read_at(m->handle, static_cast<int32_t>(p), chunk, n) != n) {
            text->clear();
            return unreadable(f, *m, fi, "block " + std::to_string(block) + " cannot be read");
        }
        // The search stops at the first 0x1A, which is not part of the text, so a second mark or
        // padding behind it is not seen.
        const void* end = std::memchr(chunk, kEnd, static_cast<size_t>(n));
        if (end) {
            text->append(chunk, static_cast<size_t>(static_cast<const char*>(end) - chunk));
            return 0;
        }
        text->append(chunk, static_cast<size_t>(n));
        p += n;
    }
    // Reaching the end of the file without a mark is no error: everything up to there is the text.
    return 0;
}

int16_t m4text(FieldRef ref, std::string* text) {
    // A FieldRef carries the data file in its high 16 bits and the 0-based field index in its low
    // 16: 0x00020003 is field 3 of file 2.
    const int16_t df = static_cast<int16_t>(ref >> 16);
    const int16_t k = static_cast<int16_t>(ref & 0xFFFF);
    // The type test comes first, so fields[k] is not touched for a reference whose type is 0.
    if (f4field_type(ref) == 0 || !m4is_memo(d4ptr(df)->fields[k])) return -1;
    auto it = memos().find(df);
    if (it != memos().end()) {
        auto s = it->second.staged.find(k);
        if (s != it->second.staged.end()) {
            *text = s->second;
            return 0;
        }
    }
    return m4read(df, d4ptr(df)->record, k, text);
}

int16_t m4stage(FieldRef ref, const std::string& text, std::string* why) {
    const int16_t df = static_cast<int16_t>(ref >> 16);
    const int16_t k = static_cast<int16_t>(ref & 0xFFFF);
    if (f4field_type(ref) == 0 || !m4is_memo(d4ptr(df)->fields[k])) return -1;
    const DataFile* f = d4ptr(df);
    if (!foxpro_version(f->header[0]) && text.find(static_cast<char>(kEnd)) != std::string::npos) {
        // dBASE IV's length-prefixed texts could hold it, but what its file looks like is known
        // only once it is opened; a text is refused the same in every .DBT.
        if (why) *why = "holds the byte 0x1A, which ends a text in a .DBT memo file";
        return -2;
    }
    // Leaves room for the 8 bytes that dBASE IV adds to the stated length. The total size of the
    // file is checked later, in m4write_staged.
    if (text.size() > static_cast<size_t>(INT32_MAX) - 1024) {
        if (why) *why = "is too long for a memo";
        return -2;
    }
    // Replaces a text staged earlier for the same field. The memo file is not opened yet, so a
    // file that cannot be opened shows up at the write.
    memos()[df].staged[k] = text;
    return 0;
}

std::map<int16_t, std::string> m4staged(int16_t df) {
    auto it = memos().find(df);
    return it == memos().end() ? std::map<int16_t, std::string>{} : it->second.staged;
}

void m4restage(int16_t df, const std::map<int16_t, std::string>& staged) {
    // Without this test, putting back an empty set would create an entry for a data file that has
    // none. Where an entry exists, an empty set clears its staged texts.
    if (staged.empty() && memos().find(df) == memos().end()) return;
    memos()[df].staged = staged;
}

bool m4has_staged(int16_t df) {
    auto it = memos().find(df);
    return it != memos().end() && !it->second.staged.empty();
}

void m4drop_staged(int16_t df) {
    auto it = memos().find(df);
    if (it != memos().end()) it->second.staged.clear();
}

int16_t m4write_staged(int16_t df) {
    if (!m4has_staged(df)) return 0;
    // Empty texts take no block: their fields are blanked without the memo file.
    bool texts = false;
    for (const auto& entry : memos()[df].staged) texts = texts || !entry.second.empty();
    if (!texts) {
        DataFile* f = d4ptr(df);
        MemoFile& m = memos()[df];
        // Taken before the fields are blanked, so that m4unwritten can bring the old block numbers
        // back.
        m.saved.assign(f->record, static_cast<size_t>(f->record_width));
        for (const auto& entry : m.staged) {
            const FieldInfo& fi = f->fields[entry.first];
            // block_number reads both fillings as 0, no text: zero bytes in a binary field, blanks
            // in a field of digits.
            std::memset(f->record + fi.offset, fi.width == 4 ? '\0' : ' ', static_cast<size_t>(fi.width));
        }
        return 0;
    }
    MemoFile* m = memo_of(df);
    if (!m) return -1;
    DataFile* f = d4ptr(df);
    Form form;
    int32_t size = 0;
    if (!layout(*m, f->header[0], &form, &size)) {
        say(std::string(f->name) + ": the header of its memo file " + m->name + " cannot be read");
        u4error(140);
        return -1;
    }
    // The blocks of every staged text, laid out one after another; a text that is empty needs
    // none (its field is left without a block number).
    std::vector<uint8_t> blocks;
    // Numbers are relative because the first free block is not known until the lock is held.
    // UINT32_MAX marks an empty text.
    std::vector<std::pair<int16_t, uint32_t>> placed;  // field, first block counted from the start
    for (const auto& [k, text] : m->staged) {
        if (text.empty()) {
            placed.push_back({k, UINT32_MAX});
            continue;
        }
        // The division is exact, since each text before this one was padded to whole blocks.
        placed.push_back({k, static_cast<uint32_t>(blocks.size() / static_cast<size_t>(size))});
        const size_t start = blocks.size();
        if (form == Form::foxpro) {
            blocks.resize(start + 8);
            put_be32(&blocks[start], 1);
            put_be32(&blocks[start + 4], static_cast<uint32_t>(text.size()));
        } else if (form == Form::dbase4) {
            blocks.resize(start + 8);
            blocks[start] = 0xFF;
            blocks[start + 1] = 0xFF;
            blocks[start + 2] = 0x08;
            blocks[start + 3] = 0x00;
            put_le32(&blocks[start + 4], static_cast<uint32_t>(text.size() + 8));
        }
        blocks.insert(blocks.end(), text.begin(), text.end());
        if (form == Form::dbase3) {
            blocks.push_back(kEnd);
            blocks.push_back(kEnd);
        }
        // Rounds up to whole blocks: with a size of 512, a dBASE III text of 600 bytes and its two
        // marks takes 1024, and the next text is placed at block 2.
        blocks.resize((blocks.size() + size - 1) / size * size, 0);
    }

    // The blocks go past everything the file holds, under the memo lock.
    f = d4ptr(df);
    // The blocks are built before this, so the lock covers file work alone. From here on an error
    // must leave through fail, which releases the lock.
    if (u4lock(m->handle, LOCK_BASE, 1, 1) != 0) return -1;
    auto fail = [&](const std::string& why) {
        say(std::string(d4ptr(df)->name) + ": a memo cannot be written into " + m->name + ": " + why);
        u4unlock(m->handle, LOCK_BASE, 1);
        u4error(160);
        return static_cast<int16_t>(-1);
    };
    uint8_t h[8] = {};
    const int32_t length = dos::length(m->handle);
    if (length < 0 || dos::read_at(m->handle, 0, h, 8) != 8) return fail(dos::last_error_text());
    // Read anew under the lock: another writer may have advanced the number since layout read the
    // header.
    const int64_t stated = form == Form::foxpro ? be32(h) : le32(h);
    // The header's number is not enough if the file is longer than it says. With blocks of 512, a
    // stated 3 and a length of 2000, the file fills 4 blocks, so first is 4. The 1 keeps block 0
    // for the header.
    const int64_t first = std::max<int64_t>({stated, (static_cast<int64_t>(length) + size - 1) / size, 1});
    const int64_t next = first + static_cast<int64_t>(blocks.size()) / size;
    // Checked before the first write, so a refusal leaves the file as it was, and the 32-bit casts
    // below lose nothing.
    if (next * size > INT32_MAX || next > UINT32_MAX)
        return fail("it would grow past what a 32-bit offset reaches");
    if (dos::write_at(m->handle, static_cast<int32_t>(first * size), blocks.data(),
                      static_cast<int32_t>(blocks.size())) != static_cast<int32_t>(blocks.size()))
        return fail(dos::last_error_text());
    uint8_t free_block[4];
    if (form == Form::foxpro) {
        put_be32(free_block, static_cast<uint32_t>(next));
    } else {
        put_le32(free_block, static_cast<uint32_t>(next));
    }
    // Follows the blocks. If this write fails, the header may still give the old number, but the
    // file length used for first takes the next writer past the blocks already there.
    if (dos::write_at(m->handle, 0, free_block, 4) != 4) return fail(dos::last_error_text());
    if (dos::settings().sync == dos::SyncMode::full && dos::sync(m->handle) != 0)
        return fail(dos::last_error_text());
    u4unlock(m->handle, LOCK_BASE, 1);

    f = d4ptr(df);
    // Copied after the last failure exit, so a return of -1 has not touched the record buffer.
    m->saved.assign(f->record, static_cast<size_t>(f->record_width));
    for (const auto& [k, block] : placed) {
        const FieldInfo& fi = f->fields[k];
        char* p = f->record + fi.offset;
        if (block == UINT32_MAX) {
            std::memset(p, fi.width == 4 ? '\0' : ' ', static_cast<size_t>(fi.width));
        } else {
            // Turns the relative number into the file's own: with first at 4, a text placed at 2
            // gets block 6.
            put_block_number(p, fi.width, static_cast<uint32_t>(first + block));
        }
    }
    return 0;
}

void m4written(int16_t df) {
    auto it = memos().find(df);
    if (it == memos().end()) return;
    it->second.staged.clear();
    it->second.saved.clear();
}

void m4unwritten(int16_t df) {
    auto it = memos().find(df);
    // An empty image means that no block numbers were put into the buffer, so there is nothing to
    // undo.
    if (it == memos().end() || it->second.saved.empty()) return;
    DataFile* f = d4ptr(df);
    for (const auto& entry : it->second.staged) {
        const FieldInfo& fi = f->fields[entry.first];
        // Restores the staged fields alone; other edits in the record buffer stay.
        std::memcpy(f->record + fi.offset, it->second.saved.data() + fi.offset,
                    static_cast<size_t>(fi.width));
    }
    // Cleared so that a later call cannot copy this image into another record.
    it->second.saved.clear();
}

std::string m4lock_name(int16_t handle) {
    for (const auto& [df, m] : memos()) {
        // Entries not yet opened hold -1, so without the second test a handle of -1 would match
        // one of them.
        if (m.handle == handle && handle >= 0) return "memo lock of " + m.name;
    }
    return "";
}

void m4close(int16_t df) {
    auto it = memos().find(df);
    if (it == memos().end()) return;
    if (it->second.handle >= 0) dos::close(it->second.handle);
    // Ends the life of any MemoFile pointer for this data file; a later use starts with a new
    // entry and opens the file again.
    memos().erase(it);
}

void m4forget_all() {
    for (auto& [df, m] : memos()) {
        if (m.handle >= 0) dos::close(m.handle);
    }
    memos().clear();
}
