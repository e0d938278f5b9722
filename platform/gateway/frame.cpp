// The frame codec: one table says which fields each frame type carries, in order; encoding and
// decoding both walk it.
#include "platform/gateway/frame.h"

#include <cstring>
#include <initializer_list>

namespace gateway {

namespace {

// Turns Frame structs into length-prefixed bytes and back, with LAYOUTS giving each type's fields
// in wire order. EncodeFrame collects a frame in a scratch string through PutField; DecodeFrame
// judges length and type first, then runs GetField over a Reader confined to that frame. Both
// field functions first ask WordOf and NameOf for the matching member of Frame, and treat the
// remaining fields in their own switch. Fields are decoded in order into one Frame, so a later
// field can depend on an earlier one. Nothing is kept between calls: the caller holds the bytes of
// an incomplete frame.
enum class Field : uint8_t {
    kMagic,    // 4 bytes
    kVersion,  // the rest up to kTag are words
    kOptions,  // a word in version 2 and later
    kReplyLimit,  // a word in version 3 and later
    kClient,
    kServer,
    kMessage,
    kStatus,
    kFlags,
    kFormat,
    kLow,
    kHigh,
    kCount,
    kCode,
    kTag,          // 32 bits
    kWindowGone,   // one byte, 0 or 1
    kSubject,      // one byte of AckSubject, then its name, tag or word
    kApplication,  // names: a length byte and up to 255 bytes without NUL
    kTopic,
    kItem,
    kText,  // bytes: a 16-bit length and the bytes
};

// An initializer_list only refers to its elements. The rows of LAYOUTS have static storage, and so
// do the arrays behind their lists.
struct Layout {
    FrameType type;
    const char* name;
    std::initializer_list<Field> fields;
};

using F = Field;
// The order within a row is the order on the wire, so changing it changes the protocol. kVersion
// must stand before kOptions and kReplyLimit, because GetField decides from the version already
// read whether those two words are present.
const Layout LAYOUTS[] = {
    {FrameType::kHello, "hello", {F::kMagic, F::kVersion, F::kOptions, F::kReplyLimit}},
    {FrameType::kInitiate, "initiate", {F::kClient, F::kApplication, F::kTopic}},
    {FrameType::kExecute, "execute", {F::kClient, F::kServer, F::kTag, F::kText}},
    {FrameType::kRequest, "request", {F::kClient, F::kServer, F::kFormat, F::kItem}},
    {FrameType::kPoke, "poke", {F::kClient, F::kServer, F::kFlags, F::kFormat, F::kItem, F::kText}},
    {FrameType::kClientAck, "ack", {F::kClient, F::kServer, F::kStatus, F::kItem}},
    {FrameType::kClientTerminate, "terminate", {F::kClient, F::kServer}},
    {FrameType::kAdvise, "advise", {F::kClient, F::kServer, F::kFlags, F::kFormat, F::kItem}},
    {FrameType::kUnadvise, "unadvise", {F::kClient, F::kServer, F::kFormat, F::kItem}},
    {FrameType::kWelcome, "welcome", {F::kVersion, F::kOptions, F::kReplyLimit}},
    {FrameType::kInitiateAck, "initiate ack", {F::kServer, F::kClient, F::kApplication, F::kTopic}},
    {FrameType::kInitiateDone, "initiate done", {F::kClient, F::kCount}},
    {FrameType::kServerAck,
     "ack",
     {F::kServer, F::kClient, F::kStatus, F::kWindowGone, F::kSubject}},
    {FrameType::kData, "data", {F::kServer, F::kClient, F::kFlags, F::kFormat, F::kItem, F::kText}},
    {FrameType::kServerTerminate, "terminate", {F::kServer, F::kClient}},
    {FrameType::kNotDelivered, "not delivered", {F::kClient, F::kServer, F::kMessage, F::kTag}},
    {FrameType::kMessage, "message", {F::kServer, F::kClient, F::kMessage, F::kLow, F::kHigh}},
    {FrameType::kError, "error", {F::kCode, F::kText}},
};

// A null result is how the callers learn that a type byte is unknown.
const Layout* FindLayout(uint8_t type) {
    for (const Layout& layout : LAYOUTS)
        if (static_cast<uint8_t>(layout.type) == type) return &layout;
    return nullptr;
}

// Null means "not a plain word" and sends PutField and GetField on to their other cases. kOptions
// and kReplyLimit must keep giving null: with a case here they would be written and read in
// version 1 frames too, past the version tests.
uint16_t* WordOf(Frame& f, Field field) {
    switch (field) {
        case F::kVersion:
            return &f.version;
        case F::kClient:
            return &f.client;
        case F::kServer:
            return &f.server;
        case F::kMessage:
            return &f.message;
        case F::kStatus:
            return &f.status;
        case F::kFlags:
            return &f.flags;
        case F::kFormat:
            return &f.format;
        case F::kLow:
            return &f.low;
        case F::kHigh:
            return &f.high;
        case F::kCount:
            return &f.count;
        case F::kCode:
            return &f.code;
        default:
            return nullptr;
    }
}

// The pointer leads into f itself, so the same lookup serves PutField for reading the member and
// GetField for filling it.
std::string* NameOf(Frame& f, Field field) {
    switch (field) {
        case F::kApplication:
            return &f.application;
        case F::kTopic:
            return &f.topic;
        case F::kItem:
            return &f.item;
        default:
            return nullptr;
    }
}

// Low byte first: 0x1234 goes out as 34 12, the order Reader::Word expects.
void PutWord(std::string* out, uint16_t v) {
    out->push_back(static_cast<char>(v & 0xFF));
    out->push_back(static_cast<char>(v >> 8));
}

void PutLong(std::string* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool PutName(std::string* out, const std::string& name) {
    // The size must fit the single length byte, and Reader::Name refuses a NUL as well, so a name
    // that passes here can be read back.
    if (name.size() > MAX_NAME_SIZE || name.find('\0') != std::string::npos) return false;
    out->push_back(static_cast<char>(name.size()));
    out->append(name);
    return true;
}

// A new field needs a case here and in GetField, or an entry in WordOf or NameOf; otherwise
// encoding fails at the default. A failure may leave part of a field in out, which is harmless
// only because EncodeFrame passes a scratch string.
bool PutField(std::string* out, Frame& f, Field field) {
    if (uint16_t* word = WordOf(f, field)) {
        PutWord(out, *word);
        return true;
    }
    if (std::string* name = NameOf(f, field)) return PutName(out, *name);
    switch (field) {
        case F::kMagic:
            out->append(PROTOCOL_MAGIC, sizeof PROTOCOL_MAGIC);
            return true;
        case F::kOptions:
            // Leaving the word out counts as success: an older version has no such field, and
            // whatever f.options holds is dropped silently.
            if (f.version >= PROTOCOL_VERSION_OPTIONS) PutWord(out, f.options);
            return true;
        case F::kReplyLimit:
            if (f.version >= PROTOCOL_VERSION_REPLY_LIMIT) PutWord(out, f.reply_limit);
            return true;
        case F::kTag:
            PutLong(out, f.tag);
            return true;
        case F::kWindowGone:
            out->push_back(f.window_gone ? 1 : 0);
            return true;
        case F::kSubject:
            out->push_back(static_cast<char>(f.subject));
            // The subject byte decides what follows it, and item, tag and high are borrowed from
            // the frame's ordinary members. A value outside the four subjects leaves the switch
            // and fails.
            switch (f.subject) {
                case AckSubject::kNone:
                    return true;
                case AckSubject::kItem:
                    return PutName(out, f.item);
                case AckSubject::kExecute:
                    PutLong(out, f.tag);
                    return true;
                case AckSubject::kOther:
                    PutWord(out, f.high);
                    return true;
            }
            return false;
        case F::kText:
            // This bound only keeps the 16-bit length from being cut off; the limit on the whole
            // frame is tighter. An execute has 15 bytes besides its text, so its text can hold at
            // most 65521 bytes, and a longer one that passes here is refused by EncodeFrame.
            if (f.text.size() > 0xFFFF) return false;
            PutWord(out, static_cast<uint16_t>(f.text.size()));
            out->append(f.text);
            return true;
        default:
            return false;
    }
}

// Reads fields off the body of one frame, never past its end.
class Reader {
  public:
    // The reader borrows the bytes, so the buffer must outlive it and the pointers that Bytes
    // hands out.
    Reader(const char* data, size_t size) : p_(reinterpret_cast<const uint8_t*>(data)), n_(size) {}

    bool Bytes(size_t count, const uint8_t** at, std::string* why, const char* what) {
        // pos_ never exceeds n_, so the subtraction cannot wrap, whereas pos_ + count could for a
        // huge count. On failure pos_ does not move.
        if (n_ - pos_ < count) {
            *why = std::string(what) + " runs past the end of the frame";
            return false;
        }
        *at = p_ + pos_;
        pos_ += count;
        return true;
    }
    bool Byte(uint8_t* v, std::string* why, const char* what) {
        const uint8_t* at;
        if (!Bytes(1, &at, why, what)) return false;
        *v = at[0];
        return true;
    }
    bool Word(uint16_t* v, std::string* why, const char* what) {
        const uint8_t* at;
        if (!Bytes(2, &at, why, what)) return false;
        *v = static_cast<uint16_t>(at[0] | (at[1] << 8));
        return true;
    }
    // The bytes are widened to 32 bits before shifting, since a top byte of 0x80 or more shifted
    // by 24 would not fit a signed int.
    bool Long(uint32_t* v, std::string* why, const char* what) {
        const uint8_t* at;
        if (!Bytes(4, &at, why, what)) return false;
        *v = static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
             (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
        return true;
    }
    bool Name(std::string* v, std::string* why, const char* what) {
        uint8_t length;
        const uint8_t* at;
        // The length byte is consumed before the name is checked. With a length of 5 and 3 bytes
        // left, the result is "item name runs past the end of the frame" for an item; a length of
        // 0 gives an empty name.
        if (!Byte(&length, why, what) || !Bytes(length, &at, why, what)) return false;
        if (std::memchr(at, 0, length) != nullptr) {
            *why = std::string(what) + " holds a NUL";
            return false;
        }
        v->assign(reinterpret_cast<const char*>(at), length);
        return true;
    }
    bool Text(std::string* v, std::string* why, const char* what) {
        uint16_t length;
        const uint8_t* at;
        if (!Word(&length, why, what) || !Bytes(length, &at, why, what)) return false;
        // Unlike a name, a text may contain NULs; the explicit length keeps them in the string.
        v->assign(reinterpret_cast<const char*>(at), length);
        return true;
    }
    size_t left() const { return n_ - pos_; }

  private:
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
};

// These words go into the reasons DecodeFrame reports, as in "poke frame: flags word runs past the
// end of the frame".
const char* FieldName(Field field) {
    switch (field) {
        case F::kMagic:
            return "magic";
        case F::kVersion:
            return "version";
        case F::kOptions:
            return "options";
        case F::kReplyLimit:
            return "reply limit";
        case F::kClient:
            return "client window";
        case F::kServer:
            return "server window";
        case F::kMessage:
            return "message";
        case F::kStatus:
            return "status word";
        case F::kFlags:
            return "flags word";
        case F::kFormat:
            return "format";
        case F::kLow:
            return "low word";
        case F::kHigh:
            return "high word";
        case F::kCount:
            return "count";
        case F::kCode:
            return "error code";
        case F::kTag:
            return "tag";
        case F::kWindowGone:
            return "window-gone byte";
        case F::kSubject:
            return "subject";
        case F::kApplication:
            return "application name";
        case F::kTopic:
            return "topic name";
        case F::kItem:
            return "item name";
        case F::kText:
            return "text";
    }
    return "field";
}

// Must consume exactly what PutField writes for the same field, or the fields after it are read
// from the wrong place. On failure *why is set, and f may already hold the fields read before.
bool GetField(Reader& r, Frame& f, Field field, std::string* why) {
    const char* what = FieldName(field);
    if (uint16_t* word = WordOf(f, field)) return r.Word(word, why, what);
    if (std::string* name = NameOf(f, field)) return r.Name(name, why, what);
    switch (field) {
        case F::kMagic: {
            const uint8_t* at;
            if (!r.Bytes(sizeof PROTOCOL_MAGIC, &at, why, what)) return false;
            if (std::memcmp(at, PROTOCOL_MAGIC, sizeof PROTOCOL_MAGIC) != 0) {
                *why = "not a MORVA DDE hello (bad magic)";
                return false;
            }
            return true;
        }
        case F::kTag:
            return r.Long(&f.tag, why, what);
        case F::kOptions:
            // Nothing is consumed for an older version, and options stays 0. A hello that says
            // version 1 but carries both extra words therefore fails in DecodeFrame with 4 bytes
            // behind its last field, while a version 2 hello without the word runs past its end
            // here.
            if (f.version < PROTOCOL_VERSION_OPTIONS) return true;
            return r.Word(&f.options, why, what);
        case F::kReplyLimit:
            if (f.version < PROTOCOL_VERSION_REPLY_LIMIT) return true;
            return r.Word(&f.reply_limit, why, what);
        case F::kWindowGone: {
            uint8_t v;
            if (!r.Byte(&v, why, what)) return false;
            // Only the two values PutField writes are accepted, so a 2 is an error and not taken
            // as true.
            if (v > 1) {
                *why = "window-gone byte is neither 0 nor 1";
                return false;
            }
            f.window_gone = v == 1;
            return true;
        }
        case F::kSubject: {
            uint8_t kind;
            if (!r.Byte(&kind, why, what)) return false;
            // AckSubject has uint8_t as its underlying type, so any byte can be cast to it; a kind
            // from 4 up matches no case and reaches the error below the switch.
            f.subject = static_cast<AckSubject>(kind);
            switch (f.subject) {
                case AckSubject::kNone:
                    return true;
                case AckSubject::kItem:
                    return r.Name(&f.item, why, "item name");
                case AckSubject::kExecute:
                    return r.Long(&f.tag, why, "tag");
                case AckSubject::kOther:
                    return r.Word(&f.high, why, "high word");
            }
            *why = "unknown acknowledgement subject " + std::to_string(kind);
            return false;
        }
        case F::kText:
            return r.Text(&f.text, why, what);
        default:
            *why = "internal: unknown field";
            return false;
    }
}

}  // namespace

// Looks only at the top bit, so it also answers for types that have no layout: 0x0A counts as a
// client frame although IsKnownFrame refuses it.
bool IsClientFrame(FrameType type) {
    return static_cast<uint8_t>(type) < 0x80;
}

bool IsKnownFrame(uint8_t type) {
    return FindLayout(type) != nullptr;
}

// The name does not identify a type: both acknowledgements are "ack" and both terminates are
// "terminate".
const char* FrameTypeName(FrameType type) {
    const Layout* layout = FindLayout(static_cast<uint8_t>(type));
    return layout != nullptr ? layout->name : "unknown";
}

bool EncodeFrame(const Frame& frame, std::string* out) {
    const Layout* layout = FindLayout(static_cast<uint8_t>(frame.type));
    if (layout == nullptr) return false;
    // WordOf and NameOf need a Frame they may change, so the const argument is copied.
    Frame f = frame;
    // Four zero bytes hold the place of the length, which is known only once all fields are
    // written.
    std::string bytes(FRAME_LENGTH_SIZE, '\0');
    bytes.push_back(static_cast<char>(frame.type));
    for (Field field : layout->fields)
        if (!PutField(&bytes, f, field)) return false;
    if (bytes.size() > MAX_FRAME_SIZE) return false;
    // The length leaves out its own four bytes. A version 1 hello is 4 + 1 + 4 + 2 = 11 bytes in
    // all, so its length is 7, stored as 07 00 00 00.
    const uint32_t length = static_cast<uint32_t>(bytes.size() - FRAME_LENGTH_SIZE);
    for (size_t i = 0; i < FRAME_LENGTH_SIZE; ++i)
        bytes[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    // Appending comes after every check, so a failure leaves out as it was, and several frames can
    // be gathered in one string.
    out->append(bytes);
    return true;
}

DecodeStatus DecodeFrame(const char* data, size_t size, Frame* frame, size_t* consumed,
                         std::string* why) {
    *consumed = 0;
    // *consumed stays 0 for every result but kFrame, so the caller must keep these bytes and call
    // again with more behind them.
    if (size < FRAME_LENGTH_SIZE) return DecodeStatus::kNeedMore;
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    const uint32_t length = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                            (static_cast<uint32_t>(p[2]) << 16) |
                            (static_cast<uint32_t>(p[3]) << 24);
    // Judged from the four length bytes alone, so an oversized frame is refused at once instead of
    // making the caller gather a body that can never be accepted. The largest length allowed is
    // 65532.
    if (length > MAX_FRAME_SIZE - FRAME_LENGTH_SIZE) {
        *why = "frame of " + std::to_string(length) + " bytes; at most " +
               std::to_string(MAX_FRAME_SIZE - FRAME_LENGTH_SIZE) + " may follow the length";
        return DecodeStatus::kOversized;
    }
    // Must come before the Reader is set up: length - 1 would wrap to 4294967295 and lift its
    // bound.
    if (length == 0) {
        *why = "empty frame (no type byte)";
        return DecodeStatus::kMalformed;
    }
    // The type is known as soon as it arrives: an unknown one need not wait for its body.
    if (size > FRAME_LENGTH_SIZE && !IsKnownFrame(p[FRAME_LENGTH_SIZE])) {
        *why = "unknown frame type " + std::to_string(p[FRAME_LENGTH_SIZE]);
        return DecodeStatus::kMalformed;
    }
    // The first check made size at least 4, so the subtraction cannot wrap. A length of 7 needs 11
    // bytes in all; 10 still give kNeedMore.
    if (size - FRAME_LENGTH_SIZE < length) return DecodeStatus::kNeedMore;

    // Cannot be null: length is at least 1 and all its bytes are present, so the type byte has
    // passed IsKnownFrame above.
    const Layout* layout = FindLayout(p[FRAME_LENGTH_SIZE]);
    // Decoding into a local leaves *frame untouched when a field fails, and gives members the type
    // does not carry their defaults.
    Frame f;
    f.type = layout->type;
    // Bounded by the frame's own length, not by size, so bytes of a following frame in the same
    // buffer are neither read nor counted as left over.
    Reader r(data + FRAME_LENGTH_SIZE + 1, length - 1);
    for (Field field : layout->fields) {
        if (!GetField(r, f, field, why)) {
            *why = std::string(layout->name) + " frame: " + *why;
            return DecodeStatus::kMalformed;
        }
    }
    // Leftover bytes mean that the sender and this table disagree on the layout, so the frame is
    // refused even though each field could be read.
    if (r.left() != 0) {
        *why = std::string(layout->name) + " frame: " + std::to_string(r.left()) +
               " bytes behind its last field";
        return DecodeStatus::kMalformed;
    }
    *frame = std::move(f);
    *consumed = FRAME_LENGTH_SIZE + length;
    return DecodeStatus::kFrame;
}

}  // namespace gateway
