/*
 * Fills the process-wide report store for one event at a time. A token made from a fresh GUID keys
 * the event. zvReportInitEvt sets the device and SDK common values and the event's fixed keys,
 * callers add keys with SetEventValue, and ReportEvtGenaral hands the event over. Common values
 * are shared by all events, while event values belong to one token and event id pair. The DAU,
 * 40003 and 40403 helpers follow that order: token, init, values, report.
 */
#include "basic/datareport/zvreport.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "basic/datareport/ZVCDataReportBase.h"
#include "basic/datareport/zvreport_texts.h"
#include "basic/log/zvlog.h"
#include "basic/zvf_util.h"

namespace {
// Token arrays are declared one longer and zero-initialised, so that a full 512-character copy
// still ends in a zero.
constexpr size_t kTokenSize = 512;
const char kSdkVersion[] = "3.2.1";

// Cuts the text to size - 1 characters and terminates it, so size must be at least 1. For example,
// a 300-character text in eventComm[256] keeps 255.
void CopyText(char* out, size_t size, const std::string& text) {
    size_t n = std::min(text.size(), size - 1);
    memcpy(out, text.data(), n);
    out[n] = 0;
}
}  // namespace

// Runs on every event init and rewrites the common values each time. One device id read fills both
// dev_id and dev_uuid.
void zvReportSetDeviceInfo() {
    auto* store = CZVDataReportBase::GetInstance();
    std::string device_id = zvf_get_device_id();
    store->SetCommonValue("platform", "7");
    store->SetCommonValue("dev_type", zvf_get_os_name().c_str());
    store->SetCommonValue("net_type", "5");
    store->SetCommonValue("dev_id", device_id.c_str());
    store->SetCommonValue("dev_uuid", device_id.c_str());
    store->SetCommonValue("app_name", zvf_get_app_name().c_str());
    store->SetCommonValue("sys_version", zvf_get_sys_version().c_str());
}

// Writes no terminator: callers pass zeroed buffers. At most kTokenSize characters are copied.
int zvReportCreateToken(char* buffer) {
    if (!buffer)
        return 0;
    std::string guid = zvf_create_guid();
    size_t n = std::min(guid.size(), kTokenSize);
    memcpy(buffer, guid.data(), n);
    return static_cast<int>(n);
}

// report_common is written only for 0 and report_status only for 1; other values leave those keys
// unset. eventComm and streamUrl are read as zero-terminated texts.
void zvReportInitEvt(const char* token, int32_t event_id, int32_t module_id,
                     const stReportInitInfo& info) {
    auto* store = CZVDataReportBase::GetInstance();
    zvReportSetDeviceInfo();
    store->SetEventValue(token, event_id, "u32_module_id", std::to_string(module_id).c_str());
    store->SetEventValue(token, event_id, "str_stream_url", info.streamUrl);
    if (info.reportCommon == 0)
        store->SetEventValue(token, event_id, "report_common", "no");
    if (info.reportStatus == 1)
        store->SetEventValue(token, event_id, "report_status", "yes");
    // The common value serves events opened without a tag of their own; this
    // one keeps its tag whatever another thread opens before it is sent.
    store->SetCommonValue("event_comm", info.eventComm);
    store->SetEventValue(token, event_id, "event_comm", info.eventComm);
    // SDK version and id are common values, shared by every event opened afterwards.
    store->SetCommonValue("sdk_version", kSdkVersion);
    store->SetCommonValue("sdk_id", "0");
}

// The flags become exactly 0 or 1 so that zvReportInitEvt's == 0 and == 1 tests match. Texts
// longer than the arrays are cut, to 255 and 2047 characters.
void zvReportInitEvtFromItem(const std::string& token, int32_t event_id, int32_t module_id,
                             const stReportItem& item) {
    stReportInitInfo info;
    memset(&info, 0, sizeof(info));
    CopyText(info.eventComm, sizeof(info.eventComm), item.eventComm);
    CopyText(info.streamUrl, sizeof(info.streamUrl), item.streamUrl);
    info.reportCommon = item.reportCommon ? 1 : 0;
    info.reportStatus = item.reportStatus ? 1 : 0;
    zvReportInitEvt(token.c_str(), event_id, module_id, info);
}

// Note the argument order: the event id comes last here but second in SetEventValue.
void zvReportSetEvtValue(const std::string& token, const std::string& key, const std::string& value,
                         int32_t event_id) {
    CZVDataReportBase::GetInstance()->SetEventValue(token.c_str(), event_id, key.c_str(),
                                                    value.c_str());
}

void zvReportEvtGenaral(const char* token, int32_t event_id) {
    CZVDataReportBase::GetInstance()->ReportEvtGenaral(token, event_id);
}

void zvReportEvtGenaral(const std::string& token, int32_t event_id) {
    zvReportEvtGenaral(token.c_str(), event_id);
}

// Always sends event 49999 of the push module. The caller's event id travels only as the value
// "event_id", with err_code "0" and empty err_info and ext.
void zvReportDAU(int32_t event_id) {
    char token[kTokenSize + 1] = {};
    zvReportCreateToken(token);
    stReportInitInfo info;
    memset(&info, 0, sizeof(info));
    CopyText(info.eventComm, sizeof(info.eventComm), "DAU");
    info.reportCommon = 1;
    zvReportInitEvt(token, 49999, kReportModulePush, info);
    auto* store = CZVDataReportBase::GetInstance();
    store->SetEventValue(token, 49999, "event_id", std::to_string(event_id).c_str());
    store->SetEventValue(token, 49999, "err_code", "0");
    store->SetEventValue(token, 49999, "err_info", "");
    store->SetEventValue(token, 49999, "ext", "");
    zvReportEvtGenaral(token, 49999);
    ZVLOG(ZVLOG_DEBUG, ZV_DR_TEXT("DAU report, eventid=%d, errCode=%d, token=%s"), event_id, 0,
          token);
}

// A null url is reported and logged as empty. The log line passes the url through
// zvf_mask_url_secrets.
void zvReportEvt40003(const char* url) {
    char token[kTokenSize + 1] = {};
    zvReportCreateToken(token);
    stReportInitInfo info;
    memset(&info, 0, sizeof(info));
    CopyText(info.streamUrl, sizeof(info.streamUrl), url ? url : "");
    zvReportInitEvt(token, 40003, kReportModulePush, info);
    const char* message = "upload server drop connection";
    const char* more = "ECONNRESET or EPIPE";
    auto* store = CZVDataReportBase::GetInstance();
    store->SetEventValue(token, 40003, "u32_error_code", "1000");
    store->SetEventValue(token, 40003, "str_error_msg", message);
    store->SetEventValue(token, 40003, "str_msg_more", more);
    zvReportEvtGenaral(token, 40003);
    // The " " literal joins the prefixed text at compile time into one format string.
    ZVLOG(ZVLOG_DEBUG, " " ZV_DR_TEXT("40003 report,url=%s, code=%d, msg=%s, msg_more=%s"),
          zvf_mask_url_secrets(url ? url : "").c_str(), 1000, message, more);
}

// Entries with an empty key are skipped. The map sets keys in sorted key order, and empty values
// are kept.
void zvReportConnectionStatistics(const std::map<std::string, std::string>& statistics) {
    char token[kTokenSize + 1] = {};
    zvReportCreateToken(token);
    stReportInitInfo info;
    memset(&info, 0, sizeof(info));
    CopyText(info.eventComm, sizeof(info.eventComm), "QUIC");
    info.reportCommon = 1;
    zvReportInitEvt(token, 40403, kReportModulePush, info);
    auto* store = CZVDataReportBase::GetInstance();
    for (const auto& entry : statistics) {
        if (!entry.first.empty())
            store->SetEventValue(token, 40403, entry.first.c_str(), entry.second.c_str());
    }
    store->ReportEvtGenaral(token, 40403);
}

// Both objects are built once on the first call and never freed, so the returned pointer stays
// valid even while the process exits. Every call returns the same outer pointer.
std::string** zvGetProxyAddress() {
    static std::string* address = new std::string();
    static std::string** holder = new std::string*(address);
    return holder;
}
