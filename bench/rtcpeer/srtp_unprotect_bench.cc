// SRTP unprotect of 1,200-byte RTP packets through SrtpChannel against
// libsrtp's srtp_unprotect called directly with the same policy, in turn
// over several rounds; prints the median and range of both rates and of the
// ratio of times (channel / direct, 1.0 = no overhead).
#include <srtp2/srtp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "peers/stats.h"
#include "srtp/srtp_channel.h"

namespace {

// Each packet is 1,200 bytes: a 12-byte RTP header followed by kPayload bytes.
constexpr int kPackets = 20000;
constexpr int kPayload = 1200 - 12;
constexpr int kRounds = 9;
// Each packet gets a slot 64 bytes longer than its plain size. ProtectRtp appends the
// authentication tag in place, so the slot must leave room for it without running into the next
// packet.
constexpr int kSlot = 1200 + 64;

// Converts a steady_clock span to seconds as a double.
double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

int main() {
    // A fixed 30-byte master key and salt. Its base64 form keys SrtpChannel, and the raw bytes go
    // straight into the libsrtp policy, so both receivers can unprotect the same stream.
    uint8_t master[30];
    for (int i = 0; i < 30; ++i) {
        master[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    std::string key = rtcpeer::Base64Encode(master, sizeof(master));

    // The protected stream, made once.
    rtcpeer::SrtpChannel sender;
    if (!sender.SetSrtpKeys(key, key)) {
        std::fprintf(stderr, "cannot key the sender\n");
        return 1;
    }
    std::vector<uint8_t> stream(static_cast<size_t>(kPackets) * kSlot);
    std::vector<int32_t> lengths(kPackets);
    // Header: version 2, payload type 102, sequence number i, timestamp 0 and a fixed SSRC. The
    // payload bytes vary with i and j.
    for (int i = 0; i < kPackets; ++i) {
        uint8_t* p = &stream[static_cast<size_t>(i) * kSlot];
        p[0] = 0x80;
        p[1] = 102;
        p[2] = static_cast<uint8_t>(i >> 8);
        p[3] = static_cast<uint8_t>(i);
        std::memset(p + 4, 0, 4);
        std::memcpy(p + 8, "\x12\x34\x56\x78", 4);
        for (int j = 0; j < kPayload; ++j) {
            p[12 + j] = static_cast<uint8_t>(i + j);
        }
        // Passes 1,200 in and receives the protected length back, which is what the unprotect
        // loops start from.
        lengths[i] = 1200;
        if (sender.ProtectRtp(p, &lengths[i]) != 0) {
            std::fprintf(stderr, "protect failed\n");
            return 1;
        }
    }

    std::vector<double> channel_rate, direct_rate, ratio;
    // Unprotect works in place, so each pass below first copies the untouched stream into work.
    // Without that copy, the second pass would get already-decrypted bytes and fail.
    std::vector<uint8_t> work(stream.size());
    for (int round = 0; round < kRounds; ++round) {
        // Through the channel.
        work = stream;
        // A new channel and a new libsrtp session are made every round. A receiver that had
        // already seen these sequence numbers would turn the repeats away.
        rtcpeer::SrtpChannel channel;
        channel.SetSrtpKeys(key, key);
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kPackets; ++i) {
            int32_t length = lengths[i];
            if (channel.UnprotectRtp(&work[static_cast<size_t>(i) * kSlot], &length) != 0) {
                std::fprintf(stderr, "channel unprotect failed\n");
                return 1;
            }
        }
        const double channel_seconds = Seconds(std::chrono::steady_clock::now() - start);

        // libsrtp directly, same policy.
        work = stream;
        // The policy matches the sender's suite, AES-CM-128 with HMAC-SHA1-80, for both RTP and
        // RTCP. It accepts any inbound SSRC and uses an 8,192-packet replay window.
        srtp_policy_t policy;
        std::memset(&policy, 0, sizeof(policy));
        policy.ssrc.type = ssrc_any_inbound;
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
        policy.key = master;
        policy.window_size = 8192;
        policy.allow_repeat_tx = 1;
        srtp_t session = nullptr;
        if (srtp_create(&session, &policy) != srtp_err_status_ok) {
            std::fprintf(stderr, "srtp_create failed\n");
            return 1;
        }
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < kPackets; ++i) {
            int length = lengths[i];
            if (srtp_unprotect(session, &work[static_cast<size_t>(i) * kSlot], &length) != 0) {
                std::fprintf(stderr, "direct unprotect failed\n");
                return 1;
            }
        }
        const double direct_seconds = Seconds(std::chrono::steady_clock::now() - start);
        srtp_dealloc(session);
        // Rates are packets per second. The ratio divides the two times, so 0.020 s through the
        // channel against 0.016 s direct gives 1.25.
        channel_rate.push_back(kPackets / channel_seconds);
        direct_rate.push_back(kPackets / direct_seconds);
        ratio.push_back(channel_seconds / direct_seconds);
    }
    // Each line prints the median and range over the rounds.
    std::printf("SRTP unprotect of 1200-byte packets, %d rounds of %d\n", kRounds, kPackets);
    std::printf("  SrtpChannel::UnprotectRtp     %s\n",
                peers::Describe(peers::Summarize(channel_rate), 0, "packets/s").c_str());
    std::printf("  srtp_unprotect (libsrtp)      %s\n",
                peers::Describe(peers::Summarize(direct_rate), 0, "packets/s").c_str());
    std::printf("  ratio channel/direct time     %s\n",
                peers::Describe(peers::Summarize(ratio), 3).c_str());
    return 0;
}
