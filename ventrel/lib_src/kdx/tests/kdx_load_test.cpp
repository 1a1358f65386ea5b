// Loading a metalib, checking it, and looking metas up by name.
#include "kdx_test_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "peers/files.h"

using namespace kdxtest;

namespace {

// Offsets read from the file (the index offset at header byte 84, and the name and meta offsets in
// index entries) count from byte 276, where the data area starts; "no data area" below cuts the
// file to 200 bytes, short of it.
constexpr size_t kDataStart = 276;

uint32_t word(const Bytes& b, size_t off) {
    return get<uint32_t>(b, off);
}

// Word 3 of the header is not read: the generator uses it to make the
// XOR of all words zero, and so do these tests after a change.
void fix_checksum(Bytes& b) {
    // Word 3 is zeroed first so its old value drops out of the XOR; storing the result back then
    // makes all words XOR to zero, since x ^ x is 0. For example, if the other words XOR to 0x5,
    // word 3 becomes 0x5.
    put<uint32_t>(b, 12, 0);
    uint32_t x = 0;
    // Only whole words are folded in, so a trailing partial word is left out.
    for (size_t i = 0; i + 4 <= b.size(); i += 4)
        x ^= word(b, i);
    put<uint32_t>(b, 12, x);
}

// The bytes are taken by value so that fmemopen gets a writable buffer of its own and callers can
// pass const files. The result is the loader's code, or 1 if the stream cannot be made. When out
// is given, the caller owns the library and must free it.
int load(Bytes b, KDXMetaLib** out = nullptr) {
    KDXMetaLib* lib = nullptr;
    FILE* fp = fmemopen(b.data(), b.size(), "rb");
    if (!fp)
        return 1;
    int rc = kdx_load_metalib_file(&lib, fp);
    fclose(fp);
    // The library is handed out or freed even after a failed load; kdx_free_metalib accepts a
    // pointer to null, as OpenAndArgumentFailures shows.
    if (out)
        *out = lib;
    else
        kdx_free_metalib(&lib);
    return rc;
}

// The metas of the name index, in index order.
std::vector<std::string> index_names(const Bytes& b) {
    std::vector<std::string> names;
    // Index entries are 8 bytes: a name offset, then a meta offset. Both are relative to
    // kDataStart, like the index offset itself.
    int32_t count = get<int32_t>(b, 44);
    size_t index = kDataStart + get<int32_t>(b, 84);
    for (int32_t i = 0; i < count; i++)
        names.push_back(get_str(b, kDataStart + get<int32_t>(b, index + 8 * i)));
    return names;
}

// Scans the name index linearly and returns the named meta's absolute byte offset. On a miss it
// records a non-fatal failure and returns 0, so any offsets built on it land in the header.
size_t meta_offset(const Bytes& b, const std::string& name) {
    int32_t count = get<int32_t>(b, 44);
    size_t index = kDataStart + get<int32_t>(b, 84);
    for (int32_t i = 0; i < count; i++)
        if (get_str(b, kDataStart + get<int32_t>(b, index + 8 * i)) == name)
            return kDataStart + get<int32_t>(b, index + 8 * i + 4);
    ADD_FAILURE() << name;
    return 0;
}

}  // namespace

TEST(KdxLoad, TestMetalibLoads) {
    Bytes file = peers::ReadFile(KDX_TEST_METALIB);
    // The file must reach past the 276-byte header into the data area.
    ASSERT_GT(file.size(), kDataStart);
    EXPECT_EQ(0, load(file));
    Metalib lib;
    EXPECT_NE(nullptr, lib.lib);
}

TEST(KdxLoad, RefusesDamagedHeaderAndSize) {
    const Bytes good = peers::ReadFile(KDX_TEST_METALIB);
    struct Case {
        const char* what;
        Bytes file;
        int rc;
    };
    std::vector<Case> cases;
    // 11 bytes is shorter than the first three header words that are checked.
    cases.push_back({"11 bytes", Bytes(good.begin(), good.begin() + 11), KDX_ERR_FILE_SIZE});
    cases.push_back({"empty", Bytes(), KDX_ERR_FILE_SIZE});
    Bytes b = good;
    // The size field at byte 8 must equal the file length exactly. The checksum is refixed so that
    // only the size check can fail.
    put<int32_t>(b, 8, (int32_t)good.size() + 1);
    fix_checksum(b);
    cases.push_back({"size field one more", b, KDX_ERR_FILE_SIZE});
    b = good;
    put<int32_t>(b, 8, (int32_t)good.size() - 1);
    fix_checksum(b);
    cases.push_back({"size field one less", b, KDX_ERR_FILE_SIZE});
    b = good;
    // The checksum is not refixed here; the size mismatch is expected to be reported before it.
    b.pop_back();
    cases.push_back({"file one byte short", b, KDX_ERR_FILE_SIZE});
    b = good;
    // Bytes 0–1 (any value other than the file's) and the build version at bytes 2–3 both give
    // KDX_ERR_MAGIC.
    put<int16_t>(b, 0, 727);
    fix_checksum(b);
    cases.push_back({"magic", b, KDX_ERR_MAGIC});
    b = good;
    put<int16_t>(b, 2, 10);
    fix_checksum(b);
    cases.push_back({"build version", b, KDX_ERR_MAGIC});
    b = good;
    put<int32_t>(b, 4, 64);
    fix_checksum(b);
    cases.push_back({"word size 64", b, KDX_ERR_WORD_SIZE});
    // a file shorter than its header but with a matching size field
    b = Bytes(good.begin(), good.begin() + 200);
    // The size field matches the 200 bytes, so only the missing data area is left to refuse.
    put<int32_t>(b, 8, 200);
    fix_checksum(b);
    cases.push_back({"no data area", b, KDX_ERR_FILE_SIZE});

    for (const Case& c : cases)
        EXPECT_EQ(c.rc, load(c.file)) << c.what;
}

// Every bit of the first three words is caught by its own check; any
// other word is covered by the checksum, which runs before the offsets and
// counts inside are followed.
TEST(KdxLoad, EveryFlippedBitIsRefused) {
    const Bytes good = peers::ReadFile(KDX_TEST_METALIB);
    ASSERT_EQ(0u, good.size() % 4);
    // No checksum fix is done here, so the magic, word-size and size checks must run before the
    // checksum for these codes to appear.
    for (int bit = 0; bit < 32; bit++) {
        const int want[3] = {KDX_ERR_MAGIC, KDX_ERR_WORD_SIZE, KDX_ERR_FILE_SIZE};
        for (int w = 0; w < 3; w++) {
            Bytes b = good;
            put<uint32_t>(b, 4 * w, word(b, 4 * w) ^ (1u << bit));
            EXPECT_EQ(want[w], load(b)) << "word " << w << " bit " << bit;
        }
    }
    // Each word from the checksum word on gets one bit flipped, chosen by word index mod 32. For
    // example, byte 12 is word 3, so bit 3 is flipped; byte 140 is word 35, so bit 3 again. ASSERT
    // stops at the first miss instead of flooding the output.
    for (size_t off = 12; off < good.size(); off += 4) {
        Bytes b = good;
        put<uint32_t>(b, off, word(b, off) ^ (1u << (off / 4 % 32)));
        ASSERT_EQ(KDX_ERR_CHECKSUM, load(b)) << "word at " << off;
    }
}

// Files that pass the checksum but whose offsets or counts lead outside
// the data area, or do not describe where things are.
TEST(KdxLoad, RefusesOffsetsAndCountsLeavingTheFile) {
    const Bytes good = peers::ReadFile(KDX_TEST_METALIB);
    // Any offset at or past data_size points outside the data area.
    const int32_t data_size = (int32_t)(good.size() - kDataStart);
    const size_t index = kDataStart + get<int32_t>(good, 84);
    const size_t hello = meta_offset(good, "Hello");
    const size_t pkg = meta_offset(good, "VQDPkg");
    // A meta has a 184-byte head followed by 180-byte entries, so entry i sits at meta + 184 + 180
    // * i.
    const size_t entry0 = hello + 184;
    const size_t last_meta = meta_offset(good, "U16");

    struct Case {
        const char* what;
        size_t off;
        int32_t value;
    };
    // Field offsets used: meta +44 entry count, +116 version indicator width, +132 name offset;
    // entry +12 name, +28 net size, +36 array count, +44 host offset, +80 size field width, +88
    // refer width, +120 nested meta, +140 default length, +152 default offset, +164 position. For
    // the index count, data_size / 8 + 1 entries of 8 bytes cannot fit: 8000 data bytes hold 1000,
    // so 1001 is refused.
    const Case cases[] = {
        {"index count past the end", 44, data_size / 8 + 1},
        {"index count negative", 44, -1},
        {"index offset past the end", 84, data_size},
        {"name offset past the end", index, data_size},
        {"name offset negative", index, -5},
        {"meta offset past the end", index + 4, data_size - 100},
        {"meta offset not a meta", index + 4, 8},
        {"entry count past the end", hello + 44, 10000},
        {"entry count negative", hello + 44, -1},
        {"last meta one entry more", last_meta + 44, 17},
        {"meta name offset", pkg + 132, data_size + 4},
        {"entry name offset", entry0 + 12, data_size},
        {"nested meta offset", pkg + 184 + 9 * 180 + 120, data_size - 8},
        {"nested meta offset negative", pkg + 184 + 9 * 180 + 120, -184},
        {"default offset past the end", hello + 184 + 3 * 180 + 152, data_size - 2},
        {"default length past the end", hello + 184 + 3 * 180 + 140, data_size},
        {"entry position in its meta", entry0 + 164, 0},
        {"size field width 3", pkg + 184 + 9 * 180 + 80, 3},
        {"refer width 16", meta_offset(good, "Request") + 184 + 180 + 88, 16},
        {"version indicator width 5", pkg + 116, 5},
        {"scalar net size above host size", entry0 + 28, 8},
        {"negative array count", entry0 + 36, -1},
        {"negative host offset", entry0 + 44, -4},
    };
    // Each case changes one int32 in a fresh copy and refixes the checksum, so only the structural
    // checks can catch it.
    for (const Case& c : cases) {
        Bytes b = good;
        // Guards against offsets built from a failed meta_offset lookup.
        ASSERT_LE(c.off + 4, b.size()) << c.what;
        put<int32_t>(b, c.off, c.value);
        fix_checksum(b);
        EXPECT_EQ(KDX_ERR_FILE_SIZE, load(b)) << c.what;
    }
    // a name index entry naming no NUL-terminated text: the data area's
    // last bytes are not zero
    Bytes b = good;
    // Four non-zero bytes are appended, the size field is grown to match, and the first index name
    // is pointed at them (offset data_size, the old end), so no NUL follows the name before the
    // file ends.
    b.insert(b.end(), {'a', 'b', 'c', 'd'});
    put<int32_t>(b, 8, (int32_t)b.size());
    put<int32_t>(b, index, data_size);
    fix_checksum(b);
    EXPECT_EQ(KDX_ERR_FILE_SIZE, load(b));
}

TEST(KdxLoad, OpenAndArgumentFailures) {
    KDXMetaLib* lib = nullptr;
    // A failed open leaves the library pointer null.
    EXPECT_EQ(KDX_ERR_OPEN, kdx_load_metalib(&lib, "/nonexistent/x.kdx"));
    EXPECT_EQ(nullptr, lib);
    EXPECT_EQ(KDX_ERR_ARGS, kdx_load_metalib(nullptr, KDX_TEST_METALIB));
    EXPECT_EQ(KDX_ERR_ARGS, kdx_load_metalib(&lib, nullptr));
    EXPECT_EQ(KDX_ERR_ARGS, kdx_load_metalib_file(&lib, nullptr));
    // Freeing accepts both a null argument and a pointer to null, and leaves the latter null.
    kdx_free_metalib(nullptr);
    kdx_free_metalib(&lib);
    EXPECT_EQ(nullptr, lib);
}

TEST(KdxLoad, OnlyRegularFilesAreRead) {
    peers::TempDir dir("kdx-load");
    const std::string fifo = dir.File("fifo.kdx"), folder = dir.File("folder.kdx"),
                      link = dir.File("link.kdx"), copy = dir.File("copy.kdx");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    ASSERT_EQ(0, symlink(fifo.c_str(), link.c_str()));
    ASSERT_TRUE(peers::WriteFile(copy, peers::ReadFile(KDX_TEST_METALIB)));
    // Both ends held open here, so that a reader that opens the FIFO is not
    // held up and what it makes of the stream shows.
    const int both_ends = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_LE(0, both_ends);
    // The link points at the FIFO, so symlinks are followed and their target is checked; /dev/zero
    // is a character device. Each case gives KDX_ERR_OPEN with the same error text.
    for (const std::string& path : {fifo, link, folder, std::string("/dev/zero")}) {
        KDXMetaLib* lib = nullptr;
        EXPECT_EQ(KDX_ERR_OPEN, kdx_load_metalib(&lib, path.c_str())) << path;
        EXPECT_EQ(nullptr, lib) << path;
        EXPECT_NE(nullptr, strstr(kdx_get_error_text(), "is not a regular file"))
            << path << ": " << kdx_get_error_text();
    }
    close(both_ends);

    // a link to a regular file is a regular file; a success clears the text
    ASSERT_EQ(0, unlink(link.c_str()));
    ASSERT_EQ(0, symlink(copy.c_str(), link.c_str()));
    KDXMetaLib* lib = nullptr;
    EXPECT_EQ(0, kdx_load_metalib(&lib, link.c_str()));
    EXPECT_NE(nullptr, lib);
    // A successful load leaves the error text empty.
    EXPECT_STREQ("", kdx_get_error_text());
    kdx_free_metalib(&lib);
}

TEST(KdxLookup, FindsEveryIndexedMetaAndNothingBetween) {
    const Bytes file = peers::ReadFile(KDX_TEST_METALIB);
    Metalib lib;
    // The index must be sorted; every name in it must then be found, with the last error left at
    // 0.
    std::vector<std::string> names = index_names(file);
    ASSERT_GT(names.size(), 40u);
    ASSERT_TRUE(std::is_sorted(names.begin(), names.end()));
    for (const std::string& n : names) {
        const KDXMeta* m = kdx_get_meta_by_name(lib.lib, n.c_str());
        ASSERT_NE(nullptr, m) << n;
        EXPECT_EQ(n, kdx_get_meta_name(m));
        EXPECT_EQ(0, kdx_get_last_error());
    }
    // before the first, after the last, and between neighbours
    std::vector<std::string> absent = {"", "A", "zzz", names.front() + "!", names.back() + "a"};
    for (size_t i = 0; i + 1 < names.size(); i++)
        absent.push_back(names[i] + '\x01');
    for (const std::string& n : absent)
        EXPECT_EQ(nullptr, kdx_get_meta_by_name(lib.lib, n.c_str())) << n;
    EXPECT_EQ(nullptr, kdx_get_meta_by_name(lib.lib, nullptr));
    EXPECT_EQ(nullptr, kdx_get_meta_by_name(nullptr, "VQDPkg"));
}

TEST(KdxLookup, WrongHeaderGivesNullAndLastError) {
    const Bytes good = peers::ReadFile(KDX_TEST_METALIB);
    // The second value keeps the magic bytes and puts 12 into the build version at bytes 2–3. The
    // third sets the word size to 64.
    const std::pair<size_t, uint32_t> damage[] = {
        {0, 727}, {0, good[0] | good[1] << 8 | 12u << 16}, {4, 64}};
    for (auto [off, value] : damage) {
        KDXMetaLib* lib = nullptr;
        ASSERT_EQ(0, load(good, &lib));
        EXPECT_NE(nullptr, kdx_get_meta_by_name(lib, "VQDPkg"));
        EXPECT_EQ(0, kdx_get_last_error());
        // the library uses the loaded bytes in place
        memcpy(reinterpret_cast<uint8_t*>(lib) + off, &value, 4);
        EXPECT_EQ(nullptr, kdx_get_meta_by_name(lib, "VQDPkg"));
        EXPECT_EQ(KDX_ERR_MAGIC, kdx_get_last_error()) << off;
        kdx_free_metalib(&lib);
    }
}

TEST(KdxLookup, NamesAndHostSizes) {
    Metalib lib;
    const KDXMeta* hello = lib["Hello"];
    EXPECT_STREQ("Hello", kdx_get_meta_name(hello));
    EXPECT_EQ(KDXT_Hello_SIZE, kdx_get_meta_host_size(hello));
    EXPECT_EQ(KDXT_VQDPkg_SIZE, kdx_get_meta_host_size(lib["VQDPkg"]));
    const char* names[] = {"clientVersion", "name", "title", "flags", "motto"};
    for (int i = 0; i < 5; i++) {
        // Hello's first five entries, at 184 + 180 * i past the meta.
        auto* e = reinterpret_cast<const KDXEntry*>(reinterpret_cast<const uint8_t*>(hello) + 184 +
                                                    180 * i);
        EXPECT_STREQ(names[i], kdx_get_entry_name(e));
    }
    // Null arguments give an empty name and a host size of 0 instead of failing.
    EXPECT_STREQ("", kdx_get_meta_name(nullptr));
    EXPECT_STREQ("", kdx_get_entry_name(nullptr));
    EXPECT_EQ(0, kdx_get_meta_host_size(nullptr));
}
