// Any datagram, as the session would hand it on: first byte even, to the ICE
// object as STUN (authenticated with RFC 5769's password, so its samples get
// past the checks); odd, to a DTLS server as a record.
#include <cstddef>
#include <cstdint>

#include "stun_test_util.h"
#include "support/test_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) {
        return 0;
    }
    rtcpeer_test::TestSession session;
    session.is_server_role = true;
    session.CreateIce();
    session.ice().SetRemoteUserInfo("evtj", rtcpeer_test::kRfc5769Password);
    session.ice().EnableBindingChecks();
    rtcpeer::NetAddr sender{0, "127.0.0.1", 0x3412};
    const uint8_t* datagram = data + 1;
    int32_t length = static_cast<int32_t>(size - 1);
    if (data[0] % 2 == 0) {
        session.ice().HandleIcePacket(datagram, length, sender);
        session.ice().RunPerSecond(static_cast<uint64_t>(session.now_ms) + 1000);
    } else {
        session.CreateDtls();
        session.GetDtls()->ReceiveDtlsPacket(datagram, length);
        session.GetDtls()->OnTime(static_cast<uint64_t>(session.now_ms) + 1000);
    }
    return 0;
}
