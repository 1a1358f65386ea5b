// Reading the camera kit's script: one fact a line, a word and then
// key=value words; name= and text= take the rest of the line; blank lines
// and '#' lines are skipped. A script that cannot be used is reported once
// on stderr and leaves no device.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "dshow_script.h"

namespace DShow {

namespace {

// Thrown by every check in this file and caught only in Load, which turns the reason into one
// stderr line and drops the whole script.
struct ScriptError {
    std::string reason;
};

// One split script line: its first word, and its key=value words with each key at most once.
struct Line {
    std::string directive;
    std::map<std::string, std::string> words;
};

// Splits a line at spaces and tabs. Load passes only lines with a non-blank character, so the
// first find never yields npos here. A name= or text= word ends the scan and keeps everything
// after '=', inner spaces included, with trailing spaces, tabs and '\r' trimmed: "camera
// name=First  Camera  " gives the name "First  Camera". Any key after it on that line becomes part
// of the value.
Line Split(const std::string& text) {
    Line line;
    size_t p = text.find_first_not_of(" \t");
    size_t end = text.find_first_of(" \t", p);
    line.directive = text.substr(p, end == std::string::npos ? std::string::npos : end - p);
    p = end;
    while (p != std::string::npos) {
        p = text.find_first_not_of(" \t", p);
        if (p == std::string::npos)
            break;
        size_t eq = text.find('=', p);
        size_t space = text.find_first_of(" \t", p);
        // A word with no '=', or with a space before its '=', is refused. So "result" alone, or "a
        // b=c", fails here.
        if (eq == std::string::npos || (space != std::string::npos && space < eq))
            throw ScriptError{"expected key=value at " + text.substr(p)};
        std::string key = text.substr(p, eq - p);
        // Repeats are refused before the map could overwrite the first value.
        if (line.words.count(key))
            throw ScriptError{"repeated " + key};
        if (key == "name" || key == "text") {
            std::string value = text.substr(eq + 1);
            size_t last = value.find_last_not_of(" \t\r");
            value.resize(last == std::string::npos ? 0 : last + 1);
            line.words[key] = value;
            break;
        }
        // An ordinary value runs from after '=' to the next space or tab, so "a=b=c" gives key "a"
        // and value "b=c".
        space = text.find_first_of(" \t", eq);
        line.words[key] =
            text.substr(eq + 1, space == std::string::npos ? std::string::npos : space - eq - 1);
        p = space;
    }
    return line;
}

// Reads typed values from one line and remembers which keys were read, so CheckAllUsed can reject
// keys that no directive asked for.
class Reader {
public:
    explicit Reader(Line line) : line_(std::move(line)) {}

    // Has does not count as reading: a key seen only through Has still fails CheckAllUsed.
    bool Has(const std::string& key) const { return line_.words.count(key) != 0; }
    // Marks the key used before the length check, so a value over kMaxText characters fails as
    // "too long", not as "unknown key".
    const std::string& Text(const std::string& key) {
        auto it = line_.words.find(key);
        if (it == line_.words.end())
            throw ScriptError{"missing " + key};
        used_.push_back(key);
        if (it->second.size() > kMaxText)
            throw ScriptError{"too long: " + key};
        return it->second;
    }
    int64_t Number(const std::string& key, int64_t min, int64_t max) {
        return Parse(key, Text(key), min, max);
    }
    // Only unsigned digits pass, so "-3" is "not a number" rather than out of range. The limit of
    // 18 digits keeps every accepted value below 10^18, inside int64_t, before strtoll runs.
    static int64_t Parse(const std::string& key, const std::string& v, int64_t min, int64_t max) {
        if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos)
            throw ScriptError{"not a number: " + key};
        int64_t n = std::strtoll(v.c_str(), nullptr, 10);
        if (n < min || n > max)
            throw ScriptError{"out of range: " + key};
        return n;
    }
    // "<a><sep><b>"
    std::pair<int64_t, int64_t> Pair(const std::string& key, char sep, int64_t min, int64_t max) {
        // Splits at the first sep only, so "1x2x3" puts "2x3" in the second half, which then fails
        // Parse. Both halves share the key's name and range.
        const std::string& v = Text(key);
        size_t at = v.find(sep);
        if (at == std::string::npos)
            throw ScriptError{std::string("expected <a>") + sep + "<b>: " + key};
        return {Parse(key, v.substr(0, at), min, max), Parse(key, v.substr(at + 1), min, max)};
    }
    // Runs after the directive has read its keys. An unread key is an error even though the line's
    // effects were already applied, since any error discards the whole script.
    void CheckAllUsed() const {
        for (const auto& word : line_.words) {
            bool used = false;
            for (const std::string& u : used_)
                used = used || u == word.first;
            if (!used)
                throw ScriptError{"unknown key " + word.first};
        }
    }

private:
    Line line_;
    std::vector<std::string> used_;
};

// Format codes are cast straight to VideoFormat, so only the listed codes are accepted. For
// example, 250 gives "unknown format".
bool KnownFormat(int64_t code) {
    switch (code) {
        case 100:
        case 101:
        case 200:
        case 201:
        case 202:
        case 203:
        case 300:
        case 301:
        case 302:
        case 303:
        case 400:
        case 401:
            return true;
        default:
            return false;
    }
}

// The header's one-frame-a-minute bound is 60 x 10000000, so there are 10,000,000 interval units a
// second. 10000000 / 30 truncates to 333333, which is 30 fps; kSlowest is one frame a second.
constexpr long long kFastest = 10000000LL / 30;
constexpr long long kSlowest = 10000000LL;

// Two formats times three fixed sizes gives six modes, each with min equal to max.
std::vector<VideoInfo> DefaultCaps() {
    std::vector<VideoInfo> caps;
    for (VideoFormat format : {VideoFormat::I420, VideoFormat::MJPEG}) {
        for (auto size :
             {std::make_pair(640, 480), std::make_pair(1280, 720), std::make_pair(1920, 1080)}) {
            VideoInfo info;
            info.minCX = info.maxCX = size.first;
            info.minCY = info.maxCY = size.second;
            info.minInterval = kFastest;
            info.maxInterval = kSlowest;
            info.format = format;
            caps.push_back(info);
        }
    }
    return caps;
}

// One camera with the six default modes. It is the device list when no script is named, and the
// starting point that a script edits.
std::shared_ptr<Script> DefaultScript() {
    auto script = std::make_shared<Script>();
    ScriptCamera camera;
    camera.name = "Stand-in Camera";
    camera.caps = DefaultCaps();
    script->cameras.push_back(camera);
    return script;
}

// Applies lines in file order to a fresh default script. A line may only name a camera index
// already present, so camera lines must come before the lines that refer to them.
class Parser {
public:
    void Apply(const std::string& text) {
        // Split runs first, so its errors (bad word, repeated key) come before "unknown line".
        Reader r(Split(text));
        const std::string directive = Directive(text);
        if (directive == "camera") {
            // Allows up to kMaxCameras camera lines. The first one drops the default camera, so a
            // script with any camera line lists only its own cameras.
            if (explicit_cameras_ == kMaxCameras)
                throw ScriptError{"too many cameras"};
            if (!explicit_cameras_)
                script_->cameras.clear();
            ScriptCamera camera;
            camera.name = r.Text("name");
            script_->cameras.push_back(camera);
            explicit_cameras_++;
            // A new camera starts with no modes. Clearing this flag keeps later caps lines from
            // wiping modes already given.
            default_caps_ = false;
        } else if (directive == "caps") {
            ScriptCamera& c = Camera(r);
            // Only the first caps line aimed at the untouched default camera clears its six
            // default modes. Later caps lines append.
            if (default_caps_) {
                c.caps.clear();
                default_caps_ = false;
            }
            if (c.caps.size() == kMaxCaps)
                throw ScriptError{"too many caps"};
            VideoInfo info;
            // Every field is read before any comparison, so a malformed field is reported before
            // "min above max". With min=1 the error is "expected <a>x<b>: min".
            int64_t format = r.Number("format", 0, 1000);
            if (!KnownFormat(format))
                throw ScriptError{"unknown format"};
            info.format = static_cast<VideoFormat>(format);
            auto min = r.Pair("min", 'x', 1, kMaxSide);
            auto max = r.Pair("max", 'x', 1, kMaxSide);
            // Without step=, every whole-pixel size between min and max is offered.
            std::pair<int64_t, int64_t> step{1, 1};
            if (r.Has("step"))
                step = r.Pair("step", 'x', 1, kMaxSide);
            auto interval = r.Pair("interval", '-', 1, kMaxInterval);
            if (min.first > max.first || min.second > max.second)
                throw ScriptError{"min above max"};
            if (interval.first > interval.second)
                throw ScriptError{"interval range reversed"};
            info.minCX = static_cast<int>(min.first);
            info.minCY = static_cast<int>(min.second);
            info.maxCX = static_cast<int>(max.first);
            info.maxCY = static_cast<int>(max.second);
            info.granularityCX = static_cast<int>(step.first);
            info.granularityCY = static_cast<int>(step.second);
            info.minInterval = interval.first;
            info.maxInterval = interval.second;
            c.caps.push_back(info);
        } else if (directive == "deliver") {
            // fps runs from 1 to kMaxDeliverFps. The 0 that ScriptCamera keeps for "the configured
            // rate" cannot be written here.
            Camera(r).deliver_fps = static_cast<int>(r.Number("fps", 1, kMaxDeliverFps));
        } else if (directive == "start") {
            ScriptCamera& c = Camera(r);
            // Maps the three spellings to Result; anything else ends the script.
            const std::string& result = r.Text("result");
            if (result == "ok")
                c.start_result = Result::Success;
            else if (result == "inuse")
                c.start_result = Result::InUse;
            else if (result == "error")
                c.start_result = Result::Error;
            else
                throw ScriptError{"result is ok, inuse or error"};
        } else if (directive == "unplug") {
            ScriptCamera& c = Camera(r);
            c.unplug = true;
            c.unplug_at_ms = r.Number("at_ms", 0, kMaxAtMs);
            // Without back_ms the camera stays gone (-1). A back_ms equal to at_ms is allowed.
            c.back_at_ms = r.Has("back_ms") ? r.Number("back_ms", 0, kMaxAtMs) : -1;
            if (c.back_at_ms >= 0 && c.back_at_ms < c.unplug_at_ms)
                throw ScriptError{"back_ms before at_ms"};
        } else if (directive == "log") {
            ScriptLog log;
            // Log lines belong to no camera, and type is limited to 0..3.
            log.at_ms = r.Number("at_ms", 0, kMaxAtMs);
            log.type = static_cast<int>(r.Number("type", 0, 3));
            log.text = r.Text("text");
            script_->logs.push_back(log);
        } else {
            throw ScriptError{"unknown line " + directive};
        }
        // Each branch above has read every key it accepts, so anything left over is an unknown
        // key.
        r.CheckAllUsed();
    }

    std::shared_ptr<Script> Result() { return script_; }

private:
    // Same first-word scan as Split.
    static std::string Directive(const std::string& text) {
        size_t p = text.find_first_not_of(" \t");
        size_t end = text.find_first_of(" \t", p);
        return text.substr(p, end == std::string::npos ? std::string::npos : end - p);
    }
    ScriptCamera& Camera(Reader& r) {
        // Bounds the index to 0..15 as a number first, then against the cameras present:
        // "camera=1" with one camera gives "no such camera".
        int64_t i = r.Number("camera", 0, kMaxCameras - 1);
        if (i >= static_cast<int64_t>(script_->cameras.size()))
            throw ScriptError{"no such camera"};
        return script_->cameras[static_cast<size_t>(i)];
    }

    // Each Parser builds its own default script, so edits here never touch a script already handed
    // out.
    std::shared_ptr<Script> script_ = DefaultScript();
    int explicit_cameras_ = 0;
    bool default_caps_ = true;
};

// Any failure, whether an unreadable file or a bad line, yields an empty Script with no cameras,
// not the default. The first bad line stops reading.
std::shared_ptr<Script> Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "camera stand-in: %s:0: cannot be read\n", path.c_str());
        return std::make_shared<Script>();
    }
    Parser parser;
    std::string text;
    size_t number = 0;
    while (std::getline(in, text)) {
        // Counts every line read, blank and comment lines included, so reported numbers match the
        // file's 1-based lines.
        number++;
        try {
            if (number > kMaxLines)
                throw ScriptError{"too many lines"};
            // Length is checked before '\r' is dropped, so a CRLF line has one character less
            // room.
            if (text.size() > kMaxLine)
                throw ScriptError{"line too long"};
            if (!text.empty() && text.back() == '\r')
                text.pop_back();
            size_t first = text.find_first_not_of(" \t");
            // Skips blank lines and lines whose first non-blank character is '#'. A '#' later in a
            // line is part of the line.
            if (first == std::string::npos || text[first] == '#')
                continue;
            parser.Apply(text);
        } catch (const ScriptError& e) {
            std::fprintf(stderr, "camera stand-in: %s:%zu: %s\n", path.c_str(), number,
                         e.reason.c_str());
            return std::make_shared<Script>();
        }
    }
    return parser.Result();
}

}  // namespace

// Returns the cached script while the key stays the same, so a bad script is parsed, and reported,
// only once per change.
std::shared_ptr<Script> CurrentScript() {
    // Never destroyed: a thread may open a camera while the process exits.
    struct Loaded {
        std::mutex mutex;
        std::shared_ptr<Script> current;
        std::string key;
    };
    static Loaded* const loaded = new Loaded;

    // An unset or empty variable gives an empty key and the default script.
    const char* path = std::getenv("PAVOK_CAMERA_SCRIPT");
    std::string key;
    if (path && *path) {
        struct stat st;
        std::ostringstream k;
        k << path;
        // The key joins the path with the file's modification time, to the nanosecond, and its
        // size, so rewriting the file in place changes the key. If stat fails, the key is the path
        // alone and Load reports the read failure once.
        if (stat(path, &st) == 0)
            k << '|' << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec << '|' << st.st_size;
        key = k.str();
    }
    std::lock_guard<std::mutex> guard(loaded->mutex);
    // Reloads when nothing is cached yet or the key has changed. Going from a script back to no
    // variable reloads the default, because the key becomes empty.
    if (!loaded->current || key != loaded->key) {
        loaded->current = key.empty() ? DefaultScript() : Load(path);
        loaded->key = key;
    }
    // Callers hold the shared_ptr, so a script in use outlives a reload.
    return loaded->current;
}

}  // namespace DShow
