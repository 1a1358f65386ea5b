/*
 * Splits the command line's key=value text, turns code-page text into UTF-8, writes the log and
 * reads the settings file. The log path and the code page are process-wide strings: SetLogFilePath
 * and SetAnsiCodePage must run before WriteLogLine and AnsiToUtf8 read them, and each set replaces
 * the last.
 */
#include "upload_args.h"

#include <iconv.h>
#include <langinfo.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

std::string log_path;
std::string code_page;

// Strips blanks, tabs and line ends from both ends; b is npos only when every character is such a
// one, and then the result is empty.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

void ParseArgPairs(const std::string& text, ArgMap& map) {
    size_t pos = 0;
    // The loop also runs on the empty segment after a trailing "&", and once for empty text; such
    // segments have no "=" and are skipped. For "=v&k&k2=", "=v" is dropped (eq is 0), "k" is
    // dropped (no "="), and k2 is stored with an empty value.
    while (pos <= text.size()) {
        size_t amp = text.find('&', pos);
        if (amp == std::string::npos)
            amp = text.size();
        std::string segment = text.substr(pos, amp - pos);
        size_t eq = segment.find('=');
        // Only the first "=" splits, so "err_type=x=y" keeps "x=y" as the value. emplace never
        // overwrites, so in "k=1&k=2" the first value stays.
        if (eq != std::string::npos && eq > 0)
            map.emplace(segment.substr(0, eq), segment.substr(eq + 1));
        pos = amp + 1;
    }
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    // An empty pattern would match at every position, and the loop would never end.
    if (from.empty())
        return text;
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Stepping past the inserted text keeps the replacement from being searched again: "aaa"
        // with "a" replaced by "aa" gives six letters, not an endless loop.
        pos += to.size();
    }
    return text;
}

void SetAnsiCodePage(const std::string& name) {
    code_page = name;
}

std::string AnsiToUtf8(const std::string& text) {
    // An empty setting takes the current locale's codeset, which is only meaningful once setlocale
    // has run, as main does first.
    const char* from = code_page.empty() ? nl_langinfo(CODESET) : code_page.c_str();
    iconv_t cd = iconv_open("UTF-8", from);
    // When the conversion cannot be opened, the input comes back unchanged.
    if (cd == (iconv_t)-1)
        return text;

    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // ASCII bytes are copied as they are, because they are the same in UTF-8.
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        // One byte at a time: the code pages in question are single-byte
        // ones; a byte without a character becomes U+FFFD.
        char in[1] = {static_cast<char>(c)};
        // Eight bytes hold any single UTF-8 character.
        char buf[8];
        char* inp = in;
        size_t inleft = 1;
        char* outp = buf;
        size_t outleft = sizeof(buf);
        if (iconv(cd, &inp, &inleft, &outp, &outleft) == (size_t)-1)
            out += "\xEF\xBF\xBD";
        else
            out.append(buf, sizeof(buf) - outleft);
        // Resets the converter so that a failed byte leaves no state behind for the next one.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(cd);
    return out;
}

void SetLogFilePath(const std::string& name) {
    log_path = name;
}

void WriteLogLine(const std::string& text) {
    if (log_path.empty())
        return;
    // The file is opened in append mode and closed again for each line, so every line is on disk
    // even if the process ends right after.
    FILE* f = fopen(log_path.c_str(), "ab");
    if (!f) {
        fputs("can't open file\n", stdout);
        return;
    }
    // Each line ends in a blank and a line feed.
    fprintf(f, "%s \n", text.c_str());
    fclose(f);
}

void DebugOutput(const std::string& text) {
    const char* on = getenv("PAVOK_UPLOAD_DEBUG");
    // The variable being unset, empty or starting with "0" keeps the output off; "1" turns it on,
    // and so does "yes".
    if (on && *on && *on != '0')
        fprintf(stderr, "%s\n", text.c_str());
}

std::string ProgramFolder() {
    char buf[PATH_MAX];
    // readlink does not add a terminating NUL, so n gives the length. One byte is held back from
    // the buffer.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return ".";
    std::string path(buf, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

UploadConfig LoadUploadConfig(const std::string& path) {
    // Placeholders: a deployment sets the real endpoints in the file.
    UploadConfig c;
    c.public_upload_url = "http://upload.pavok.invalid/cgi-bin/zrt_rs_upload_fcgi";
    c.internal_upload_url = "http://internal-upload.pavok.invalid/cgi-bin/zrt_rs_upload_fcgi";
    c.feedback_url = "https://feedback.pavok.invalid/feedback/submit";
    c.app_id = "com.pavok.live_pc";
    c.device_id = "00000000";

    // A missing file leaves the defaults in place. Blank lines, lines starting with "#" and lines
    // without "=" are skipped. The value is everything after the first "=", unknown keys are
    // ignored, and a later line for the same key wins.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
        if (key == "public_upload_url")
            c.public_upload_url = value;
        else if (key == "internal_upload_url")
            c.internal_upload_url = value;
        else if (key == "feedback_url")
            c.feedback_url = value;
        else if (key == "app_id")
            c.app_id = value;
        else if (key == "device_id")
            c.device_id = value;
        else if (key == "ca_file")
            c.ca_file = value;
        else if (key == "code_page")
            c.code_page = value;
    }
    return c;
}
