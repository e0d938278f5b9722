// Field bytes to UTF-8 and back (see field_text.h).
#include "tools/field_text.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "engine/data/d4data.h"
#include "tools/values.h"

namespace morvautil {

namespace {

// Turns the bytes of a field into UTF-8 and back, using two iconv descriptors that the constructor
// opens and the destructor closes. Both directions go through convert(), which resets its
// descriptor first, so a conversion that failed halfway cannot affect the next. With no known
// encoding there are no descriptors, and the two methods check for well-formed UTF-8 or copy. The
// constant here is what iconv_open returns on failure.
const iconv_t kNone = reinterpret_cast<iconv_t>(static_cast<intptr_t>(-1));

// The engine's names are Python's; iconv calls a few otherwise.
std::string iconv_name(const std::string& name) {
    return name == "mac_roman" ? "MACINTOSH" : name;
}

// Runs iconv over the whole input; false at a sequence it cannot convert (`*at` then stands
// there) or one cut short.
bool convert(void* handle, const char* in, size_t n, std::string* out, size_t* at) {
    iconv_t cd = static_cast<iconv_t>(handle);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in);
    size_t left = n;
    char buffer[1024];
    // E2BIG just means the buffer is full: iconv has moved src and left past what it converted, so
    // the next turn carries on from there. Other errors end the run with src at the offending
    // sequence.
    while (left > 0) {
        char* dst = buffer;
        size_t room = sizeof buffer;
        const size_t rc = iconv(cd, &src, &left, &dst, &room);
        out->append(buffer, static_cast<size_t>(dst - buffer));
        if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
            *at = static_cast<size_t>(src - in);
            return false;
        }
    }
    // A call without input writes whatever closing shift sequence a stateful encoding needs.
    char* dst = buffer;
    size_t room = sizeof buffer;
    iconv(cd, nullptr, nullptr, &dst, &room);
    out->append(buffer, static_cast<size_t>(dst - buffer));
    *at = n;
    return true;
}

}  // namespace

const char* code_page_name(uint8_t byte) {
    return d4code_page_description(byte);
}

FieldText::FieldText(uint8_t code_page, const std::string& encoding) : code_page_(code_page) {
    if (!encoding.empty()) {
        encoding_ = encoding;
    } else if (const char* name = d4code_page_name(code_page)) {
        encoding_ = name;
    }
    // Both descriptors stay null and usable_ stays true: having no encoding is not an error.
    if (encoding_.empty()) return;
    iconv_t out = iconv_open("UTF-8", iconv_name(encoding_).c_str());
    iconv_t in = iconv_open(iconv_name(encoding_).c_str(), "UTF-8");
    // One descriptor may have opened without the other. Closing it here keeps out_ and in_ either
    // both set or both null.
    if (out == kNone || in == kNone) {
        if (out != kNone) iconv_close(out);
        if (in != kNone) iconv_close(in);
        usable_ = false;
        return;
    }
    out_ = out;
    in_ = in;
}

FieldText::~FieldText() {
    if (out_) iconv_close(static_cast<iconv_t>(out_));
    if (in_) iconv_close(static_cast<iconv_t>(in_));
}

bool FieldText::append_utf8(const char* bytes, size_t n, std::string* out) const {
    bool whole = true;
    if (out_) {
        // Converted as far as it goes; a byte the code page has no character for becomes U+FFFD.
        for (size_t i = 0; i < n;) {
            // convert() counts from bytes + i, so `at` is relative to i. If the second of three
            // bytes fails, at is 1, i goes from 0 to 2, and the third byte is converted next.
            size_t at = 0;
            if (convert(out_, bytes + i, n - i, out, &at)) break;
            *out += "\xEF\xBF\xBD";
            whole = false;
            i += at + 1;
        }
        return whole;
    }
    for (size_t i = 0; i < n;) {
        const size_t length = utf8_length_at(bytes + i, n - i);
        if (length == 0) {
            *out += "\xEF\xBF\xBD";
            whole = false;
            ++i;
            continue;
        }
        out->append(bytes + i, length);
        i += length;
    }
    return whole;
}

bool FieldText::from_utf8(const std::string& utf8, std::string* bytes) const {
    bytes->clear();
    if (!in_) {
        *bytes = utf8;
        return true;
    }
    size_t at = 0;
    // Unlike append_utf8, this puts in no substitute: the first failure ends it, with the part
    // already converted left in `*bytes`.
    return convert(in_, utf8.data(), utf8.size(), bytes, &at);
}

}  // namespace morvautil
