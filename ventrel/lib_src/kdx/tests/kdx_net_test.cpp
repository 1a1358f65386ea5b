// Pack and unpack against the test metas: exact wire bytes written by
// hand from the wire rules, the version cut-off, unions, refer counts,
// nesting, size fields and every failure with its text.
#include "kdx_test_util.hpp"

#include <regex>

using namespace kdxtest;

namespace {

constexpr int kCur = 126;
constexpr size_t kPkg = KDXT_VQDPkg_SIZE;
constexpr size_t kBody = KDXT_VQDPkg_body;

Bytes u8(uint8_t v) {
    return {v};
}
Bytes be16(uint64_t v) {
    return be(v, 2);
}
Bytes be32(uint64_t v) {
    return be(v, 4);
}
Bytes be64(uint64_t v) {
    return be(v, 8);
}

// A package head in the host record.
Bytes pkg_head(int32_t cmd, size_t size = kPkg) {
    Bytes h(size);
    put<int32_t>(h, KDXT_VQDPkg_reserved, 0x11223344);
    put<int32_t>(h, KDXT_VQDPkg_cmdId, cmd);
    put<int32_t>(h, KDXT_VQDPkg_srcId, 1);
    put<int32_t>(h, KDXT_VQDPkg_dstId, 2);
    put<int32_t>(h, KDXT_VQDPkg_seq, 3);
    put<int32_t>(h, KDXT_VQDPkg_ackSeq, 4);
    put<uint32_t>(h, KDXT_VQDPkg_timestamp, 0xAABBCCDD);
    put<uint32_t>(h, KDXT_VQDPkg_bodyLen, 1234);  // replaced at pack
    return h;
}

// The wire of a package head; the version field carries the cut-off.
Bytes wire_head(int version, int32_t cmd, const Bytes& body) {
    return cat({be32(version), be32(0x11223344), be32(cmd), be32(1), be32(2), be32(3), be32(4),
                be32(0xAABBCCDD), be32(body.size()), body});
}

Bytes hello_host(const std::string& name = "bob") {
    Bytes h = pkg_head(101);
    size_t b = kBody;
    put<uint32_t>(h, b + KDXT_Hello_clientVersion, 0x01020304);
    put_str(h, b + KDXT_Hello_name, name);
    put<uint16_t>(h, b + KDXT_Hello_title, 'H');
    put<uint16_t>(h, b + KDXT_Hello_title + 2, 'i');
    put<int32_t>(h, b + KDXT_Hello_flags, 9);
    put_str(h, b + KDXT_Hello_motto, "");
    put<int32_t>(h, KDXT_VQDPkg_priority, 3);
    put_str(h, KDXT_VQDPkg_note, "hey");
    return h;
}

// Hello as the wire rules give it, at a cut-off.
Bytes hello_wire(int version, const Bytes& name = cat({u8(4), text("bob")})) {
    Bytes body = cat({be32(0x01020304), name, be16(6), Bytes{'H', 0, 'i', 0, 0, 0}});
    if (version >= 120)
        body = cat({body, be32(9)});
    if (version >= 126)
        body = cat({body, u8(1), u8(0)});
    Bytes w = wire_head(version, 101, body);
    if (version >= 120)
        w = cat({w, be32(3)});
    if (version >= 110)
        w = cat({w, be32(4), text("hey")});
    return w;
}

// The error text ends with the place of the failure.
void expect_text(const std::string& start, const char* entry = nullptr,
                 const char* meta = nullptr) {
    std::string t = kdx_get_error_text();
    EXPECT_EQ(0u, t.rfind(start, 0)) << t;
    std::string place = entry ? std::string("; entry<") + entry + "> of meta<" + meta +
                                    "> lib_src\\\\kdx\\\\kdx_net:[0-9]+$"
                              : std::string("; lib_src\\\\kdx\\\\kdx_net:[0-9]+$");
    EXPECT_TRUE(std::regex_search(t, std::regex(place))) << t;
}

}  // namespace

TEST(KdxPack, HelloWireBytesAndRoundTrip) {
    Metalib lib;
    const KDXMeta* pkg = lib["VQDPkg"];
    Result p = pack(pkg, hello_host(), kCur);
    ASSERT_EQ(0, p.rc) << kdx_get_error_text();
    EXPECT_EQ(hello_wire(kCur), p.net);
    EXPECT_EQ(p.net.size(), p.net_len);
    EXPECT_EQ(kPkg, p.host_len);
    EXPECT_STREQ("", kdx_get_error_text());
    // the version indicator was written into the host record
    EXPECT_EQ(kCur, get<int32_t>(p.host, KDXT_VQDPkg_version));

    Result u = unpack(pkg, p.net, kCur, kPkg);
    ASSERT_EQ(0, u.rc) << kdx_get_error_text();
    EXPECT_EQ(p.net.size(), u.net_len);
    EXPECT_EQ(kPkg, u.host_len);
    Bytes want = hello_host();
    put<int32_t>(want, KDXT_VQDPkg_version, kCur);
    put<uint32_t>(want, KDXT_VQDPkg_bodyLen, 23);
    EXPECT_EQ(want, u.host);
}

TEST(KdxPack, VersionCutOff) {
    Metalib lib;
    const KDXMeta* pkg = lib["VQDPkg"];
    // 0 and versions above the current one pack at the current one
    const std::pair<int, int> cases[] = {{0, kCur},  {kCur, kCur}, {500, kCur}, {125, 125},
                                         {120, 120}, {119, 119},   {110, 110},  {100, 100}};
    for (auto [asked, used] : cases) {
        Result p = pack(pkg, hello_host(), asked);
        ASSERT_EQ(0, p.rc) << asked << kdx_get_error_text();
        EXPECT_EQ(hello_wire(used), p.net) << asked;
        EXPECT_EQ(used, get<int32_t>(p.host, KDXT_VQDPkg_version));
    }
    for (int v : {99, 1, -5}) {
        Result p = pack(pkg, hello_host(), v);
        EXPECT_EQ(KDX_ERR_VERSION, p.rc) << v;
        EXPECT_EQ(0u, p.net_len);
        EXPECT_EQ(0u, p.host_len);
        expect_text("; invalid parameter: expect a_iVersion<" + std::to_string(v) +
                    "> NOT less than base_version<100> of meta<VQDPkg>");
        Result u = unpack(pkg, hello_wire(100), v, kPkg);
        EXPECT_EQ(KDX_ERR_VERSION, u.rc);
        EXPECT_EQ(0u, u.net_len);
        expect_text("; invalid parameter: expect a_iVersion<" + std::to_string(v) +
                    "> in [base_ver<100>, cur_ver<126>] of meta<VQDPkg>");
    }
}

// Entries newer than the cut-off are absent from the wire; unpack gives
// them their defaults (or zeros), or leaves them when asked to keep.
TEST(KdxUnpack, NewerEntriesGetDefaults) {
    Metalib lib;
    const KDXMeta* pkg = lib["VQDPkg"];
    const size_t b = kBody;
    for (int v : {100, 110, 120}) {
        Result u = unpack(pkg, hello_wire(v), v, kPkg);
        ASSERT_EQ(0, u.rc) << v << kdx_get_error_text();
        EXPECT_EQ(hello_wire(v).size(), u.net_len);
        EXPECT_EQ(v >= 120 ? 9 : 7, get<int32_t>(u.host, b + KDXT_Hello_flags));
        EXPECT_EQ("carpe diem", get_str(u.host, b + KDXT_Hello_motto));
        EXPECT_EQ(v >= 120 ? 3 : 5, get<int32_t>(u.host, KDXT_VQDPkg_priority));
        EXPECT_EQ(v >= 110 ? "hey" : "none", get_str(u.host, KDXT_VQDPkg_note));
        EXPECT_EQ("bob", get_str(u.host, b + KDXT_Hello_name));
    }
    // without a default: zeros over the whole field (Item.extra has one,
    // Detail.ratio has none)
    Bytes sentinel(kPkg, 0x5A);
    Result k = unpack(pkg, hello_wire(110), 110, kPkg, 1, sentinel);
    ASSERT_EQ(0, k.rc) << kdx_get_error_text();
    EXPECT_EQ(0x5A5A5A5A, get<int32_t>(k.host, b + KDXT_Hello_flags));
    EXPECT_EQ(0x5A5A5A5A, get<int32_t>(k.host, KDXT_VQDPkg_priority));
    EXPECT_EQ("bob", get_str(k.host, b + KDXT_Hello_name));
}

// The version indicator on the wire, not the version asked for, is the
// cut-off of an unpack.
TEST(KdxUnpack, VersionIndicatorFromTheWire) {
    Metalib lib;
    const KDXMeta* pkg = lib["VQDPkg"];
    Result want = unpack(pkg, hello_wire(110), 110, kPkg);
    ASSERT_EQ(0, want.rc);
    for (int asked : {0, 110, 120, kCur}) {
        Result u = unpack(pkg, hello_wire(110), asked, kPkg);
        ASSERT_EQ(0, u.rc) << asked << kdx_get_error_text();
        EXPECT_EQ(want.host, u.host);
    }
    // an indicator of 0 leaves the version asked for
    Bytes w = hello_wire(120);
    memset(w.data(), 0, 4);
    Result z = unpack(pkg, w, 120, kPkg);
    EXPECT_EQ(0, z.rc) << kdx_get_error_text();
    EXPECT_EQ(9, get<int32_t>(z.host, kBody + KDXT_Hello_flags));

    for (int32_t bad : {127, 99, -1, 1000000}) {
        Bytes w2 = hello_wire(kCur);
        Bytes v = be32((uint32_t)bad);
        std::copy(v.begin(), v.end(), w2.begin());
        Result u = unpack(pkg, w2, kCur, kPkg);
        EXPECT_EQ(KDX_ERR_INDICATOR, u.rc) << bad;
        expect_text(
            "; invalid versionindicator value: expect indicator<" + std::to_string(bad) +
            "> in [base_ver<100>, cur_ver<126>] and indicator<" + std::to_string(bad) +
            "> NOT less than min_ver<100> of meta<VQDPkg>'s versionindicator, a_iVersion<126>");
    }
}

// A nested meta with its own indicator gets the cut-off written into its
// host record; one whose minimum lies above the cut-off is refused.
TEST(KdxPack, NestedVersionIndicator) {
    Metalib lib;
    const KDXMeta* wrap = lib["Wrap"];
    Bytes h(KDXT_Wrap_SIZE);
    put<int32_t>(h, KDXT_Wrap_x, -2);
    put<int32_t>(h, KDXT_Wrap_inner + KDXT_Inner_a, 77);
    Result p = pack(wrap, h, 110);
    ASSERT_EQ(0, p.rc) << kdx_get_error_text();
    EXPECT_EQ(cat({be32(0xFFFFFFFE), u8(110), be32(77)}), p.net);
    EXPECT_EQ(110, get<int8_t>(p.host, KDXT_Wrap_inner + KDXT_Inner_iv));
    Result u = unpack(wrap, p.net, 110, KDXT_Wrap_SIZE);
    ASSERT_EQ(0, u.rc);
    EXPECT_EQ(p.host, u.host);

    for (int v : {100, 109}) {
        EXPECT_EQ(KDX_ERR_VERSION, pack(wrap, h, v).rc);
        expect_text("; invalid cut-off version: expect a_iVersion<" + std::to_string(v) +
                        "> NOT less than min_ver<110> of meta<Inner>'s versionindicator",
                    "inner", "Wrap");
        EXPECT_EQ(KDX_ERR_VERSION, unpack(wrap, p.net, v, 64).rc);
    }
    // no room in the host record for the indicator
    Result s = pack(lib["VQDPkg"], Bytes(3), kCur);
    EXPECT_EQ(KDX_ERR_HOST_SHORT, s.rc);
    expect_text("; host-buffer NOT enough: meta<VQDPkg>, a_pszHostBase<");
}

TEST(KdxPack, NestedRecordsAndSizeFields) {
    Metalib lib;
    const KDXMeta* pkg = lib["VQDPkg"];
    // Event: detail's size lies in Event.detailLen, Stats has its own
    // one-byte prefix, Detail its own version indicator
    Bytes h = pkg_head(104);
    size_t ev = kBody, d = ev + KDXT_Event_detail, st = ev + KDXT_Event_stats;
    put<uint16_t>(h, ev + KDXT_Event_detailLen, 999);
    put<int8_t>(h, ev + KDXT_Event_level, -3);
    put<uint32_t>(h, d + KDXT_Detail_code, 0xCAFE);
    put_str(h, d + KDXT_Detail_text, "xy");
    put<double>(h, d + KDXT_Detail_ratio, 1.5);
    put<int32_t>(h, st + KDXT_Stats_n, 2);
    put<int32_t>(h, st + KDXT_Stats_values, 10);
    put<int32_t>(h, st + KDXT_Stats_values + 4, -10);
    put_str(h, KDXT_VQDPkg_note, "");

    Bytes detail =
        cat({be16(kCur), be32(0xCAFE), be16(3), text("xy"), be64(0x3FF8000000000000ull)});
    Bytes stats = cat({be32(2), be32(10), be32((uint32_t)-10)});
    Bytes event = cat({be16(detail.size()), u8(0xFD), detail, u8(stats.size()), stats});
    Bytes want = cat({wire_head(kCur, 104, event), be32(0), be32(1), Bytes{0}});
    Result p = pack(pkg, h, kCur);
    ASSERT_EQ(0, p.rc) << kdx_get_error_text();
    EXPECT_EQ(want, p.net);
    EXPECT_EQ(kCur, get<int16_t>(p.host, d + KDXT_Detail_ver));

    Result u = unpack(pkg, p.net, kCur, kPkg);
    ASSERT_EQ(0, u.rc) << kdx_get_error_text();
    Bytes back = p.host;
    put<uint16_t>(back, ev + KDXT_Event_detailLen, detail.size());
    put<uint32_t>(back, KDXT_VQDPkg_bodyLen, event.size());
    EXPECT_EQ(back, u.host);

    // Reply: Point's own size field is its first field; z is newer
    Bytes r = pkg_head(103);
    size_t rp = kBody;
    put<int32_t>(r, rp + KDXT_Reply_result, 5);
    put_str(r, rp + KDXT_Reply_message, "ok");
    put<int8_t>(r, rp + KDXT_Reply_pointCount, 2);
    for (int i = 0; i < 2; i++) {
        size_t pt = rp + KDXT_Reply_points + i * KDXT_Point_SIZE;
        put<int16_t>(r, pt + KDXT_Point_x, 1 + i);
        put<int16_t>(r, pt + KDXT_Point_y, 2 + i);
        put<int16_t>(r, pt + KDXT_Point_z, 3 + i);
    }
    for (int v : {110, kCur}) {
        Bytes pts;
        for (int i = 0; i < 2; i++) {
            Bytes pt = cat({be16(1 + i), be16(2 + i)});
            if (v >= 120)
                pt = cat({pt, be16(3 + i)});
            pts = cat({pts, u8(pt.size() + 1), pt});
        }
        Bytes reply = cat({be32(5), u8(3), text("ok"), u8(2), pts});
        Bytes w = wire_head(v, 103, reply);
        if (v >= 120)
            w = cat({w, be32(0)});
        w = cat({w, be32(1), Bytes{0}});
        Result q = pack(pkg, r, v);
        ASSERT_EQ(0, q.rc) << kdx_get_error_text();
        EXPECT_EQ(w, q.net) << v;
        Result back2 = unpack(pkg, q.net, v, kPkg);
        ASSERT_EQ(0, back2.rc) << kdx_get_error_text();
        EXPECT_EQ(2 + 1, get<int16_t>(back2.host,
                                      rp + KDXT_Reply_points + KDXT_Point_SIZE + KDXT_Point_y));
        EXPECT_EQ(v >= 120 ? 4 : 0, get<int16_t>(back2.host, rp + KDXT_Reply_points +
                                                                 KDXT_Point_SIZE + KDXT_Point_z));
    }
}

// A union member newer than the cut-off, or a selector outside every
// range, packs nothing; the union's size field before it reads 0.
TEST(KdxPack, UnionWithoutMemberPacksNothing) {
    Metalib lib;
    const KDXMeta* pkg = lib["VQDPkg"];
    struct Case {
        int32_t cmd;
        int version;
    } cases[] = {{104, 110},  {104, 119}, {105, 120},  {200, 110},
                 {999, kCur}, {-1, kCur}, {100, kCur}, {300, kCur}};
    for (const Case& c : cases) {
        Bytes h = pkg_head(c.cmd);
        put<int32_t>(h, KDXT_VQDPkg_priority, 3);
        put_str(h, KDXT_VQDPkg_note, "hey");
        Result p = pack(pkg, h, c.version);
        ASSERT_EQ(0, p.rc) << c.cmd << kdx_get_error_text();
        Bytes w = wire_head(c.version, c.cmd, {});
        if (c.version >= 120)
            w = cat({w, be32(3)});
        w = cat({w, be32(4), text("hey")});
        EXPECT_EQ(w, p.net) << c.cmd << " at " << c.version;

        // unpack leaves the union alone, or gives a newer member its
        // defaults
        Result u = unpack(pkg, p.net, c.version, kPkg);
        ASSERT_EQ(0, u.rc) << kdx_get_error_text();
        EXPECT_EQ(0u, get<uint32_t>(u.host, KDXT_VQDPkg_bodyLen));
    }
    // a selected member newer than the cut-off gets zeros (Event has no
    // default value)
    Result u = unpack(pkg, cat({wire_head(110, 104, {}), be32(4), text("hey")}), 110, kPkg, 0,
                      Bytes(kPkg, 0x77));
    ASSERT_EQ(0, u.rc) << kdx_get_error_text();
    EXPECT_EQ(0, get<int8_t>(u.host, kBody + KDXT_Event_level));
    EXPECT_EQ(0, get<int32_t>(u.host, kBody + KDXT_Event_stats));
}

// Members are found at the position the selector gives, else by a linear
// scan (up to 15 members) or a search of the sorted ranges (16 and more);
// the member is told by its length on the wire.
TEST(KdxPack, UnionMemberLookup) {
    Metalib lib;
    struct Case {
        int32_t sel;
        int m15, m16;  // member index, -1 none
    } cases[] = {
        {0, 0, 0},
        {5, 0, 0},
        {16, 0, 0},
        {17, 0, 0},
        {100, 0, 1},
        {305, 0, 3},
        {700, 0, 7},
        {1000, 0, 10},
        {1005, 10, 10},
        {1409, 14, 14},
        {1505, -1, 15},
        {1510, -1, -1},
        {5000, -1, -1},
        {-5, -1, -1},
        {-2147483647 - 1, -1, -1},
        {2147483647, -1, -1},
    };
    for (const char* name : {"Sel15", "Sel16"}) {
        const KDXMeta* m = lib[name];
        size_t size = kdx_get_meta_host_size(m);
        bool is16 = name[4] == '6';
        for (const Case& c : cases) {
            int member = is16 ? c.m16 : c.m15;
            Bytes h(size);
            put<int32_t>(h, 0, c.sel);
            for (size_t i = 4; i < size; i++)
                h[i] = (uint8_t)(i - 3);
            Result p = pack(m, h, 0);
            ASSERT_EQ(0, p.rc) << kdx_get_error_text();
            ASSERT_EQ(4u + member + 1, p.net.size()) << name << " selector " << c.sel;
            Result u = unpack(m, p.net, 0, size);
            ASSERT_EQ(0, u.rc) << kdx_get_error_text();
            Bytes want(size);
            put<int32_t>(want, 0, c.sel);
            for (int i = 0; i <= member; i++)
                want[4 + i] = (uint8_t)(i + 1);
            EXPECT_EQ(want, u.host) << name << " " << c.sel;
        }
    }
}

TEST(KdxPack, ReferCounts) {
    Metalib lib;
    const KDXMeta* m = lib["Widths"];
    auto host = [](uint8_t n1, uint16_t n2, int32_t n4, int64_t n8) {
        Bytes h(KDXT_Widths_SIZE);
        put(h, KDXT_Widths_n1, n1);
        put(h, KDXT_Widths_n2, n2);
        put(h, KDXT_Widths_n4, n4);
        put(h, KDXT_Widths_n8, n8);
        for (int i = 0; i < 5; i++) {
            put<int16_t>(h, KDXT_Widths_a + 2 * i, -1 - i);
            put<uint32_t>(h, KDXT_Widths_b + 4 * i, 0x01020304 * i);
        }
        put<int8_t>(h, KDXT_Widths_c, -7);
        put<uint64_t>(h, KDXT_Widths_d, 0x0102030405060708ull);
        put<float>(h, KDXT_Widths_f, 1.0f);
        return h;
    };
    Result p = pack(m, host(2, 1, 1, 1), 0);
    ASSERT_EQ(0, p.rc) << kdx_get_error_text();
    EXPECT_EQ(cat({u8(2), be16(1), be32(1), be64(1), be16(0xFFFF), be16(0xFFFE), be32(0), u8(0xF9),
                   be64(0x0102030405060708ull), be32(0x3F800000), be32(0)}),
              p.net);

    struct Case {
        uint8_t n1;
        uint16_t n2;
        int32_t n4;
        int64_t n8;
        int rc;
        int32_t shown, limit;
        const char* entry;
    } cases[] = {
        {5, 5, 3, 2, 0, 0, 0, ""},
        {0, 0, 0, 0, 0, 0, 0, ""},
        {6, 0, 0, 0, KDX_ERR_REFER, 6, 5, "a"},
        {0, 6, 0, 0, KDX_ERR_REFER, 6, 5, "b"},
        {0, 0, 4, 0, KDX_ERR_REFER, 4, 3, "c"},
        {0, 0, -1, 0, KDX_ERR_REFER, -1, 3, "c"},
        {0, 0, 0, 3, KDX_ERR_REFER, 3, 2, "d"},
        // an 8-byte refer field counts by its low 32 bits
        {0, 0, 0, 0x100000002ll, 0, 0, 0, ""},
        {0, 0, 0, 0xFFFFFFFFll, KDX_ERR_REFER, -1, 2, "d"},
    };
    for (const Case& c : cases) {
        Bytes h = host(c.n1, c.n2, c.n4, c.n8);
        Result r = pack(m, h, 0);
        EXPECT_EQ(c.rc, r.rc) << c.entry;
        if (c.rc) {
            char t[200];
            snprintf(t, sizeof(t),
                     "; invalid refer value: expect refer_value<%d> in [0, array_count<%d>] about "
                     "entry<%s> of meta<Widths>",
                     c.shown, c.limit, c.entry);
            expect_text(t, c.entry, "Widths");
            continue;
        }
        // what unpack gives back packs to the same bytes
        Result u = unpack(m, r.net, 0, KDXT_Widths_SIZE);
        ASSERT_EQ(0, u.rc) << kdx_get_error_text();
        EXPECT_EQ(r.net.size(), u.net_len);
        EXPECT_EQ(r.net, pack(m, u.host, 0).net);
        EXPECT_EQ(c.n1 ? get<int16_t>(h, KDXT_Widths_a + 2 * (c.n1 - 1)) : 0,
                  get<int16_t>(u.host, KDXT_Widths_a + 2 * (c.n1 ? c.n1 - 1 : 0)));
    }
    // a refer value out of range read back from the wire
    Bytes w = p.net;
    w[0] = 9;
    EXPECT_EQ(KDX_ERR_REFER, unpack(m, w, 0, KDXT_Widths_SIZE).rc);
}

TEST(KdxPack, NestingDepth) {
    Metalib lib;
    Bytes h(KDXT_Deep01_SIZE);
    for (size_t i = 0; i < h.size(); i += 4)
        put<int32_t>(h, i, (int32_t)i);
    // 32 metas open at once are fine, 33 are not
    Result ok = pack(lib["Deep02"], h, 0);
    ASSERT_EQ(0, ok.rc) << kdx_get_error_text();
    EXPECT_EQ(32u * 4, ok.net.size());
    Result u = unpack(lib["Deep02"], ok.net, 0, KDXT_Deep02_SIZE);
    ASSERT_EQ(0, u.rc);
    EXPECT_EQ(Bytes(h.begin(), h.begin() + KDXT_Deep02_SIZE), u.host);

    Result deep = pack(lib["Deep01"], h, 0);
    EXPECT_EQ(KDX_ERR_TOO_COMPLEX, deep.rc);
    expect_text("; meta<Deep01> is too complex, contains more than 32 layers of children", "next",
                "Deep32");
    EXPECT_EQ(KDX_ERR_TOO_COMPLEX, unpack(lib["Deep01"], Bytes(200), 0, h.size()).rc);
}

TEST(KdxPack, StringRules) {
    Metalib lib;
    const KDXMeta* pkg = lib["VQDPkg"];
    // an empty string is a length of 1 and a NUL
    Result e = pack(pkg, hello_host(""), kCur);
    ASSERT_EQ(0, e.rc);
    EXPECT_EQ(hello_wire(kCur, cat({u8(1), u8(0)})), e.net);
    // 31 characters fill the 32-byte field with their NUL
    std::string full(31, 'n');
    Result f = pack(pkg, hello_host(full), kCur);
    ASSERT_EQ(0, f.rc);
    EXPECT_EQ(hello_wire(kCur, cat({u8(32), text(full)})), f.net);

    // 32 characters leave no room for the NUL
    Bytes h = hello_host();
    memset(h.data() + kBody + KDXT_Hello_name, 'n', 32);
    Result r = pack(pkg, h, kCur);
    EXPECT_EQ(KDX_ERR_STRING, r.rc);
    expect_text("; string length error: real_len<32> available_len<32>", "name", "Hello");
    // a wide string without a zero unit in its 32 bytes
    h = hello_host();
    for (int i = 0; i < 16; i++)
        put<uint16_t>(h, kBody + KDXT_Hello_title + 2 * i, 0x4100 + i);
    EXPECT_EQ(KDX_ERR_STRING, pack(pkg, h, kCur).rc);
    expect_text("; wstring length error: real_len<32> available_len<32>", "title", "Hello");
    // wide units travel in host byte order
    h = hello_host();
    put<uint16_t>(h, kBody + KDXT_Hello_title, 0x20AC);
    Result wu = pack(pkg, h, kCur);
    ASSERT_EQ(0, wu.rc);
    Bytes euro = hello_wire(kCur);
    euro[36 + 4 + 5 + 2] = 0xAC;
    euro[36 + 4 + 5 + 3] = 0x20;
    EXPECT_EQ(euro, wu.net);

    // a one-byte prefix holds at most 255 bytes (Reply.message)
    for (size_t len : {254u, 255u, 299u}) {
        Bytes rh = pkg_head(103);
        put_str(rh, kBody + KDXT_Reply_message, std::string(len, 'm'));
        Result q = pack(pkg, rh, kCur);
        if (len == 254) {
            EXPECT_EQ(0, q.rc) << kdx_get_error_text();
            continue;
        }
        EXPECT_EQ(KDX_ERR_OVERFLOW, q.rc) << len;
        expect_text("; sizeinfo numeric overflow: real_value<" + std::to_string(len + 1) +
                        "> value_limit<255>",
                    "message", "Reply");
    }
    // the last string takes the rest of the host room: no NUL in it
    Bytes nh = hello_host();
    memset(nh.data() + KDXT_VQDPkg_note, 'z', kPkg - KDXT_VQDPkg_note);
    EXPECT_EQ(KDX_ERR_STRING, pack(pkg, nh, kCur).rc);
    expect_text("; string length error: real_len<260> available_len<260>", "note", "VQDPkg");
}

TEST(KdxPack, SizeFieldOverflow) {
    Metalib lib;
    const KDXMeta* pkg = lib["VQDPkg"];
    // Stats carries its size in a one-byte prefix: 4 + 4n bytes
    for (int32_t n : {62, 63, 80}) {
        Bytes h = pkg_head(104);
        size_t st = kBody + KDXT_Event_stats;
        put<int32_t>(h, st + KDXT_Stats_n, n);
        put_str(h, kBody + KDXT_Event_detail + KDXT_Detail_text, "");
        Result p = pack(pkg, h, kCur);
        if (n == 62) {
            EXPECT_EQ(0, p.rc) << kdx_get_error_text();
            continue;
        }
        EXPECT_EQ(KDX_ERR_OVERFLOW, p.rc);
        expect_text("; sizeinfo numeric overflow: real_value<" + std::to_string(4 + 4 * n) +
                        "> value_limit<255> entry<stats> meta<Event> unpacked_entry_count<3>",
                    "stats", "Event");
    }
}

// Every net buffer shorter than the package fails cleanly, in both
// directions; the bytes reported never pass the buffer.
TEST(KdxPack, ShortNetBuffers) {
    Metalib lib;
    const KDXMeta* pkg = lib["VQDPkg"];
    for (int32_t cmd : {101, 104}) {
        Bytes h = cmd == 101 ? hello_host() : pkg_head(104);
        if (cmd == 104) {
            put<int32_t>(h, kBody + KDXT_Event_stats, 3);
            put_str(h, kBody + KDXT_Event_detail + KDXT_Detail_text, "abc");
        }
        Result full = pack(pkg, h, kCur);
        ASSERT_EQ(0, full.rc);
        for (size_t n = 1; n < full.net.size(); n++) {
            Result p = pack(pkg, h, kCur, n);
            ASSERT_EQ(KDX_ERR_NET_SHORT, p.rc) << n;
            ASSERT_LE(p.net_len, n);
            ASSERT_EQ(0u, std::string(kdx_get_error_text()).find("; net-buffer NOT enough: "));
            // unpack from a wire cut short
            Bytes cut(full.net.begin(), full.net.begin() + n);
            Result u = unpack(pkg, cut, kCur, kPkg);
            ASSERT_EQ(KDX_ERR_NET_SHORT, u.rc) << n;
            ASSERT_LE(u.net_len, n);
        }
    }
}

TEST(KdxPack, ShortHostRecords) {
    Metalib lib;
    const KDXMeta* pkg = lib["VQDPkg"];
    const Bytes h = hello_host();
    const Bytes w = hello_wire(kCur);
    struct Case {
        size_t size;
        int pack_rc, unpack_rc;
    } cases[] = {
        {1, KDX_ERR_HOST_SHORT, KDX_ERR_HOST_SHORT},
        {20, KDX_ERR_HOST_SHORT, KDX_ERR_HOST_SHORT},
        {kBody, KDX_ERR_HOST_SHORT, KDX_ERR_HOST_SHORT},
        {kBody + 100, KDX_ERR_HOST_SHORT, KDX_ERR_HOST_SHORT},
        {KDXT_VQDPkg_priority + 2, KDX_ERR_HOST_SHORT, KDX_ERR_HOST_SHORT},
        // the last string has room for 3 bytes, not for "hey" and NUL
        {KDXT_VQDPkg_note + 3, KDX_ERR_STRING, KDX_ERR_STRING},
        {KDXT_VQDPkg_note + 4, 0, 0},
    };
    for (const Case& c : cases) {
        Bytes sh(h.begin(), h.begin() + c.size);
        Result p = pack(pkg, sh, kCur);
        EXPECT_EQ(c.pack_rc, p.rc) << c.size;
        EXPECT_LE(p.host_len, c.size);
        Result u = unpack(pkg, w, kCur, c.size);
        EXPECT_EQ(c.unpack_rc, u.rc) << c.size;
        EXPECT_LE(u.host_len, c.size);
        if (c.unpack_rc == KDX_ERR_STRING)
            expect_text("; has NO sapce for string's null: length<4> buffer_size<3>", "note",
                        "VQDPkg");
    }
    // a default value that does not fit: Hello.motto's default is
    // copied into a host record that ends inside the field
    Result d = unpack(pkg, hello_wire(120), 120, kBody + KDXT_Hello_motto + 5);
    EXPECT_EQ(KDX_ERR_HOST_SHORT, d.rc);
}

TEST(KdxUnpack, MalformedWire) {
    Metalib lib;
    const KDXMeta* pkg = lib["VQDPkg"];
    const size_t name_at = 36 + 4;  // head, bodyLen, clientVersion
    struct Case {
        const char* what;
        Bytes name;  // the wire bytes of Hello.name
        int rc;
        const char* text;
    } cases[] = {
        {"length 0",
         {0},
         KDX_ERR_NET_SHORT,
         "; net-buffer string length error: expect length<0> >= min_string_len<1>"},
        {"no NUL", cat({u8(3), text("abc", false)}), KDX_ERR_STRING,
         "; string from net-buffer format error: expect last_char_of_string<99> is null_char<0>"},
        {"longer than the field", cat({u8(33), text(std::string(32, 'q'))}), KDX_ERR_STRING,
         "; has NO sapce for string's null: length<33> buffer_size<32>"},
        {"fits exactly", cat({u8(32), text(std::string(31, 'q'))}), 0, ""},
    };
    for (const Case& c : cases) {
        Bytes w = hello_wire(kCur, c.name);
        Result u = unpack(pkg, w, kCur, kPkg);
        EXPECT_EQ(c.rc, u.rc) << c.what;
        if (c.rc)
            expect_text(c.text, "name", "Hello");
    }
    // the body's size field promises more than the wire holds
    Bytes w = hello_wire(kCur);
    w[35] = 0xFF;
    EXPECT_EQ(KDX_ERR_NET_SHORT, unpack(pkg, w, kCur, kPkg).rc);
    // ... or less than Hello needs: Hello runs out of room
    w = hello_wire(kCur);
    w[35] = 10;
    EXPECT_EQ(KDX_ERR_NET_SHORT, unpack(pkg, w, kCur, kPkg).rc);
    // a wide string whose last unit is not zero
    w = hello_wire(kCur);
    w[name_at + 5 + 1] = 2;
    w[name_at + 5 + 2] = 'H';
    w[name_at + 5 + 3] = 1;
    EXPECT_EQ(KDX_ERR_STRING, unpack(pkg, w, kCur, kPkg).rc);
    expect_text(
        "; wstring from net-buffer format error: expect last_char_of_wstring<328> is null_wchar<0>",
        "title", "Hello");
}

// A newer peer's records carry trailing fields this side does not know;
// their size prefix lets unpack skip them.
TEST(KdxUnpack, SkipsTrailingBytesOfNewerPeer) {
    Metalib lib;
    Bytes h(KDXT_PeerNew_SIZE);
    put<int32_t>(h, KDXT_PeerNew_n, 3);
    for (int i = 0; i < 3; i++) {
        size_t r = KDXT_PeerNew_recs + i * KDXT_RecNew_SIZE;
        put<int32_t>(h, r + KDXT_RecNew_a, 100 + i);
        put<int16_t>(h, r + KDXT_RecNew_b, -i);
        put<int32_t>(h, r + KDXT_RecNew_c, 7);
        put_str(h, r + KDXT_RecNew_s, std::string(i * 3, 's'));
    }
    put<int16_t>(h, KDXT_PeerNew_tail, 0x4242);
    Result p = pack(lib["PeerNew"], h, 0);
    ASSERT_EQ(0, p.rc);

    Result u = unpack(lib["PeerOld"], p.net, 0, KDXT_PeerOld_SIZE);
    ASSERT_EQ(0, u.rc) << kdx_get_error_text();
    EXPECT_EQ(p.net.size(), u.net_len);
    Bytes want(KDXT_PeerOld_SIZE);
    put<int32_t>(want, KDXT_PeerOld_n, 3);
    for (int i = 0; i < 3; i++) {
        size_t r = KDXT_PeerOld_recs + i * KDXT_RecOld_SIZE;
        put<int32_t>(want, r + KDXT_RecOld_a, 100 + i);
        put<int16_t>(want, r + KDXT_RecOld_b, -i);
    }
    put<int16_t>(want, KDXT_PeerOld_tail, 0x4242);
    EXPECT_EQ(want, u.host);
}

TEST(KdxPack, Arguments) {
    Metalib lib;
    const KDXMeta* pkg = lib["VQDPkg"];
    char buf[64];
    KDXData ok{buf, sizeof(buf)};
    KDXData none{nullptr, 64};
    KDXData empty{buf, 0};
    struct Case {
        const KDXMeta* meta;
        KDXData *net, *host;
    } cases[] = {
        {nullptr, &ok, &ok}, {lib["Body"], &ok, &ok}, {pkg, nullptr, &ok}, {pkg, &ok, nullptr},
        {pkg, &none, &ok},   {pkg, &ok, &none},       {pkg, &empty, &ok},  {pkg, &ok, &empty},
    };
    for (const Case& c : cases) {
        KDXData n = c.net ? *c.net : KDXData{}, h = c.host ? *c.host : KDXData{};
        EXPECT_EQ(KDX_ERR_ARGS,
                  kdx_net_pack(c.meta, c.net ? &n : nullptr, c.host ? &h : nullptr, 0));
        expect_text("; invalid parameters: ");
        EXPECT_EQ(KDX_ERR_ARGS,
                  kdx_net_unpack(c.meta, c.host ? &h : nullptr, c.net ? &n : nullptr, 0, 0));
    }
    // the text is cleared by the next call
    Result p = pack(pkg, hello_host(), 0);
    EXPECT_EQ(0, p.rc);
    EXPECT_STREQ("", kdx_get_error_text());
    // the host size reported is the meta's when the buffer is larger
    Bytes big(KDXT_Widths_SIZE + 100);
    EXPECT_EQ((uint32_t)KDXT_Widths_SIZE, pack(lib["Widths"], big, 0).host_len);
}

TEST(KdxPack, PointerEntries) {
    Metalib lib;
    const KDXMeta* m = lib["Indirect"];
    int32_t src[4] = {1, -2, 3, 4};
    Bytes h(KDXT_Indirect_SIZE);
    put<int32_t>(h, KDXT_Indirect_n, 3);
    put<int32_t*>(h, KDXT_Indirect_vals, src);
    put<int16_t>(h, KDXT_Indirect_tail, 9);
    Result p = pack(m, h, 0);
    ASSERT_EQ(0, p.rc) << kdx_get_error_text();
    EXPECT_EQ(cat({be32(3), be32(1), be32(0xFFFFFFFE), be32(3), be16(9)}), p.net);

    int32_t dst[4] = {0, 0, 0, 77};
    Bytes into(KDXT_Indirect_SIZE);
    put<int32_t*>(into, KDXT_Indirect_vals, dst);
    Result u = unpack(m, p.net, 0, KDXT_Indirect_SIZE, 0, into);
    ASSERT_EQ(0, u.rc) << kdx_get_error_text();
    EXPECT_EQ(1, dst[0]);
    EXPECT_EQ(-2, dst[1]);
    EXPECT_EQ(3, dst[2]);
    EXPECT_EQ(77, dst[3]);
    EXPECT_EQ(9, get<int16_t>(u.host, KDXT_Indirect_tail));

    // all four elements fit the pointed-to data; no address fails
    put<int32_t>(h, KDXT_Indirect_n, 4);
    EXPECT_EQ(0, pack(m, h, 0).rc);
    put<int32_t*>(h, KDXT_Indirect_vals, nullptr);
    EXPECT_EQ(KDX_ERR_HOST_SHORT, pack(m, h, 0).rc);
    EXPECT_EQ(KDX_ERR_HOST_SHORT, unpack(m, p.net, 0, KDXT_Indirect_SIZE).rc);
}

// A never-packed entry stays in the host record only.
TEST(KdxPack, NeverPackedEntry) {
    Metalib lib;
    const KDXMeta* m = lib["Widths"];
    Bytes h(KDXT_Widths_SIZE);
    Result plain = pack(m, h, 0);
    put<int32_t>(h, KDXT_Widths_cache, 0x12345678);
    Result p = pack(m, h, 0);
    ASSERT_EQ(0, p.rc);
    EXPECT_EQ(plain.net, p.net);
    Result u = unpack(m, p.net, 0, KDXT_Widths_SIZE, 0, Bytes(KDXT_Widths_SIZE, 0x33));
    ASSERT_EQ(0, u.rc);
    EXPECT_EQ(0x33333333, get<int32_t>(u.host, KDXT_Widths_cache));
}
