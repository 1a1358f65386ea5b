// The SDK's process-wide settings: the proxy through which the address
// services are asked, and the proxy of the quality-report service. One
// instance per process, from getInstance; it is never destroyed.
//
// A public header: it needs no other header of the SDK. Link with -lbrindo.
#pragma once

#if defined(__GNUC__)
#define ZVLIVECOMMON_API __attribute__((visibility("default")))
#else
#define ZVLIVECOMMON_API
#endif

class ZVLIVECOMMON_API ZVLiveCommon {
public:
    static ZVLiveCommon* getInstance();

    ZVLiveCommon& operator=(const ZVLiveCommon& other);
    ZVLiveCommon& operator=(ZVLiveCommon&& other);

    // Sets the address the address services are asked through (null or empty
    // clears it) and sends the quality reports through the same address on
    // port 10003; `port` is not read.
    void setProxy(const char* address, unsigned short port);
    // Sends the quality reports through `address` and `port`; port 0 (or an
    // empty address) keeps the report service's own server. The address
    // services' proxy is not changed.
    void setReportProxy(const char* address, unsigned short port);

private:
    ZVLiveCommon() = default;
    ZVLiveCommon(const ZVLiveCommon&) = default;
};
