// Requests and answers of the two address services.
#include "network/ZVCAddrsFetcher.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <cstdlib>
#include <regex>

#include "basic/ZVCSettings.h"
#include "basic/datareport/zvreport.h"
#include "basic/log/zvlog.h"
#include "basic/zvf_json.h"
#include "basic/zvf_util.h"

namespace {

const char kSource[] = "..\\..\\..\\cpp\\network\\ZVCAddrsFetcher";
#define FLOG(level, ...) zvf_log((level), kSource, __LINE__, __PRETTY_FUNCTION__, __VA_ARGS__)

constexpr char kUploadProxyPort[] = "10001";
constexpr char kPlayProxyPort[] = "10002";
constexpr char kForwardNum[] = "5";
// A JSON answer larger than this is not parsed (the HTTP layer bounds it too).
constexpr size_t kMaxJson = 1 << 20;

std::string ProxyAddress() {
    std::string** holder = zvGetProxyAddress();
    return holder && *holder ? **holder : std::string();
}

std::string ServiceUrl(const char* hostSetting, const char* path) {
    return "https://" + zv_setting_string(hostSetting, "") + path;
}

// Accepts only non-empty text of at most kMaxJson bytes that parses to a JSON object; an array or
// a scalar at the top level counts as failure, just like bad syntax.
bool ParseObject(const std::string& json, rapidjson::Document* doc) {
    if (json.empty() || json.size() > kMaxJson)
        return false;
    return zvf_parse_json(json.data(), json.size(), doc) && doc->IsObject();
}

// The value of the leading decimal digits (0 without any), capped so that
// a long run cannot overflow.
int64_t LeadingDigits(const std::string& text) {
    // The cap check runs before each step, so value*10+9 can never pass INT64_MAX; "12x" gives 12,
    // "x12" gives 0, and a very long run of digits stops at the cap instead of wrapping.
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || value > (INT64_MAX - 9) / 10)
            break;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::string zvf_replace_url_with_ip(const std::string& url, const std::string& ip,
                                    const std::string& port) {
    // Never destroyed: a session's thread may connect while the process
    // exits.
    static const std::regex* const pattern =
        new std::regex(R"((://)([\w-]+\.)+[\w-]+(:\d+)?(/))", std::regex::ECMAScript);
    std::string replaced = std::regex_replace(url, *pattern, "://" + ip + ":" + port + "/");
    FLOG(ZVLOG_INFO, "new url:%s", zvf_mask_url_secrets(replaced).c_str());
    return replaced;
}

// --- upload addresses ---

ZVCUploadAddrsFetcher::~ZVCUploadAddrsFetcher() {
    cancel();
    join();
}

void ZVCUploadAddrsFetcher::fetchUploadAddrs(const std::string& url, int channelType,
                                             Completion completion) {
    // With a proxy set, no request goes out at all and the completion runs at once on the caller's
    // thread.
    std::string proxy = ProxyAddress();
    if (!proxy.empty()) {
        // Without a completion, the proxy path returns before doing anything, so no headers are
        // added either.
        if (!completion)
            return;
        FLOG(ZVLOG_INFO, "hook push proxy: %s", proxy.c_str());
        std::vector<ZVSAddrItem> items;
        // Channel type 1 leaves out the entry flagged true and type 2 the one flagged false; any
        // other value gets both entries, and both use the upload proxy port.
        if (channelType != 1)
            items.push_back({proxy, kUploadProxyPort, true});
        if (channelType != 2)
            items.push_back({proxy, kUploadProxyPort, false});
        completion(items, false);
        return;
    }
    addHeader("forward_stream", url);
    addHeader("forward_num", kForwardNum);
    // Types 1 and 2 pass through as they are; every other value, 0 or negative included, is sent
    // as "3".
    addHeader("request_type",
              channelType == 1 || channelType == 2 ? std::to_string(channelType) : "3");
    // An empty body gives an empty list; the quit flag from the fetch is handed on unchanged.
    fetch(ServiceUrl("UploadAddressHost", "/queryip"), "GET",
          [completion](const std::string& body, bool quit) {
              std::vector<ZVSAddrItem> items;
              if (!body.empty())
                  items = ParseAnswer(body);
              if (completion)
                  completion(items, quit);
          });
}

// The message and state fields are only logged. A missing or mistyped content object or list gives
// an empty result, and an element that is not an object is skipped.
std::vector<ZVSAddrItem> ZVCUploadAddrsFetcher::ParseAnswer(const std::string& json) {
    std::vector<ZVSAddrItem> items;
    FLOG(ZVLOG_INFO, "json: %s", zvf_mask_json_secrets(json.substr(0, 4096)).c_str());
    rapidjson::Document doc;
    if (!ParseObject(json, &doc))
        return items;
    if (doc.HasMember("message") && doc["message"].IsString())
        FLOG(ZVLOG_INFO, "message :%s", doc["message"].GetString());
    if (doc.HasMember("state") && doc["state"].IsInt())
        FLOG(ZVLOG_INFO, "state :%d", doc["state"].GetInt());
    if (!doc.HasMember("content") || !doc["content"].IsObject())
        return items;
    const auto& content = doc["content"];
    if (!content.HasMember("list") || !content["list"].IsArray())
        return items;
    for (const auto& element : content["list"].GetArray()) {
        if (!element.IsObject())
            continue;
        ZVSAddrItem item;
        if (element.HasMember("ip") && element["ip"].IsString())
            item.url = element["ip"].GetString();
        if (element.HasMember("port") && element["port"].IsString())
            item.port = element["port"].GetString();
        if (element.HasMember("type") && element["type"].IsString())
            item.isQuic = atoi(element["type"].GetString()) == 2;
        // Every object element adds one item, even when ip, port or type is missing or mistyped;
        // those fields then keep their defaults, and a type whose text does not read as 2 means
        // not QUIC.
        items.push_back(item);
    }
    return items;
}

// --- play addresses ---

ZVCRtmpAacAddrsFetcher::~ZVCRtmpAacAddrsFetcher() {
    cancel();
    join();
}

void ZVCRtmpAacAddrsFetcher::fetchAacAddrs(const std::string& url, int type, int playMode,
                                           Completion completion) {
    std::string proxy = ProxyAddress();
    if (!proxy.empty()) {
        if (!completion)
            return;
        FLOG(ZVLOG_INFO, "hook play proxy: %s", proxy.c_str());
        std::string u = zvf_replace_url_with_ip(url, proxy, kPlayProxyPort);
        // Both entries carry the same rewritten URL, flagged true and then false, with code 0 and
        // the proxy named in the message.
        completion({{u, true}, {u, false}}, {0, "play proxy " + proxy}, false);
        return;
    }
    // Only the accelerated play mode asks the service; every other mode completes at once with no
    // items and code 0.
    if (playMode != kAcceleratedPlayMode) {
        if (completion)
            completion({}, {0, ""}, false);
        return;
    }
    // jsonFromUrl must run before the answer arrives, because it also stores query_, which
    // ParseAnswer appends to each returned URL.
    std::string body = jsonFromUrl(url, type);
    setBody(body);
    addHeader("Content-Type", "text/plain; charset=UTF-8");
    addHeader("Content-Length", std::to_string(body.size()));
    // The callback captures this, so the fetcher has to live until the fetch ends; the destructor
    // cancels and then joins for that reason.
    fetch(ServiceUrl("PlayAddressHost", "/getpulladdr"), "POST",
          [this, completion](const std::string& answer, bool quit) {
              std::vector<ZVSAccRtmpItem> items;
              ZVSAccRtmpResp resp;
              if (!answer.empty())
                  items = ParseAnswer(answer, &resp);
              if (completion)
                  completion(items, resp, quit);
          });
}

std::string ZVCRtmpAacAddrsFetcher::jsonFromUrl(const std::string& url, int type) {
    size_t q = url.find('?');
    size_t end = q == std::string::npos ? url.size() : q;
    size_t slash = url.rfind('/', end == 0 ? 0 : end - 1);
    std::string streamId =
        slash == std::string::npos ? url.substr(0, end) : url.substr(slash + 1, end - slash - 1);
    query_ = q == std::string::npos ? std::string() : url.substr(q + 1);
    int64_t bizid = 0;
    std::string secret, time;
    size_t start = 0;
    while (start < query_.size()) {
        size_t amp = query_.find('&', start);
        // With no '&' left, the length argument is npos and the piece runs to the end of the
        // query.
        std::string piece = query_.substr(start, amp == std::string::npos ? amp : amp - start);
        start = amp == std::string::npos ? query_.size() : amp + 1;
        size_t eq = piece.find('=');
        // A piece with no '=' or with more than one '=' is skipped. When a key repeats, the last
        // value is the one kept.
        if (eq == std::string::npos || piece.find('=', eq + 1) != std::string::npos)
            continue;
        std::string key = piece.substr(0, eq), value = piece.substr(eq + 1);
        if (key == "bizid")
            bizid = LeadingDigits(value);
        else if (key == "zvSecret")
            secret = value;
        else if (key == "zvTime")
            time = value;
        else
            FLOG(ZVLOG_INFO, "uncare key=%s value=%s", key.c_str(),
                 zvf_is_secret_name(key) ? "***" : value.c_str());
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // All five fields are always written, even when their values are empty, and the writer escapes
    // the string values.
    writer.StartObject();
    writer.Key("bizid");
    writer.Int64(bizid);
    writer.Key("stream_id");
    writer.String(streamId.c_str(), (rapidjson::SizeType)streamId.size());
    writer.Key("zvSecret");
    writer.String(secret.c_str(), (rapidjson::SizeType)secret.size());
    writer.Key("zvTime");
    writer.String(time.c_str(), (rapidjson::SizeType)time.size());
    writer.Key("type");
    writer.Int(type);
    writer.EndObject();
    std::string json = buffer.GetString();
    FLOG(ZVLOG_INFO, "json %s", zvf_mask_json_secrets(json).c_str());
    return json;
}

std::vector<ZVSAccRtmpItem> ZVCRtmpAacAddrsFetcher::ParseAnswer(const std::string& json,
                                                                ZVSAccRtmpResp* resp) const {
    std::vector<ZVSAccRtmpItem> items;
    FLOG(ZVLOG_INFO, "json: %s", zvf_mask_json_secrets(json.substr(0, 4096)).c_str());
    rapidjson::Document doc;
    if (!ParseObject(json, &doc))
        return items;
    // resp is filled in only when code is an int and message is a string; otherwise it keeps what
    // the caller put there.
    if (doc.HasMember("code") && doc["code"].IsInt()) {
        resp->code = doc["code"].GetInt();
        FLOG(ZVLOG_INFO, "code :%d", resp->code);
    }
    if (doc.HasMember("message") && doc["message"].IsString()) {
        resp->message = doc["message"].GetString();
        FLOG(ZVLOG_INFO, "message :%s", resp->message.c_str());
    }
    if (!doc.HasMember("pull_addr") || !doc["pull_addr"].IsArray())
        return items;
    for (const auto& element : doc["pull_addr"].GetArray()) {
        if (!element.IsObject())
            continue;
        ZVSAccRtmpItem item;
        if (element.HasMember("rtmp_url") && element["rtmp_url"].IsString())
            item.url = std::string(element["rtmp_url"].GetString()) + "?" + query_;
        if (element.HasMember("proto") && element["proto"].IsInt())
            item.isQuic = element["proto"].GetInt() == 1;
        items.push_back(item);
    }
    return items;
}
