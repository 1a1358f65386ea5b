// The SDK's front door to the report store: opening an event with its fixed
// keys and the process-wide common values, thin wrappers for callers that
// hold string objects, tokens, and the small events other parts send
// directly: daily use (49999), the upload server dropping the connection
// (40003) and a stream client's connection statistics (40403).
#pragma once

#include <cstdint>
#include <map>
#include <string>

// Module ids of the report head.
constexpr int32_t kReportModulePush = 1004;
constexpr int32_t kReportModulePlay = 1005;

struct stReportInitInfo {
    char eventComm[256];
    char streamUrl[2048];
    uint8_t reportCommon;
    uint8_t reportStatus;
};

struct stReportItem {
    std::string eventComm;
    std::string streamUrl;
    bool reportCommon = true;
    bool reportStatus = false;
};

void zvReportSetDeviceInfo();
// A new GUID text (36 characters) into `buffer` (at least 512 chars); the
// count copied, 0 for a null buffer.
int zvReportCreateToken(char* buffer);
void zvReportInitEvt(const char* token, int32_t event_id, int32_t module_id,
                     const stReportInitInfo& info);
void zvReportInitEvtFromItem(const std::string& token, int32_t event_id, int32_t module_id,
                             const stReportItem& item);
void zvReportSetEvtValue(const std::string& token, const std::string& key, const std::string& value,
                         int32_t event_id);
void zvReportEvtGenaral(const char* token, int32_t event_id);
void zvReportEvtGenaral(const std::string& token, int32_t event_id);
void zvReportDAU(int32_t event_id);
void zvReportEvt40003(const char* url);
// Event 40403 of module 1004 with the statistics map of a stream client.
void zvReportConnectionStatistics(const std::map<std::string, std::string>& statistics);
// The process-wide proxy address the address fetchers read; created empty
// on the first call.
std::string** zvGetProxyAddress();
