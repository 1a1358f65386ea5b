// Our stand-in for the outside Android helper library: reference-counted
// interfaces in the component-object style (query-interface, add-reference
// and release first), 32-bit status codes that are negative on failure, and
// three free functions. Strings are UTF-8; a string the library hands out
// is freed with MobrexFreeString.
#pragma once

#include <stdint.h>

#if defined(MOBREX_BUILDING)
#define MOBREX_API __attribute__((visibility("default")))
#else
#define MOBREX_API
#endif

typedef int32_t MBRESULT;

enum : MBRESULT {
    MBRE_SUCCESS = 0,
    // CreateMobrex: the installation is damaged; RepairMobrex(1, 0) then retry.
    MBRE_NEEDS_REPAIR = 3,
    MBRE_E_FAIL = -1,
    MBRE_E_NOINTERFACE = -2,
    MBRE_E_INVALIDARG = -3,
    MBRE_E_NOTSTARTED = -4,
    MBRE_E_NOTFOUND = -5,
    MBRE_E_CANCELLED = -6,
};

// Device events delivered to IDeviceObserver::OnDeviceChange.
enum : int32_t {
    MBRE_DEVICE_ARRIVED = 1,
    MBRE_DEVICE_REMOVED = 2,
    MBRE_DEVICE_CHANGED = 6,
};

struct MBGUID {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

inline bool operator==(const MBGUID& a, const MBGUID& b) {
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.data4[i] != b.data4[i])
            return false;
    return true;
}

// Interface identifiers the library knows.
constexpr MBGUID IID_IMbUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr MBGUID IID_IMobrexCallback = {
    0xD1243908, 0x6055, 0x4A37, {0xAB, 0x3B, 0x63, 0x01, 0xAE, 0xCB, 0x90, 0x6A}};
constexpr MBGUID IID_IDeviceObserver = {
    0xD0543908, 0x6915, 0x4B57, {0xAB, 0x4B, 0x62, 0x91, 0xAC, 0xBE, 0x90, 0x5F}};
constexpr MBGUID IID_IConnectObserver = {
    0x36ABEBB0, 0x1E98, 0x4616, {0xBF, 0x90, 0xAE, 0xFB, 0x95, 0xEB, 0x73, 0xB3}};
constexpr MBGUID IID_IDeviceManagerEx = {
    0x99E716C4, 0x221C, 0x44D3, {0xA9, 0x3E, 0x2B, 0x0F, 0xE8, 0x3E, 0x2D, 0xED}};

struct IMbUnknown {
    virtual MBRESULT QueryInterface(const MBGUID& iid, void** out) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~IMbUnknown() = default;
};

struct IMobrexOptions : IMbUnknown {
    virtual MBRESULT SetIntOption(const char* name, int32_t value) = 0;
    virtual MBRESULT SetUInt32Option(const char* name, uint32_t value) = 0;
    virtual MBRESULT SetTextOption(const char* name, const char* text) = 0;

protected:
    ~IMobrexOptions() = default;
};

// Implemented by the client.
struct IMobrexCallback : IMbUnknown {
    virtual MBRESULT OnAndroidServerEvent(int32_t value) = 0;
    virtual MBRESULT OnInitializeResult(int32_t value) = 0;

protected:
    ~IMobrexCallback() = default;
};

// Implemented by the client.
struct IDeviceObserver : IMbUnknown {
    virtual MBRESULT OnDeviceChange(int32_t event, const char* device_instance_id) = 0;

protected:
    ~IDeviceObserver() = default;
};

// Implemented by the client.
struct IConnectObserver : IMbUnknown {
    virtual MBRESULT OnConnectQuery(int32_t value, int32_t* answer) = 0;
    virtual MBRESULT OnConnectConfirm(int32_t value, int32_t* answer) = 0;
    virtual MBRESULT OnConnectResult(int32_t status, const char* device_id) = 0;

protected:
    ~IConnectObserver() = default;
};

struct IDeviceManager : IMbUnknown {
    virtual MBRESULT RegisterObserver(IDeviceObserver* observer) = 0;
    virtual MBRESULT Stop() = 0;

protected:
    ~IDeviceManager() = default;
};

// Reached through QueryInterface(IID_IDeviceManagerEx) on a device manager.
struct IDeviceManagerEx : IMbUnknown {
    virtual MBRESULT RegisterObserverWithOptions(IDeviceObserver* observer,
                                                 IMobrexOptions* options) = 0;

protected:
    ~IDeviceManagerEx() = default;
};

struct IConnectionManager : IMbUnknown {
    // Options: "DeviceID" (text), "UseConnectUI" (integer). The result arrives
    // later at the observer's OnConnectResult.
    virtual MBRESULT ConnectDevice(IMobrexOptions* options, IConnectObserver* observer) = 0;
    // The adb serial of a device; *adb_name is freed with MobrexFreeString.
    virtual MBRESULT GetAdbName(const char* device_instance_id, char** adb_name) = 0;

protected:
    ~IConnectionManager() = default;
};

struct IMobrex : IMbUnknown {
    virtual MBRESULT Start(IMobrexOptions* options, IMobrexCallback* callback) = 0;
    virtual MBRESULT Stop() = 0;
    virtual MBRESULT GetDeviceManager(IDeviceManager** out) = 0;
    virtual MBRESULT GetConnectionManager(IConnectionManager** out) = 0;
    virtual MBRESULT CreateOptions(IMobrexOptions** out) = 0;

protected:
    ~IMobrex() = default;
};

// Handed to CreateMobrex; the library reads `cancel` (atomically) while it
// starts up and reports progress through `progress`.
struct MobrexStartupRecord {
    void (*progress)(void* context, int32_t step, int32_t value);
    void* context;
    int32_t cancel;
    int32_t reserved;
};

extern "C" {
MOBREX_API MBRESULT GetRunningAndroidServerVersion(int32_t* status, char* version,
                                                   int32_t capacity);
MOBREX_API MBRESULT CreateMobrex(IMobrex** out, MobrexStartupRecord* startup,
                                 const char* client_version);
MOBREX_API MBRESULT RepairMobrex(int32_t mode, int32_t flags);
MOBREX_API void MobrexFreeString(char* text);
}
