/*
 * Collects report fields by token and event id, and common values shared by all events. Reporting
 * an event builds a head and a key-value body, frames them as '(' plus two big-endian lengths,
 * head, body and ')', and hands the packet to the shared network sender. It then reads a reply in
 * the same framing and applies its connection settings to the sender. Common values and events sit
 * under separate mutexes, and an event's item is taken out of its map before sending, so each item
 * is reported at most once.
 */
#include "basic/datareport/ZVCDataReportBase.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "basic/datareport/ZVCDataReportNetThread.h"
#include "basic/datareport/zvreport_texts.h"
#include "basic/log/zvlog.h"
#include "basic/zvf_util.h"

namespace {
constexpr uint32_t kMaxReplyBody = 1024;

bool StartsWith(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Report values that carry a stream URL, whose secrets never leave the
// machine.
bool CarriesUrl(const std::string& key) {
    return key == "str_stream_url" || key == "stream_url";
}

void WriteBigEndian32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}
}  // namespace

CZVDataReportBase* CZVDataReportBase::GetInstance() {
    // Kept to the end of the process, like the sender it feeds.
    static CZVDataReportBase* instance = new CZVDataReportBase();
    return instance;
}

CZVDataReportBase::CZVDataReportBase() {
    CZVDataReportNetThread::GetInstance()->AddLoopTask([] { CZVDataReportBase::GetInstance(); });
}

CZVDataReportBase::~CZVDataReportBase() = default;

void CZVDataReportBase::SetCommonValue(const char* name, const char* value) {
    if (!name || !value)
        return;
    std::lock_guard<std::mutex> lock(common_mutex_);
    // Names and keys here are matched by prefix, and atoi turns a non-numeric value into 0.
    if (StartsWith(name, "platform"))
        platform_ = atoi(value);
    else if (StartsWith(name, "sdk_version"))
        sdk_version_ = value;
    else
        common_values_[name] = value;
}

void CZVDataReportBase::SetEventValue(const char* token, int32_t event_id, const char* key,
                                      const char* value) {
    if (!token || !key || !value)
        return;
    std::lock_guard<std::mutex> lock(events_mutex_);
    // operator[] makes the token's map and the event's item the first time a value arrives.
    stEvtItem& item = events_[token][event_id];
    if (StartsWith(key, "u32_module_id"))
        item.mModuleId = atoi(value);
    else if (StartsWith(key, "str_stream_url"))
        item.mStreamUrl = value;
    else if (StartsWith(key, "report_common"))
        item.mReportCommon = !StartsWith(value, "no");
    else if (StartsWith(key, "report_status"))
        item.mReportStatus = !StartsWith(value, "no");
    else if (strcmp(key, "event_comm") == 0) {
        item.mEventComm = value;
        item.mHasEventComm = true;
    } else
        item.mValues[key] = value;
}

void CZVDataReportBase::ReportEvtGenaral(const char* token, int32_t event_id) {
    if (!token || event_id == 0)
        return;
    stEvtItem item;
    {
        // The item is copied out and erased under the lock, so a second report of the same event
        // finds nothing and logs that there is no data. A token left with no events is dropped
        // too.
        std::lock_guard<std::mutex> lock(events_mutex_);
        auto entry = events_.find(token);
        if (entry != events_.end()) {
            auto found = entry->second.find(event_id);
            if (found != entry->second.end()) {
                item = found->second;
                entry->second.erase(found);
            }
            if (entry->second.empty())
                events_.erase(entry);
        }
    }
    // Only mValues counts here: a module id, URL or event_comm alone is not reported.
    if (item.mValues.empty()) {
        ZVLOG(ZVLOG_WARN, ZV_DR_TEXT(" no data to report!"));
        return;
    }
    if (item.mModuleId < 0) {
        ZVLOG(ZVLOG_WARN, ZV_DR_TEXT(" invalid mModuleId, mModuleId may not be set!"));
        return;
    }
    item.mEventId = event_id;
    item.mToken = token;
    // RecvResponse then waits for the reply on the calling thread, and its result is not used
    // here.
    SendEvtItem(item);
    RecvResponse();
}

size_t CZVDataReportBase::OpenEventsForTesting(const std::string& token) {
    std::lock_guard<std::mutex> lock(events_mutex_);
    auto entry = events_.find(token);
    return entry == events_.end() ? 0 : entry->second.size();
}

// Takes the text between the last '/' before any '?' and that '?'. For example, "x/live/abc?k=1"
// gives "abc", and "x/live/" gives an empty id.
std::string CZVDataReportBase::GetStreamIDFromUrl(const std::string& url) {
    size_t question = url.find('?');
    size_t end = question == std::string::npos ? url.size() : question;
    size_t slash = question == std::string::npos ? url.rfind('/') : url.rfind('/', question);
    if (slash == std::string::npos) {
        ZVLOG(ZVLOG_WARN, ZV_DR_TEXT("invalid url"));
        return std::string();
    }
    return url.substr(slash + 1, end - slash - 1);
}

// Whole entries only: one that does not fit is left out and named.
bool CZVDataReportBase::WriteBody(const stEvtItem& item, stPbBuffer* body) {
    bool complete = true;
    auto entry = [&](const std::string& key, const std::string& value) {
        // URL values are masked before they are written.
        std::string shown = CarriesUrl(key) ? zvf_mask_url_secrets(value) : value;
        if (!pbWriteKeyValue(body, key.c_str(), shown.c_str())) {
            ZVLOG(ZVLOG_WARN, ZV_DR_TEXT("report entry %s left out: the body is full"),
                  key.c_str());
            complete = false;
        }
    };
    if (item.mReportCommon) {
        std::map<std::string, std::string> commons;
        {
            std::lock_guard<std::mutex> lock(common_mutex_);
            // Commons are copied so the writing does not hold common_mutex_. An event_comm set on
            // the event overrides a common of that name, and the map writes entries in key order.
            commons = common_values_;
        }
        if (item.mHasEventComm)
            commons["event_comm"] = item.mEventComm;
        for (const auto& common : commons)
            entry(common.first, common.second);
    } else {
        // Without the commons, the item's stream URL is the only entry written ahead of its
        // values.
        entry("str_stream_url", item.mStreamUrl);
    }
    for (const auto& value : item.mValues)
        entry(value.first, value.second);
    return complete;
}

bool CZVDataReportBase::SendEvtItem(const stEvtItem& item) {
    // Each buffer holds kMessageCapacity bytes, and writes that do not fit fail in the writers.
    std::vector<uint8_t> head_block(kMessageCapacity), body_block(kMessageCapacity);
    stPbBuffer head = {head_block.data(), kMessageCapacity, 0};
    stPbBuffer body = {body_block.data(), kMessageCapacity, 0};
    std::string stream_id = GetStreamIDFromUrl(item.mStreamUrl);
    int32_t platform;
    std::string sdk_version;
    {
        std::lock_guard<std::mutex> lock(common_mutex_);
        platform = platform_;
        sdk_version = sdk_version_;
    }
    int failed_field = 0;
    // The report status flag is 2 when set and 1 otherwise, and the time is whole seconds. On
    // failure the writer names the first field it could not write, and sending goes on with the
    // partial head.
    if (!pbWriteReportHead(&head, platform, sdk_version.c_str(), fixed_text_.c_str(),
                           stream_id.c_str(), item.mModuleId, item.mReportStatus ? 2 : 1,
                           item.mEventId, zvf_gettimems() / 1000, item.mToken.c_str(),
                           &failed_field))
        ZVLOG(ZVLOG_WARN, ZV_DR_TEXT("report head field %d and those after it left out"),
              failed_field);
    // An incomplete body is still sent. WriteBody has already logged each entry it left out.
    WriteBody(item, &body);
    return SendPacket(head, body);
}

bool CZVDataReportBase::SendPacket(const stPbBuffer& head, const stPbBuffer& body) {
    // 10 bytes of framing: '(' plus two 4-byte lengths plus ')'. For example, a head of 30 and a
    // body of 100 give 140 bytes: the head at 9–38, the body at 39–138 and ')' at 139.
    int32_t total = head.length + body.length + 10;
    auto* packet = static_cast<uint8_t*>(malloc(total));
    if (!packet) {
        ZVLOG(ZVLOG_WARN, ZV_DR_TEXT("malloc %d Bytes failed!"), total);
        return false;
    }
    packet[0] = '(';
    WriteBigEndian32(packet + 1, static_cast<uint32_t>(head.length));
    WriteBigEndian32(packet + 5, static_cast<uint32_t>(body.length));
    memcpy(packet + 9, head.data, head.length);
    memcpy(packet + 9 + head.length, body.data, body.length);
    packet[total - 1] = ')';
    CZVDataReportNetThread::GetInstance()->SendData(packet, total);
    return true;
}

int32_t CZVDataReportBase::RecvResponse() {
    auto* sender = CZVDataReportNetThread::GetInstance();
    uint8_t byte = 0;
    // Only a missing first byte returns -1. Every later failure returns 0.
    if (sender->ReadReply(&byte, 1) != 1) {
        ZVLOG(ZVLOG_WARN, ZV_DR_TEXT("TCP timeout (4s): Proxy Drop Report"));
        return -1;
    }
    // Bytes before '(' are skipped. If a read fails first, the length read below fails as well and
    // the reply is rejected.
    while (byte != '(' && sender->ReadReply(&byte, 1) == 1) {
    }
    uint8_t length_bytes[4];
    uint32_t length = 0;
    // When 4 bytes cannot be read, length stays 0 and the range check rejects it.
    if (sender->ReadReply(length_bytes, 4) == 4)
        length = (static_cast<uint32_t>(length_bytes[0]) << 24) |
                 (static_cast<uint32_t>(length_bytes[1]) << 16) |
                 (static_cast<uint32_t>(length_bytes[2]) << 8) | length_bytes[3];
    // Accepted body lengths are 1 to kMaxReplyBody (1024).
    if (length < 1 || length > kMaxReplyBody) {
        ZVLOG(ZVLOG_WARN,
              ZV_DR_TEXT("body len %d (max 1kB) "
                         "\xCD\xF8\xC2\xE7\xCA\xD5\xB0\xFC\xD2\xEC\xB3\xA3"),
              static_cast<int>(length));
        return 0;
    }
    std::vector<uint8_t> reply_body(length, 0);
    if (sender->ReadReply(reply_body.data(), static_cast<int32_t>(length)) !=
        static_cast<int32_t>(length)) {
        ZVLOG(ZVLOG_WARN, ZV_DR_TEXT("body len %d ,but read %d"), static_cast<int>(length), 0);
        return 0;
    }
    // The body must be followed by ')'.
    if (sender->ReadReply(&byte, 1) != 1 || byte != ')') {
        ZVLOG(ZVLOG_WARN, ZV_DR_TEXT("not ETX_C"));
        return 0;
    }
    stPbReader reader = {reply_body.data(), length, 0};
    stReportReply reply;
    const char* failure = nullptr;
    if (!pbDecodeReportReply(&reader, &reply, &failure)) {
        if (failure)
            ZVLOG(ZVLOG_WARN, "%s", failure);
        return 0;
    }
    ZVLOG(ZVLOG_DEBUG, "moudleID:%d, streamID:%s, result:%d, errInfo:%s",
          static_cast<int>(reply.module_id), reply.stream_id, static_cast<int>(reply.result),
          reply.err_info);
    // Any islongconn other than 1 switches the sender to short connections. The interval and
    // resend count are passed on as received.
    if (reply.islongconn != 1)
        sender->SetShortConnection();
    sender->SetSendInterval(static_cast<int64_t>(reply.send_interval));
    sender->SetResendTimes(static_cast<int32_t>(reply.resend_times));
    // The reply's result code is the return value.
    return static_cast<int32_t>(reply.result);
}
