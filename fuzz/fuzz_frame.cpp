// Bytes off a gateway connection, decoded frame by frame as the gateway reads them. A decoded
// frame must encode back to exactly the bytes it came from; every shorter prefix of it must ask
// for more; a refusal must say why; and the decoder never reads
// past the bytes it is given (the input is handed over in a buffer of exactly its size).
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_entries.h"
#include "fuzz/fuzz_support.h"
#include "platform/gateway/frame.h"

namespace morva_fuzz {

namespace {

using gateway::DecodeFrame;
using gateway::DecodeStatus;
using gateway::Frame;

bool same(const Frame& a, const Frame& b) {
    return a.type == b.type && a.version == b.version && a.options == b.options &&
           a.client == b.client && a.server == b.server && a.message == b.message &&
           a.status == b.status && a.flags == b.flags && a.format == b.format && a.low == b.low &&
           a.high == b.high && a.count == b.count && a.code == b.code && a.tag == b.tag &&
           a.window_gone == b.window_gone && a.subject == b.subject &&
           a.application == b.application && a.topic == b.topic && a.item == b.item &&
           a.text == b.text;
}

// Decodes a copy of exactly `size` bytes, so that reading past them is caught.
DecodeStatus decode(const char* data, size_t size, Frame* frame, size_t* consumed,
                    std::string* why) {
    std::unique_ptr<char[]> copy(new char[size ? size : 1]);
    std::memcpy(copy.get(), data, size);
    return DecodeFrame(copy.get(), size, frame, consumed, why);
}

}  // namespace

std::string frame(const uint8_t* data, size_t size) {
    const char* p = reinterpret_cast<const char*>(data);
    size_t at = 0;
    for (int frames = 0; frames < 10000; ++frames) {
        Frame f;
        size_t consumed = 12345;
        std::string why;
        DecodeStatus status = decode(p + at, size - at, &f, &consumed, &why);
        switch (status) {
            case DecodeStatus::kNeedMore:
                if (consumed != 0) return "asks for more but consumed bytes";
                if (size - at >= gateway::MAX_FRAME_SIZE)
                    return "asks for more past the frame limit";
                return "";
            case DecodeStatus::kMalformed:
            case DecodeStatus::kOversized:
                if (why.empty()) return "refused without a reason";
                if (consumed != 0) return "refused but consumed bytes";
                return "";
            case DecodeStatus::kFrame:
                break;
        }
        if (consumed < gateway::FRAME_LENGTH_SIZE + 1 || consumed > size - at ||
            consumed > gateway::MAX_FRAME_SIZE)
            return "frame of " + std::to_string(consumed) + " bytes out of " +
                   std::to_string(size - at);
        const std::string bytes(p + at, consumed);
        std::string encoded;
        if (!gateway::EncodeFrame(f, &encoded)) return "a decoded frame does not encode";
        if (encoded != bytes)
            return std::string(gateway::FrameTypeName(f.type)) +
                   " frame encodes otherwise: " + hex(data + at, consumed) + " became " +
                   hex(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size());
        // Arriving a few bytes at a time changes nothing but when it is complete.
        for (size_t cut = 0; cut < consumed; cut += 1 + cut / 8) {
            Frame g;
            size_t used = 0;
            std::string w;
            if (decode(bytes.data(), cut, &g, &used, &w) != DecodeStatus::kNeedMore)
                return "a prefix of " + std::to_string(cut) + " bytes of a good frame is not " +
                       "taken as incomplete: " + w;
        }
        Frame again;
        size_t used = 0;
        if (decode(encoded.data(), encoded.size(), &again, &used, &why) != DecodeStatus::kFrame ||
            used != encoded.size() || !same(again, f))
            return "an encoded frame decodes otherwise";
        at += consumed;
    }
    return "";
}

}  // namespace morva_fuzz
