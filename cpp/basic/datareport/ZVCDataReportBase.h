// The process-wide report store: callers open an event under a token and an
// event id, add key/value pairs, and close it; closing frames the event as
// one packet (zvpb.h) and queues it on the sender thread. The store also
// keeps the common values that describe the device and the SDK, and decodes
// the server's replies the sender has received.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "basic/datareport/zvpb.h"

class CZVDataReportBase {
public:
    // Head and body are written into blocks of this size.
    static constexpr int32_t kMessageCapacity = 10240;

    struct stEvtItem {
        virtual ~stEvtItem() = default;
        int32_t mEventId = -1;
        std::string mToken;
        std::map<std::string, std::string> mValues;
        int32_t mModuleId = -1;
        std::string mStreamUrl;
        bool mReportCommon = true;
        bool mReportStatus = false;
        // The event's own "event_comm", fixed when it was opened: the common
        // value of that name is the last opened event's and may belong to
        // another thread's event by the time this one is sent.
        std::string mEventComm;
        bool mHasEventComm = false;
    };

    static CZVDataReportBase* GetInstance();
    virtual ~CZVDataReportBase();

    void SetCommonValue(const char* name, const char* value);
    // Keys "u32_module_id", "str_stream_url", "report_common",
    // "report_status" and "event_comm" set the event's fields, not entries.
    void SetEventValue(const char* token, int32_t event_id, const char* key, const char* value);
    void ReportEvtGenaral(const char* token, int32_t event_id);
    static std::string GetStreamIDFromUrl(const std::string& url);
    bool SendEvtItem(const stEvtItem& item);
    bool SendPacket(const stPbBuffer& head, const stPbBuffer& body);
    int32_t RecvResponse();

    // For tests: open events of a token (0 when the token has no entry).
    size_t OpenEventsForTesting(const std::string& token);

private:
    CZVDataReportBase();
    bool WriteBody(const stEvtItem& item, stPbBuffer* body);

    // Head values and common values: written by SetCommonValue, read by
    // packet builds on any thread, under common_mutex_.
    std::mutex common_mutex_;
    int32_t platform_ = 7;
    std::string sdk_version_;
    const std::string fixed_text_ = "5000";
    std::map<std::string, std::string> common_values_;

    // The open events, under events_mutex_.
    std::mutex events_mutex_;
    std::map<std::string, std::map<int32_t, stEvtItem>> events_;
};
