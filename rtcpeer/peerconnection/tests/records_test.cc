/*
 * Tests the plain records of the peer connection layer: parameter defaults and setters,
 * extension-map entries, codec-name lookups, the code-info maps built from rtpmaps, and which
 * media records release their byte arrays on destruction. A replaced global operator new[] and
 * operator delete[] pair lets the last tests watch freeing: while g_freed_arrays points at a set,
 * every array freed adds its address to it. A test takes addresses before the deletions, sets the
 * pointer just before the frees it wants to see, and clears it before its set goes out of scope.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <set>

#include "base/media_packet.h"
#include "peerconnection/peer_connection_param.h"
#include "peerconnection/track_info.h"

using namespace rtcpeer;

// Every array the program frees passes here, so a test can tell which
// buffers a record's destructor released. Addresses are kept as numbers: a
// pointer to freed memory may not even be compared.
namespace {
// Null means frees are not recorded; a pointer left at a destroyed set would make the next
// delete[] write into freed memory.
std::set<std::uintptr_t>* g_freed_arrays = nullptr;

std::uintptr_t address(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p);
}
}  // namespace

// Out of line, so that the compiler pairs each delete[] with this new[] and
// not with the malloc inside it.
[[gnu::noinline]] void operator delete[](void* p) noexcept {
    // A null p is skipped because delete[] of null must do nothing and must not appear as a freed
    // array.
    if (g_freed_arrays && p) {
        g_freed_arrays->insert(address(p));
    }
    std::free(p);
}
// Sized deallocation forwards to the unsized form, so arrays freed through either path are
// recorded alike.
void operator delete[](void* p, std::size_t) noexcept {
    ::operator delete[](p);
}
[[gnu::noinline]] void* operator new[](std::size_t n) {
    // malloc(0) may return null, which the check below would take for failure; asking for one byte
    // keeps new[] of zero elements returning a usable, distinct pointer.
    void* p = std::malloc(n ? n : 1);
    if (!p) {
        throw std::bad_alloc();
    }
    return p;
}

TEST(Records, FreshParametersHoldTheirDefaults) {
    PeerConnectionInitializeParam p;
    EXPECT_EQ(p.video_nack_len, 4096u);
    EXPECT_EQ(p.audio_nack_len, 1024u);
    EXPECT_EQ(p.max_wait_ms, 2000u);
    EXPECT_EQ(p.max_nack, 10u);
    EXPECT_EQ(p.ice_timeout_ms, 30000u);
    EXPECT_EQ(p.dump_mask, 0u);
    EXPECT_EQ(p.log_level, 0u);
    EXPECT_EQ(p.use_sdes, 0);
    EXPECT_EQ(p.use_avpf, 0);
    EXPECT_EQ(p.use_bit_rate_estimator, 0);
    EXPECT_TRUE(p.ext_maps.empty());
    EXPECT_TRUE(p.codecs.empty());
    EXPECT_TRUE(p.cert_file.empty());
    EXPECT_TRUE(p.key_file.empty());
}

TEST(Records, SettersThroughTheInterfaceStoreEachValue) {
    // Built behind the interface pointer so each setter runs through the interface; the cast below
    // is valid because the object really is a PeerConnectionInitializeParam.
    std::unique_ptr<PeerInitializeParamInterface> iface(new PeerConnectionInitializeParam);
    iface->SetVideoNackLen(8192);
    iface->SetAudioNackLen(512);
    iface->SetMaxWaitMs(1500);
    iface->SetMaxNack(3);
    iface->SetIceTimeoutMs(10000);
    iface->SetCertFile("cert.pem");
    iface->SetKeyFile("key.pem");
    iface->SetLogLevel(5);
    iface->SetDumpMask(0x11);
    iface->SetUseSdes(1);
    iface->SetUseAvpf(1);
    iface->SetUseBitRateEtimator(1);
    // Codecs are appended in call order, so opus is at index 0 and H264 at index 1.
    iface->AddAudioCodec("opus", 111, 2, 48000, {"nack"}, {});
    iface->AddVideoCodec("H264", 102, 2, 90000, {"nack", "nack pli"},
                         {{"packetization-mode", "1"}, {"profile-level-id", "42001f"}});
    auto& p = static_cast<PeerConnectionInitializeParam&>(*iface);
    EXPECT_EQ(p.video_nack_len, 8192u);
    EXPECT_EQ(p.audio_nack_len, 512u);
    EXPECT_EQ(p.max_wait_ms, 1500u);
    EXPECT_EQ(p.max_nack, 3u);
    EXPECT_EQ(p.ice_timeout_ms, 10000u);
    EXPECT_EQ(p.cert_file, "cert.pem");
    EXPECT_EQ(p.key_file, "key.pem");
    EXPECT_EQ(p.log_level, 5u);
    EXPECT_EQ(p.dump_mask, 0x11u);
    EXPECT_EQ(p.use_sdes, 1);
    EXPECT_EQ(p.use_avpf, 1);
    EXPECT_EQ(p.use_bit_rate_estimator, 1);
    ASSERT_EQ(p.codecs.size(), 2u);
    EXPECT_EQ(p.codecs[0].encoding_name, "opus");
    EXPECT_EQ(p.codecs[0].media_kind, kMediaAudio);
    EXPECT_EQ(p.codecs[0].payload_type, 111);
    EXPECT_EQ(p.codecs[0].channels, 2);
    EXPECT_EQ(p.codecs[0].clock_rate, 48000u);
    EXPECT_EQ(p.codecs[0].feedback, std::vector<std::string>{"nack"});
    EXPECT_EQ(p.codecs[1].media_kind, kMediaVideo);
    EXPECT_EQ(p.codecs[1].format_params.at("profile-level-id"), "42001f");
    EXPECT_EQ(p.codecs[1].feedback.size(), 2u);
}

TEST(Records, SameExtensionIdForAudioAndVideoGivesTwoEntries) {
    PeerConnectionInitializeParam p;
    p.AddAudioExtMap(3, "urn:ietf:params:rtp-hdrext:sdes:mid");
    p.AddVideoExtMap(3, "urn:ietf:params:rtp-hdrext:sdes:mid");
    ASSERT_EQ(p.ext_maps.size(), 2u);
    EXPECT_EQ(p.ext_maps[0].id, 3);
    EXPECT_EQ(p.ext_maps[1].id, 3);
    EXPECT_EQ(p.ext_maps[0].uri, p.ext_maps[1].uri);
    EXPECT_EQ(p.ext_maps[0].media_kind, kMediaAudio);
    EXPECT_EQ(p.ext_maps[1].media_kind, kMediaVideo);
}

TEST(Records, CodecTypesIgnoreCase) {
    struct Case {
        const char* name;
        int32_t audio;
        int32_t video;
    };
    // Audio lookup gives 0 only for opus and 1 for anything else, while video gives 0 to 4 for
    // h264, hevc, vp8, vp9 and av1 and 5 otherwise. Case is ignored but the whole name must match:
    // "H2645" is not h264 and yields 5, and "" yields 1 and 5.
    const Case cases[] = {
        {"OPUS", 0, 5}, {"opus", 0, 5}, {"Opus", 0, 5},  {"h264", 1, 0}, {"H264", 1, 0},
        {"hevc", 1, 1}, {"vp8", 1, 2},  {"VP9", 1, 3},   {"av1", 1, 4},  {"rtx", 1, 5},
        {"red", 1, 5},  {"", 1, 5},     {"H2645", 1, 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AudioCodecTypeFromName(c.name), c.audio) << c.name;
        EXPECT_EQ(VideoCodecTypeFromName(c.name), c.video) << c.name;
    }
}

TEST(Records, CodeInfoMapsLeaveOutUnknownVideoCodecs) {
    std::map<uint32_t, RtpMap> video;
    video[102] = RtpMap(102, "h264", 90000, kMediaVideo, 2);
    video[102].format_params["profile-level-id"] = "42001f";
    video[103] = RtpMap(103, "rtx", 90000, kMediaVideo, 2);
    video[104] = RtpMap(104, "HEVC", 90000, kMediaVideo, 2);
    // The rtx entry has no video type, so the map keeps two of the three payloads. HEVC stays with
    // an empty profile_level_id because it has no format parameter.
    auto infos = MakeVideoCodeInfoMap(video);
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos.count(103), 0u);
    EXPECT_EQ(infos[102].codec_type, 0);
    EXPECT_EQ(infos[102].payload_type, 102);
    EXPECT_EQ(infos[102].profile_level_id, "42001f");
    EXPECT_EQ(infos[104].codec_type, 1);
    EXPECT_EQ(infos[104].profile_level_id, "");

    std::map<uint32_t, RtpMap> audio;
    audio[111] = RtpMap(111, "OPUS", 48000, kMediaAudio, 2);
    audio[0] = RtpMap(0, "PCMU", 8000, kMediaAudio, 1);
    // Unlike video, the audio map keeps a non-opus codec: PCMU is present with codec_type 1.
    auto ainfos = MakeAudioCodeInfoMap(audio);
    ASSERT_EQ(ainfos.size(), 2u);
    EXPECT_EQ(ainfos[111].codec_type, 0);
    EXPECT_EQ(ainfos[111].sample_rate, 48000);
    EXPECT_EQ(ainfos[111].channels, 2);
    EXPECT_EQ(ainfos[0].codec_type, 1);
}

TEST(Records, OwningRecordsFreeTheirBytesOthersDoNot) {
    std::set<std::uintptr_t> freed;
    // Recording starts before the allocations; new[] never records, so only the deletions below
    // can add addresses.
    g_freed_arrays = &freed;
    auto* heap_bytes = new uint8_t[64];
    const std::uintptr_t heap_bytes_at = address(heap_bytes);
    Packet* heap = new RtpPacketHeap(heap_bytes, 64, 90000);
    auto* pc_media_bytes = new uint8_t[32];
    const std::uintptr_t pc_media_bytes_at = address(pc_media_bytes);
    MeidaData* pc_media = new PcMeidaData(pc_media_bytes, 32);
    auto* pc_packet_bytes = new uint8_t[16];
    Packet* pc_packet = new PcPacket(pc_packet_bytes, 16);
    auto* media_bytes = new uint8_t[8];
    MeidaData* media = new MeidaData;
    media->data = media_bytes;
    media->length = 8;

    // Deleted through their base, as a receiver of an owned pointer does.
    delete heap;
    delete pc_media;
    delete pc_packet;
    delete media;
    g_freed_arrays = nullptr;

    EXPECT_EQ(freed.count(heap_bytes_at), 1u) << "RtpPacketHeap frees its bytes";
    EXPECT_EQ(freed.count(pc_media_bytes_at), 1u) << "PcMeidaData frees its bytes";
    // pc_packet_bytes is still allocated, so its own address can be taken here directly.
    EXPECT_EQ(freed.count(address(pc_packet_bytes)), 0u) << "PcPacket leaves its bytes";
    EXPECT_EQ(freed.count(address(media_bytes)), 0u) << "MeidaData leaves its bytes";
    // Still ours: usable, then freed here.
    pc_packet_bytes[15] = 1;
    media_bytes[7] = 2;
    delete[] pc_packet_bytes;
    delete[] media_bytes;
}

TEST(Records, PcMeidaDataTakeDataFreesThePreviousBytes) {
    std::set<std::uintptr_t> freed;
    auto* first = new uint8_t[4];
    auto* second = new uint8_t[6];
    const std::uintptr_t first_at = address(first), second_at = address(second);
    {
        PcMeidaData unit(first, 4);
        // Recording starts after construction, so the only free seen inside the scope is the one
        // TakeData performs on the first array.
        g_freed_arrays = &freed;
        unit.TakeData(second, 6);
        EXPECT_EQ(unit.length, 6);
        EXPECT_EQ(freed.count(first_at), 1u);
        EXPECT_EQ(freed.count(second_at), 0u);
    }
    // Cleared only after the scope closes, so the destructor's free of the second array is also
    // recorded.
    g_freed_arrays = nullptr;
    EXPECT_EQ(freed.count(second_at), 1u);
}

TEST(Records, ConstructorDefaults) {
    CandidateInfo c;
    // A default-constructed candidate is of server-reflexive type, not host.
    EXPECT_EQ(c.type, kCandidateSrflx);
    EXPECT_EQ(c.priority, 0u);
    EXPECT_EQ(c.host_port, 0);
    EXPECT_TRUE(c.foundation.empty() && c.attribute_text.empty() && c.ufrag.empty());
    PcMeidaData unit;
    EXPECT_EQ(unit.frame_length, 0u);
    EXPECT_EQ(unit.data, nullptr);
    VideoTrackInfo v;
    EXPECT_EQ(v.ssrc, 0u);
    EXPECT_EQ(v.clock, 0u);
    EXPECT_TRUE(v.label.empty());
    EXPECT_EQ(v.packetiser, nullptr);
    AudioTrackInfo a;
    EXPECT_EQ(a.last_rtp_timestamp, 0u);
    EXPECT_EQ(a.next_sequence_number, 0);
    OfferOptions o;
    EXPECT_EQ(o.dtls_role, 0);
    // The third option word is zeroed like the rest of the default OfferOptions.
    EXPECT_EQ(o.option_words[2], 0);
}
