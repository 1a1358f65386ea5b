// Shared helpers of the KDX tests: the generated test metalib and host
// records filled by offset (offsets come from the generated layout header).
#pragma once

#include "kdx.h"
#include "kdx_test_layout.h"

#include <gtest/gtest.h>
#include <peers/files.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kdxtest {

using Bytes = peers::Bytes;

// Loads the test metalib for the object's lifetime and frees it in the destructor. A load failure
// is only an EXPECT, so the test goes on and reports each lookup that fails.
struct Metalib {
    KDXMetaLib* lib = nullptr;
    Metalib() {
        int rc = kdx_load_metalib(&lib, KDX_TEST_METALIB);
        EXPECT_EQ(0, rc) << std::hex << rc;
    }
    ~Metalib() { kdx_free_metalib(&lib); }
    // A missing name fails the test with the name in the message but still returns null, so the
    // caller gets a null meta.
    const KDXMeta* operator[](const char* name) const {
        const KDXMeta* m = kdx_get_meta_by_name(lib, name);
        EXPECT_NE(nullptr, m) << name;
        return m;
    }
};

// ASSERT_LE returns from put on overflow and leaves the buffer as it was; put<int32_t>(b, 8, v)
// needs b.size() >= 12. memcpy avoids misaligned stores.
template <class T>
void put(Bytes& b, size_t off, T v) {
    ASSERT_LE(off + sizeof(T), b.size());
    memcpy(b.data() + off, &v, sizeof(T));
}

// EXPECT rather than ASSERT because ASSERT needs a void function; an out-of-range offset yields a
// value-initialized T.
template <class T>
T get(const Bytes& b, size_t off) {
    T v{};
    EXPECT_LE(off + sizeof(T), b.size());
    if (off + sizeof(T) <= b.size())
        memcpy(&v, b.data() + off, sizeof(T));
    return v;
}

// Copies the terminator too, so s needs s.size() + 1 bytes from off.
inline void put_str(Bytes& b, size_t off, const std::string& s) {
    ASSERT_LE(off + s.size() + 1, b.size());
    memcpy(b.data() + off, s.c_str(), s.size() + 1);
}

// Stops at the first NUL or at the buffer's end, so an unterminated text runs to the end of b.
inline std::string get_str(const Bytes& b, size_t off) {
    return std::string(reinterpret_cast<const char*>(b.data() + off),
                       strnlen(reinterpret_cast<const char*>(b.data() + off), b.size() - off));
}

struct Result {
    int rc;
    Bytes net;   // the bytes written (pack) or the bytes consumed (unpack)
    Bytes host;  // the host record after the call
    uint32_t net_len, host_len;
};

// The net buffer is cut to the length the packer reports, capped at its size. The host is taken by
// value, so the caller's record is untouched.
inline Result pack(const KDXMeta* meta, Bytes host, int version, size_t net_size = 65536) {
    Bytes net(net_size);
    KDXData n{reinterpret_cast<char*>(net.data()), (uint32_t)net.size()};
    KDXData h{reinterpret_cast<char*>(host.data()), (uint32_t)host.size()};
    int rc = kdx_net_pack(meta, &n, &h, version);
    net.resize(std::min<size_t>(n.iBuff, net.size()));
    return {rc, net, host, n.iBuff, h.iBuff};
}

// A prefilled host record may be passed in; it is resized to host_size before the call.
inline Result unpack(const KDXMeta* meta, Bytes net, int version, size_t host_size, int keep = 0,
                     Bytes host = {}) {
    host.resize(host_size);
    KDXData n{reinterpret_cast<char*>(net.data()), (uint32_t)net.size()};
    KDXData h{reinterpret_cast<char*>(host.data()), (uint32_t)host.size()};
    int rc = kdx_net_unpack(meta, &h, &n, version, keep);
    return {rc, net, host, n.iBuff, h.iBuff};
}

// Big-endian bytes of v in width bytes.
inline Bytes be(uint64_t v, int width) {
    // Fills from the last byte back: be(0x1234, 3) puts 0x34 at [2], 0x12 at [1] and 0 at [0].
    Bytes b(width);
    for (int i = width - 1; i >= 0; i--, v >>= 8)
        b[i] = (uint8_t)v;
    return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// text("ab") is three bytes with the NUL, and two without it.
inline Bytes text(const std::string& s, bool nul = true) {
    Bytes b(s.begin(), s.end());
    if (nul)
        b.push_back(0);
    return b;
}

}  // namespace kdxtest
