// Encrypted resources come from files on disk: any bytes must open or be
// refused cleanly. The first byte picks the reader: 0 the "ENCR" container,
// 1 the ".wmc" reader, 2 the key text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ResourceCrypto.h"

namespace {

void touch(const void* data, size_t size) {
    const auto* bytes = static_cast<const volatile uint8_t*>(data);
    uint8_t sum = 0;
    for (size_t i = 0; i < size; ++i)
        sum = uint8_t(sum + bytes[i]);
    (void)sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 24))
        return 0;
    const uint8_t which = data[0] % 3;
    // A copy of exactly the input, so that reads past it are caught.
    std::vector<uint8_t> body(data + 1, data + size);
    if (which == 0) {
        uint32_t out = 0;
        void* plain =
            decryptEncrContainer(body.empty() ? nullptr : body.data(), uint32_t(body.size()), &out);
        if (plain != nullptr) {
            touch(plain, out);
            // A container opens to at most the bytes after its header.
            if (plain != body.data() && out > body.size() - 12)
                __builtin_trap();
            if (plain != body.data())
                std::free(plain);
        }
    } else if (which == 1) {
        int out = 0;
        void* plain =
            decryptWmc(body.empty() ? nullptr : body.data(), int(body.size()), wmcKey(), &out);
        if (plain != nullptr) {
            touch(plain, size_t(out));
            std::free(plain);
        }
    } else {
        const std::string text(body.begin(), body.end());
        char* key = deriveEncrKey(text.c_str());
        std::free(key);
    }
    return 0;
}
