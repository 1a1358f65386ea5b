// Engine frames as the network sink receives them: the header reader, then
// every payload item until the iterator ends or fails.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/ZVAudioEngine/core/AudioEffect/quor/quor_fmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20)
        return 0;
    // A copy of exactly the input's length, so a read past it is caught.
    std::vector<uint8_t> frame(data, data + size);
    fmt_dec_frame frm;
    fmt_dec_v3(frame.empty() ? nullptr : frame.data(), static_cast<int>(frame.size()), &frm);
    const uint8_t* item = nullptr;
    int length = 0;
    volatile unsigned sum = 0;
    while (fmt_payload(&frm, &item, &length) == FMT_OK) {
        for (int i = 0; i < length; ++i)
            sum = sum + item[i];
    }
    return 0;
}
