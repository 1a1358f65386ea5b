// glimr_wmc_encode IN OUT: writes IN as a ".wmc" file made with the ".wmc"
// key setting's default. The filler and salt come from a seed taken from
// the input, so the same input always gives the same file (generators can
// commit their output and rerun without churn).
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "ResourceCrypto.h"
#include "WmcTestEncoder.h"

namespace {

// Bounds what a generator may hand over; resource documents are far smaller.
constexpr size_t kMaxInputSize = 64u * 1024 * 1024;

uint32_t seedOf(const std::vector<uint8_t>& bytes) {
    uint32_t hash = 2166136261u;  // FNV-1a
    for (uint8_t b : bytes)
        hash = (hash ^ b) * 16777619u;
    return hash;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: glimr_wmc_encode IN OUT\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "glimr_wmc_encode: cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<uint8_t> body;
    char chunk[65536];
    while (in.read(chunk, sizeof(chunk)) || in.gcount() > 0) {
        body.insert(body.end(), chunk, chunk + in.gcount());
        if (body.size() > kMaxInputSize) {
            std::fprintf(stderr, "glimr_wmc_encode: %s is larger than %zu bytes\n", argv[1],
                         kMaxInputSize);
            return 1;
        }
    }
    const std::vector<uint8_t> out = glimr_test::wmcEncode(body, wmcKey(), seedOf(body));
    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
    if (!file.flush()) {
        std::fprintf(stderr, "glimr_wmc_encode: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
