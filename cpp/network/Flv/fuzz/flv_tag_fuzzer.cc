// Tag bodies into the video parser and the audio reader, one parser for
// the whole input so that sequence headers shape the frames after them.
// The input is a run of records: a kind byte (even: video, odd: audio), a
// 2-byte big-endian length, then that many body bytes (fewer at the end).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "network/Flv/FlvParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (2u << 20))
        return 0;
    CZVFlvParser parser;
    CZVFlvAudioReader audio;
    size_t at = 0;
    while (size - at >= 3) {
        bool video = (data[at] & 1) == 0;
        size_t length = (size_t)(data[at + 1] << 8) | data[at + 2];
        at += 3;
        if (length > size - at)
            length = size - at;
        // An exact copy, so that a read past the body is a read past the
        // block.
        std::unique_ptr<uint8_t[]> body(new uint8_t[length]);
        if (length)
            memcpy(body.get(), data + at, length);
        at += length;
        if (video) {
            ZVSRtmpVideoFrame frame = {};
            if (parser.parseData(body.get(), (int)length, &frame) == CZVFlvParser::kFrame) {
                volatile uint8_t sink = 0;
                for (int i = 0; i < frame.size; ++i)
                    sink = sink ^ frame.data[i];
            }
        } else {
            ZVSRtmpAudioFrame frame = {};
            if (audio.read(body.get(), (int)length, 0, &frame) && frame.size > 0) {
                volatile uint8_t sink = frame.data[0] ^ frame.data[frame.size - 1];
                (void)sink;
            }
        }
    }
    return 0;
}
