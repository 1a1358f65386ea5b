// Push and play quality reports. Each event is a table of keys read from
// the status registry in a fixed order; the store sorts them by name on the
// wire. Figures whose later stamp is missing are "-1".
#include "ZVCDataReport.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "basic/datareport/zvreport.h"
#include "basic/log/zvlog.h"
#include "basic/zvf_util.h"
#include "common/CGlutUtils.h"

namespace {

// Null until SetClockForTesting stores a clock; while null, every time query in this file falls
// back to zvf_gettimems. It is atomic because report threads read it while another thread may set
// it.
std::atomic<ZVDataReportClock> g_clock{nullptr};

uint64_t NowMs() {
    // The clock is loaded once, so a store made between the null check and the call cannot swap in
    // a different function or a null one.
    ZVDataReportClock clock = g_clock.load();
    return clock ? clock() : zvf_gettimems();
}

// zvf_elapsedms_since on the builder's clock.
uint64_t ElapsedMsSince(uint64_t t) {
    uint64_t now = NowMs();
    // When now is below t, the clock is taken to have wrapped past UINT64_MAX. For example, t =
    // UINT64_MAX - 5 and now = 10 give 15; normally t = 1000 and now = 4600 give 3600.
    return now >= t ? now - t : UINT64_MAX - t + now;
}

// 100-microsecond units since 1970.
int64_t SystemTick() {
    // Milliseconds times 10 gives units ten times finer, so 1500 ms becomes 15000.
    return static_cast<int64_t>(NowMs() * 10);
}

// time() x 1000: milliseconds with whole-second resolution.
int64_t WholeSecondsMs() {
    // The integer division drops the milliseconds before scaling back, so 12345 becomes 12000.
    return static_cast<int64_t>(NowMs() / 1000 * 1000);
}

// The OpenGL version the reports carry: "0.0" until an OpenGL back end
// was constructed, which runs the support check.
std::string GLVersionForReports() {
    // The value is read on each start, so a back end constructed later in the process shows up in
    // the next session's reports.
    return CGlutUtils::GetGLVersion();
}

std::string Per1000(float fraction) {
    // The product is truncated toward zero, so a fraction of 0.4567 is reported as "456".
    return zvLongLongToString(static_cast<int64_t>(fraction * 1000));
}

// status a - status b when a is not 0, else -1.
std::string SinceStamp(int64_t a, int64_t b) {
    // For example, a = 1250 and b = 1000 give "250". A zero a means the later stamp was never set,
    // so the result is "-1", not a large negative span.
    return zvLongLongToString(a != 0 ? a - b : -1);
}

const char* TrueFalse(bool value) {
    return value ? "true" : "false";
}

}  // namespace

std::string zvLongLongToString(int64_t value) {
    char text[32];
    // The cast to long long matches %lld whatever type int64_t aliases. Thirty-two bytes hold the
    // 20 characters of the most negative value plus the terminator.
    int n = snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    return n < 0 ? std::string() : std::string(text, static_cast<size_t>(n));
}

std::string zvDoubleToString(double value) {
    char text[512];  // "%f" of the largest double needs 316 characters
    int n = snprintf(text, sizeof text, "%f", value);
    // A formatting error or output cut short by the buffer gives an empty string instead of a
    // partial number.
    if (n < 0 || static_cast<size_t>(n) >= sizeof text)
        return std::string();
    return std::string(text, static_cast<size_t>(n));
}

std::string zvTimeToString(int32_t seconds) {
    time_t t = seconds;
    struct tm local;
    // localtime_r writes into the caller's struct, so concurrent report threads do not share the
    // static buffer of localtime. A failed conversion gives an empty string.
    if (!localtime_r(&t, &local))
        return std::string();
    char text[64];
    // tm counts years from 1900 and months from 0, hence the two adjustments below.
    int n = snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d%02d", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return n < 0 ? std::string() : std::string(text);
}

std::string zvToLower(const std::string& text) {
    std::string out = text;
    // Each char goes through unsigned char because tolower is undefined for negative values other
    // than EOF, which bytes above 127 would give where char is signed.
    for (char& c : out)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string zvGetUrlParam(const std::string& name, const std::string& url) {
    if (name.empty() || url.empty())
        return std::string();
    // Only the name is lowercased; the URL is searched as given, and the first occurrence of
    // "name=" anywhere in it is taken.
    std::string needle = zvToLower(name) + "=";
    size_t at = url.find(needle);
    if (at == std::string::npos)
        return std::string();
    size_t begin = at + needle.size();
    size_t end = url.find('&', begin);
    return url.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::string zvGetStreamNameFromUrl(const std::string& url) {
    // No static string: report threads may build a report while the
    // process exits.
    constexpr std::string_view kLive = "/live/";
    // The whole URL is lowercased first, so the returned stream name is lowercase too, and
    // "/LIVE/" matches as well.
    std::string lower = zvToLower(url);
    if (lower.size() <= kLive.size())
        return std::string();
    size_t at = lower.find(kLive);
    if (at == std::string::npos)
        return std::string();
    size_t begin = at + kLive.size();
    size_t end = lower.find('?', begin);
    if (end == std::string::npos)
        end = lower.find('.', begin);
    return lower.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The device id is fetched once and kept for every session. reset() then gives the session fields
// their idle values.
ZVCDataReport::ZVCDataReport() : m_devid(zvf_get_device_id()) {
    reset();
}

ZVCDataReport::~ZVCDataReport() = default;

void ZVCDataReport::SetClockForTesting(ZVDataReportClock clock) {
    g_clock.store(clock);
}

void ZVCDataReport::reset() {
    // reset() leaves m_url, m_realTimeMode and m_isp2p untouched, so a URL set before start()
    // survives it.
    m_evtValues.clear();
    m_lastReportTime = 0;
    // Status events go out at most once per 3500 ms. A block count of -1 marks that no earlier
    // count has been recorded.
    m_reportInterval = 3500;
    m_isBegin = false;
    m_lastBlockCount = -1;
    m_beginTime = 0;
    m_realTimeBeginTime = 0;
}

void ZVCDataReport::start() {
    reset();
    std::string os = zvf_get_os_name();
    // These are the per-session values that later events copy through evt(). The token is a new
    // GUID on each start, and every event of the session except the statistic info is filed under
    // it.
    m_evtValues = {
        {"str_user_id", m_devid},
        {"str_device_type", os},
        {"str_dev_type", os},
        {"u32_network_type", "5"},
        {"token", zvf_create_guid()},
        {"str_package_name", zvf_get_app_name()},
        {"dev_uuid", m_devid},
        {"str_app_version", zvf_get_app_version()},
        {"str_opengl_version", GLVersionForReports()},
    };
    m_lastBlockCount = -1;
    // A nonzero m_beginTime marks that the real-time statistic info has not yet been sent for this
    // session.
    m_beginTime = WholeSecondsMs();
    // Setting the report time here starts the first status interval at start() rather than at the
    // first update.
    m_lastReportTime = static_cast<int64_t>(NowMs());
    m_isBegin = false;
    ZVLOG(ZVLOG_INFO, "m_devid: %s, m_realTimeMode: %s, m_isp2p: %s, m_url: %s ", m_devid.c_str(),
          TrueFalse(m_realTimeMode), TrueFalse(m_isp2p), zvf_mask_url_secrets(m_url).c_str());
}

std::string ZVCDataReport::evt(const char* key) const {
    auto it = m_evtValues.find(key);
    // A key that was never set, for example any key before start(), reads as an empty string.
    return it == m_evtValues.end() ? std::string() : it->second;
}

void ZVCDataReport::send(int32_t eventId, int32_t moduleId, bool reportStatus,
                         const Values& values) {
    std::string token = evt("token");
    stReportItem item;
    item.streamUrl = m_url;
    item.reportCommon = false;
    item.reportStatus = reportStatus;
    // The event is set up under the session token first, then filled key by key, and only then
    // sent by zvReportEvtGenaral. Values set before the init would have no event to attach to.
    zvReportInitEvtFromItem(token, eventId, moduleId, item);
    for (const auto& [key, value] : values)
        zvReportSetEvtValue(token, key, value, eventId);
    zvReportEvtGenaral(token, eventId);
}

// Push.

void ZVCDataReport::updatePushStatus() {
    // The begin event goes out once, on the first update after status 7012 (the server IP it
    // reports) becomes non-empty. m_isBegin then keeps it from repeating and enables the status
    // events.
    if (!m_isBegin && !getStringStatus(7012).empty()) {
        reportPushBeginEvt(false);
        m_isBegin = true;
    }
    // After reset the report time is 0, so the first update starts the interval at that call.
    if (m_lastReportTime <= 0)
        m_lastReportTime = static_cast<int64_t>(NowMs());
    // At most one status event per call. For example, a last report at 10000 and a call at 13600
    // give 3600 > 3500, so it sends and the next interval counts from 13600. Calls made more than
    // 3500 ms apart still send only one.
    if (m_isBegin && ElapsedMsSince(static_cast<uint64_t>(m_lastReportTime)) >
                         static_cast<uint64_t>(m_reportInterval)) {
        reportPushStatusEvt();
        m_lastReportTime = static_cast<int64_t>(NowMs());
    }
}

void ZVCDataReport::stopPush() {
    if (m_isBegin) {
        reportPushEndEvt();
    } else {
        ZVLOG(ZVLOG_WARN, "push %s failed!", zvf_mask_url_secrets(m_url).c_str());
        // When the session never began, the begin event is sent as failed. Its DNS and connect
        // times become "-1" and its server IP empty, so a push that never reached a server is
        // still recorded.
        reportPushBeginEvt(true);
    }
    m_isBegin = false;
}

void ZVCDataReport::reportPushBeginEvt(bool failed) {
    // Status 7009 is the base stamp. The DNS and connect times below are spans from it, for
    // example 7010 = 1300 and 7009 = 1000 give a DNS time of "300".
    int64_t created = getIntStatus(7009);
    send(40001, kReportModulePush, false,
         {
             {"u64_timestamp", zvLongLongToString(SystemTick())},
             {"str_device_type", evt("str_device_type")},
             {"u32_network_type", evt("u32_network_type")},
             {"u32_dns_time", failed ? "-1" : SinceStamp(getIntStatus(7010), created)},
             {"u32_server_ip", failed ? std::string() : getStringStatus(7012)},
             {"u32_connect_server_time", failed ? "-1" : SinceStamp(getIntStatus(7011), created)},
             {"u32_video_resolution", getStringStatus(4003)},
             {"u32_video_bitrate", zvLongLongToString(getIntStatus(4002))},
             {"u32_audio_samplerate", zvLongLongToString(getIntStatus(4004))},
             {"str_user_id", evt("str_user_id")},
             {"str_app_version", evt("str_app_version")},
             {"dev_uuid", evt("dev_uuid")},
             {"str_package_name", evt("str_package_name")},
             {"u32_channel_type", zvLongLongToString(getIntStatus(7013))},
             {"str_opengl_version", evt("str_opengl_version")},
         });
}

void ZVCDataReport::reportPushStatusEvt() {
    send(40000, kReportModulePush, true,
         {
             {"u32_avg_audio_bitrate", zvLongLongToString(getIntStatus(7002))},
             {"u32_avg_video_bitrate", zvLongLongToString(getIntStatus(7001))},
             {"u32_avg_net_speed", zvLongLongToString(getIntStatus(7004) + getIntStatus(7003))},
             {"u32_fps", zvDoubleToString(getDoubleStatus(4001))},
             {"u32_avg_cache_size", zvLongLongToString(getIntStatus(7005))},
             {"u32_cpu_usage", Per1000(zvf_system_cpu_usage())},
             {"str_stream_url", m_url},
             {"u32_app_cpu_usage", Per1000(zvf_process_cpu_usage(0))},
             {"str_app_version", evt("str_app_version")},
             {"u32_channel_type", zvLongLongToString(getIntStatus(7013))},
             {"u32_hw_enc", zvLongLongToString(getIntStatus(4005))},
             {"str_dev_type", evt("str_dev_type")},
             {"str_server_ip", getStringStatus(7012)},
             {"str_quic_connection_id", ""},
             {"str_quic_connection_stats", ""},
         });
}

void ZVCDataReport::reportPushEndEvt() {
    int64_t started = getIntStatus(7009);
    Values values = {
        {"u64_timestamp", zvLongLongToString(SystemTick())},
        {"u32_result", zvLongLongToString((static_cast<int64_t>(NowMs()) - started) / 1000)},
        {"str_user_id", evt("str_user_id")},
        {"str_package_name", evt("str_package_name")},
        {"str_app_version", evt("str_app_version")},
        {"dev_uuid", evt("dev_uuid")},
        {"u32_channel_type", zvLongLongToString(getIntStatus(7013))},
        {"u32_ip_count_quic", zvLongLongToString(getIntStatus(7016))},
        {"u32_connect_count_quic", zvLongLongToString(getIntStatus(7017))},
        {"u32_connect_count_tcp", zvLongLongToString(getIntStatus(7018))},
    };
    std::string token = evt("token");
    stReportItem item;
    item.streamUrl = m_url;
    item.reportCommon = false;
    // The event is built here the same way send does it, except that reportStatus is not assigned
    // and a debug line is logged before sending.
    zvReportInitEvtFromItem(token, 40002, kReportModulePush, item);
    for (const auto& [key, value] : values)
        zvReportSetEvtValue(token, key, value, 40002);
    ZVLOG(ZVLOG_DEBUG, "ZVLivePushStatsCollection reportEndEvt");
    zvReportEvtGenaral(token, 40002);
}

// Play.

void ZVCDataReport::updatePlayStatus() {
    // Play begins once either status 6001 or 7104 is nonzero. Status 7112 equal to 2 selects the
    // real-time events for this session's begin, status and end reports. The mode is not
    // recomputed until the next begin.
    if (!m_isBegin && (getIntStatus(6001) != 0 || getIntStatus(7104) != 0)) {
        m_realTimeMode = getIntStatus(7112) == 2;
        if (m_realTimeMode)
            reportRealTimePlayBeginEvt();
        else
            reportPlayBeginEvt(false);
        m_isBegin = true;
    }
    if (m_lastReportTime <= 0)
        m_lastReportTime = static_cast<int64_t>(NowMs());
    if (m_isBegin && ElapsedMsSince(static_cast<uint64_t>(m_lastReportTime)) >
                         static_cast<uint64_t>(m_reportInterval)) {
        if (m_realTimeMode)
            reportRealTimePlayStatusEvt();
        else
            reportPlayStatusEvt();
        m_lastReportTime = static_cast<int64_t>(NowMs());
    }
}

void ZVCDataReport::stopPlay() {
    if (m_isBegin) {
        if (m_realTimeMode)
            reportRealTimePlayEndEvt();
        else
            reportPlayEndEvt();
    } else {
        ZVLOG(ZVLOG_WARN, "play %s failed!", zvf_mask_url_secrets(m_url).c_str());
        reportPlayBeginEvt(true);
    }
    if (m_realTimeMode)
        reportRealTimePlayStatisticInfo();
    m_isBegin = false;
}

std::string ZVCDataReport::blockCountDelta() {
    int64_t count = getIntStatus(6004);
    int64_t delta = 0;
    // The first call after start only records the count and returns "0". Later calls return the
    // growth since the previous call. For example, counts 4, 7, 5 give "0", "3", then "0", and the
    // baseline drops to 5.
    if (m_lastBlockCount != -1 && count > m_lastBlockCount)
        delta = count - m_lastBlockCount;
    m_lastBlockCount = count;
    return zvLongLongToString(delta);
}

void ZVCDataReport::reportPlayBeginEvt(bool failed) {
    int64_t created = getIntStatus(7107);
    send(
        40101, kReportModulePlay, false,
        {
            {"u64_timestamp", zvLongLongToString(SystemTick())},
            {"str_device_type", evt("str_device_type")},
            {"u32_network_type", evt("u32_network_type")},
            {"u32_dns_time", failed ? "-1" : SinceStamp(getIntStatus(7108), created)},
            {"u32_connect_server_time", failed ? "-1" : SinceStamp(getIntStatus(7109), created)},
            {"u32_server_ip", failed ? std::string() : getStringStatus(7110)},
            {"u32_stream_begin", "-1"},
            {"u32_first_frame_down",
             failed ? "-1" : zvLongLongToString(getIntStatus(7103) - created)},
            {"u32_first_i_frame", failed ? "-1" : zvLongLongToString(getIntStatus(6001) - created)},
            {"str_user_id", evt("str_user_id")},
            {"str_package_name", evt("str_package_name")},
            {"str_app_version", evt("str_app_version")},
            {"dev_uuid", evt("dev_uuid")},
            {"u32_isp2p", m_isp2p ? "1" : "0"},
        });
    if (!failed)
        ZVLOG(ZVLOG_DEBUG, "ZVCDataReport reportPlayBeginEvt");
}

void ZVCDataReport::reportPlayStatusEvt() {
    send(40100, kReportModulePlay, true,
         {
             {"u32_avg_net_speed", zvLongLongToString(getIntStatus(7102) + getIntStatus(7101))},
             {"u32_fps", zvDoubleToString(getDoubleStatus(6002))},
             {"u32_avg_block_count", blockCountDelta()},
             {"u32_avg_cache_count", zvLongLongToString(getIntStatus(2006))},
             {"u32_app_cpu_usage", Per1000(zvf_process_cpu_usage(0))},
             {"u32_cpu_usage", Per1000(zvf_system_cpu_usage())},
             {"str_app_version", evt("str_app_version")},
             {"u32_isp2p", m_isp2p ? "1" : "0"},
         });
}

void ZVCDataReport::reportPlayEndEvt() {
    send(40102, kReportModulePlay, false,
         {
             {"u64_timestamp", zvLongLongToString(SystemTick())},
             {"u32_result", zvLongLongToString(static_cast<int64_t>(
                                ElapsedMsSince(static_cast<uint64_t>(getIntStatus(7107))) / 1000))},
             {"u32_avg_block_time", zvLongLongToString(getIntStatus(6003))},
             {"str_app_version", evt("str_app_version")},
             {"u32_isp2p", m_isp2p ? "1" : "0"},
             {"u32_first_i_frame", zvLongLongToString(getIntStatus(6001) - getIntStatus(7107))},
             {"u32_avg_load", zvLongLongToString(getIntStatus(2001))},
             {"u32_load_cnt", zvLongLongToString(getIntStatus(2002))},
             {"u32_max_load", zvLongLongToString(getIntStatus(2003))},
             {"u32_speed_cnt", zvLongLongToString(getIntStatus(2004))},
             {"u32_nodata_cnt", zvLongLongToString(getIntStatus(2005))},
         });
}

void ZVCDataReport::reportRealTimePlayBeginEvt() {
    // The real-time status and end events measure play time from this stamp, for example a begin
    // at 5000 and a status at 65000 give a playtime of 60 seconds.
    m_realTimeBeginTime = static_cast<int64_t>(NowMs());
    int64_t created = getIntStatus(7107);
    send(40501, kReportModulePlay, false,
         {
             {"u64_timestamp", zvLongLongToString(SystemTick())},
             {"str_device_type", evt("str_device_type")},
             {"u32_network_type", evt("u32_network_type")},
             {"u32_dns_time", SinceStamp(getIntStatus(7108), created)},
             {"u32_server_ip", getStringStatus(7110)},
             {"u32_connect_server_time", SinceStamp(getIntStatus(7109), created)},
             {"u32_stream_begin", "-1"},
             {"u32_first_frame_down", zvLongLongToString(getIntStatus(7103) - created)},
             {"u32_first_i_frame", zvLongLongToString(getIntStatus(6001) - created)},
             {"str_package_name", evt("str_package_name")},
             {"str_app_version", zvf_get_app_version()},
             {"str_dev_uuid", evt("dev_uuid")},
             {"u32_max_cache_time", zvLongLongToString(getIntStatus(2013))},
             {"u32_min_cache_time", zvLongLongToString(getIntStatus(2012))},
             {"u64_err_code", zvLongLongToString(getIntStatus(7105))},
             {"str_err_info", getStringStatus(7106)},
             {"u32_link_type", zvLongLongToString(getIntStatus(7112))},
             {"u32_channel_type", zvLongLongToString(getIntStatus(7111))},
         });
    ZVLOG(ZVLOG_DEBUG, "ZVCDataReport reportRealTimePlayBeginEvt");
}

void ZVCDataReport::reportRealTimePlayStatusEvt() {
    int64_t playSeconds = (static_cast<int64_t>(NowMs()) - m_realTimeBeginTime) / 1000;
    send(40500, kReportModulePlay, true,
         {
             {"u32_net_speed", zvLongLongToString(getIntStatus(7102) + getIntStatus(7101))},
             {"u32_fps", zvDoubleToString(getDoubleStatus(6002))},
             {"u32_video_block_count", blockCountDelta()},
             {"u32_video_cache_count", zvLongLongToString(getIntStatus(2006))},
             {"u32_cpu_usage", Per1000(zvf_system_cpu_usage())},
             {"u32_app_cpu_usage", Per1000(zvf_process_cpu_usage(0))},
             {"str_app_version", zvf_get_app_version()},
             {"str_device_type", evt("str_device_type")},
             {"u32_video_decode_type", getIntStatus(5002) != 0 ? "1" : "2"},
             {"u32_audio_decode_type", getIntStatus(2015) != 0 ? "1" : "2"},
             {"u32_network_type", evt("u32_network_type")},
             {"u32_video_cache_time", zvLongLongToString(getIntStatus(6007))},
             {"u32_audio_cache_time", zvLongLongToString(getIntStatus(2010))},
             {"u32_audio_jitter", zvLongLongToString(getIntStatus(2011))},
             {"u32_audio_drop", zvLongLongToString(getIntStatus(2014))},
             {"u64_playtime", zvLongLongToString(playSeconds)},
             {"u32_link_type", zvLongLongToString(getIntStatus(7112))},
             {"u32_channel_type", zvLongLongToString(getIntStatus(7111))},
         });
}

void ZVCDataReport::reportRealTimePlayEndEvt() {
    // The block average divides the total duration by this count and gives 0 when it is 0, for
    // example 900 over 3 blocks gives 300.
    int64_t blocks = getIntStatus(6003);
    int64_t playSeconds = (static_cast<int64_t>(NowMs()) - m_realTimeBeginTime) / 1000;
    send(40502, kReportModulePlay, false,
         {
             {"u64_begin_timestamp", zvLongLongToString(m_realTimeBeginTime)},
             {"u64_end_timestamp", zvLongLongToString(SystemTick())},
             {"u64_playtime", zvLongLongToString(playSeconds)},
             {"str_device_type", evt("str_device_type")},
             {"u32_network_type", evt("u32_network_type")},
             {"u32_server_ip", getStringStatus(7110)},
             {"str_user_id", evt("str_user_id")},
             {"str_package_name", evt("str_package_name")},
             {"str_app_version", zvf_get_app_version()},
             {"dev_uuid", evt("dev_uuid")},
             {"u64_block_count", zvLongLongToString(blocks)},
             {"u64_block_duration_max", zvLongLongToString(getIntStatus(6005))},
             {"u64_block_duration_avg",
              zvLongLongToString(blocks > 0 ? getIntStatus(6006) / blocks : 0)},
             {"u64_jitter_cache_max", zvLongLongToString(getIntStatus(6009))},
             {"u64_jitter_cache_avg", zvLongLongToString(getIntStatus(6008))},
             {"u64_audio_cache_avg", "0"},
             {"u32_link_type", zvLongLongToString(getIntStatus(7112))},
             {"u32_avg_load", zvLongLongToString(getIntStatus(2001))},
             {"u32_load_cnt", zvLongLongToString(getIntStatus(2002))},
             {"u32_max_load", zvLongLongToString(getIntStatus(2003))},
             {"u32_channel_type", zvLongLongToString(getIntStatus(7111))},
             {"u32_ip_count_quic", zvLongLongToString(getIntStatus(7113))},
             {"u32_connect_count_quic", zvLongLongToString(getIntStatus(7114))},
             {"u32_connect_count_tcp", zvLongLongToString(getIntStatus(7115))},
         });
}

void ZVCDataReport::reportRealTimePlayStatisticInfo() {
    if (m_beginTime == 0)
        return;
    // Both stamps are whole seconds, so total_time is a multiple of 1000 ms, for example begin
    // 12000 and now 72000 give "60000".
    int64_t now = WholeSecondsMs();
    int64_t blocks = getIntStatus(6004);
    // A std::map is iterated in key order, so the keys are set and logged alphabetically, not in
    // the order written here.
    std::map<std::string, std::string> values = {
        {"stream_url", m_url},
        {"bizid", zvGetUrlParam("bizid", m_url)},
        {"stream_id", zvGetStreamNameFromUrl(m_url)},
        {"err_code", zvLongLongToString(getIntStatus(7105))},
        {"err_info", getStringStatus(7106)},
        {"channel_type", zvLongLongToString(getIntStatus(7111))},
        {"start_time", zvTimeToString(static_cast<int32_t>(m_beginTime / 1000))},
        {"end_time", zvTimeToString(static_cast<int32_t>(now / 1000))},
        {"total_time", zvLongLongToString(now - m_beginTime)},
        {"block_count", zvLongLongToString(blocks)},
        {"block_duration_max", zvLongLongToString(getIntStatus(6005))},
        {"block_duration_avg", zvLongLongToString(blocks > 0 ? getIntStatus(6006) / blocks : 0)},
        {"jitter_cache_max", "0"},
        {"jitter_cache_avg", "0"},
    };
    // Unlike the other events, this one gets its own fresh GUID rather than the session token, and
    // it is filed under the push module as a common "LINKMIC" event.
    std::string token = zvf_create_guid();
    stReportItem item;
    item.eventComm = "LINKMIC";
    item.reportCommon = true;
    item.reportStatus = false;
    zvReportInitEvtFromItem(token, 40402, kReportModulePush, item);
    for (const auto& [key, value] : values) {
        zvReportSetEvtValue(token, key, value, 40402);
        // Secrets are masked only in the log line; the reported stream_url keeps the full URL.
        std::string shown = key == "stream_url" ? zvf_mask_url_secrets(value) : value;
        ZVLOG(ZVLOG_WARN, "RealTimePlayStatisticInfo: %s = %s", key.c_str(), shown.c_str());
    }
    zvReportEvtGenaral(token, 40402);
    // Clearing the begin time makes later calls return early until the next start() sets it again.
    m_beginTime = 0;
}
