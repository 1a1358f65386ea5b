// Effect descriptions come from files on disk, plain or enciphered: any
// bytes must parse or be refused cleanly, and no parse may read past them.
// The first byte picks the form: even, the bytes as the file; odd, the
// bytes enciphered as a ".wmc" file with the key setting, so that the text
// inside a container is explored as well.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "JsonResource.h"
#include "ResourceCrypto.h"
#include "WmcTestEncoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20))
        return 0;
    const bool encipher = (data[0] & 1) != 0;
    std::vector<uint8_t> body(data + 1, data + size);
    if (encipher)
        body = glimr_test::wmcEncode(body, wmcKey(), data[0]);
    // A heap copy of exactly the file's bytes, so that reads past them are
    // caught.
    std::vector<uint8_t> file(body);
    rapidjson::Document document;
    glimr::parseJsonResource(file.empty() ? nullptr : file.data(), file.size(), document);
    return 0;
}
