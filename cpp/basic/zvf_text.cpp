/*
 * UTF-8 to wide-string conversion and back, printf-style formatting, path helpers that append
 * backslashes, and masking of secret values in URL and JSON text. The decoder turns each maximal
 * ill-formed sequence into one U+FFFD; the encoder does the same for surrogates and values above
 * U+10FFFF. Secret names are those containing 'secret' or 'token' in any case, and their values
 * become '***'.
 */
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "basic/zvf_util.h"

namespace {

constexpr wchar_t kReplacement = 0xFFFD;
constexpr size_t kPathPartSize = 260;

// The length of the well-formed sequence at `p` (1 to 4), or 0 when it is
// ill-formed; `skip` then gets the length of its maximal ill-formed part,
// which one replacement character stands for.
size_t DecodeOne(const unsigned char* p, size_t left, char32_t* out, size_t* skip) {
    unsigned char lead = p[0];
    if (lead < 0x80) {
        *out = lead;
        return 1;
    }
    size_t need;
    char32_t value;
    unsigned char low = 0x80, high = 0xBF;
    // C0, C1 and F5 to FF never start a valid sequence, and 80 to BF are continuation bytes; all
    // of them take the else branch as one ill-formed byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;  // overlong
        if (lead == 0xED)
            high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;  // overlong
        if (lead == 0xF4)
            high = 0x8F;  // above U+10FFFF
    } else {
        *skip = 1;
        return 0;
    }
    size_t i = 1;
    // Only the first continuation byte has narrowed bounds. Example: E0 9F fails at i=1 since 9F
    // is below A0, so one U+FFFD covers E0 and 9F is then decoded alone as another ill-formed
    // byte.
    for (; i <= need; ++i) {
        // The input ends mid-sequence: the i bytes seen form the ill-formed part.
        if (i >= left) {
            *skip = i;
            return 0;
        }
        unsigned char c = p[i];
        unsigned char lo = i == 1 ? low : 0x80;
        unsigned char hi = i == 1 ? high : 0xBF;
        if (c < lo || c > hi) {
            *skip = i;
            return 0;
        }
        // Example: E2 82 AC gives 2 << 12 | 0x02 << 6 | 0x2C = U+20AC.
        value = (value << 6) | (c & 0x3F);
    }
    *out = value;
    return need + 1;
}

void AppendUtf8(char32_t c, std::string* out) {
    // Replacing these keeps every output sequence well-formed UTF-8.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = kReplacement;
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (c >> 18)));
        out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The system path splitter's parts: drive ("X:"), folder (up to its last
// separator), name and extension (from the name's last dot), each cut to
// 260 characters.
struct PathParts {
    std::string drive, dir, name, ext;
};

PathParts SplitPath(const std::string& path) {
    PathParts parts;
    size_t at = 0;
    // Only a colon at index 1 counts as a drive, as in 'C:'.
    if (path.size() >= 2 && path[1] == ':') {
        parts.drive = path.substr(0, 2);
        at = 2;
    }
    size_t last_separator = path.find_last_of("/\\");
    size_t name_from = at;
    if (last_separator != std::string::npos && last_separator >= at) {
        parts.dir = path.substr(at, last_separator + 1 - at);
        name_from = last_separator + 1;
    }
    std::string rest = path.substr(name_from);
    // The last dot starts the extension. Example: 'C:\a\b.tar.gz' gives drive 'C:', dir '\a\',
    // name 'b.tar', ext '.gz'.
    size_t dot = rest.find_last_of('.');
    if (dot == std::string::npos) {
        parts.name = rest;
    } else {
        parts.name = rest.substr(0, dot);
        parts.ext = rest.substr(dot);
    }
    for (std::string* part : {&parts.drive, &parts.dir, &parts.name, &parts.ext}) {
        if (part->size() > kPathPartSize)
            part->resize(kPathPartSize);
    }
    return parts;
}

}  // namespace

std::wstring zvf_utf8_to_wstring(const std::string& text) {
    std::wstring out;
    // Each wide character comes from at least one byte, so this is the largest size needed.
    out.reserve(text.size());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t left = text.size();
    while (left > 0) {
        char32_t c = 0;
        size_t skip = 0;
        size_t used = DecodeOne(p, left, &c, &skip);
        if (used == 0) {
            out.push_back(kReplacement);
            // skip is at least 1 on every ill-formed path, so the loop always advances.
            used = skip;
        } else {
            out.push_back(static_cast<wchar_t>(c));
        }
        p += used;
        left -= used;
    }
    return out;
}

std::string zvf_wstring_to_utf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text)
        AppendUtf8(static_cast<char32_t>(c), &out);
    return out;
}

// Formats into a 1024-byte stack buffer first; when vsnprintf reports a longer result, it formats
// again into a heap buffer of exactly n+1 bytes with the copied va_list, since args is spent by
// the first pass. out is left unchanged for an empty format, an encoding error or an empty result.
void zvf_string_format(std::string& out, const char* format, ...) {
    if (!format || !*format)
        return;
    char buffer[1024];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    // Example: a 1500-character result fails this test and the heap pass allocates 1501 bytes.
    if (n > 0 && static_cast<size_t>(n) < sizeof(buffer)) {
        out.assign(buffer, static_cast<size_t>(n));
    } else if (n > 0) {
        std::unique_ptr<char[]> whole(new char[static_cast<size_t>(n) + 1]);
        int m = vsnprintf(whole.get(), static_cast<size_t>(n) + 1, format, again);
        if (m > 0)
            out.assign(whole.get(), static_cast<size_t>(m));
    }
    va_end(again);
}

std::string zvf_int_to_string(int value) {
    return std::to_string(value);
}

// Appends a backslash even to slash-separated paths; an empty path stays empty.
std::string zvf_path_add_separator(const std::string& path) {
    if (path.empty() || path.back() == '\\' || path.back() == '/')
        return path;
    return path + "\\";
}

// Example: 'a/b/c.txt' gives 'a/b\', a path without separators has one appended, so 'file' gives
// 'file\', and '/x' gives an empty string.
std::string zvf_path_dir(const std::string& path) {
    size_t last = path.find_last_of("/\\");
    if (last == std::string::npos)
        return zvf_path_add_separator(path);
    return zvf_path_add_separator(path.substr(0, last));
}

std::string zvf_path_filename(const std::string& path) {
    return SplitPath(path).name;
}

std::string zvf_path_extension(const std::string& path) {
    return SplitPath(path).ext;
}

namespace {
bool ContainsNoCase(const std::string& text, const char* part) {
    // Lowercases a copy, so part must be given in lower case.
    std::string lower(text);
    for (auto& c : lower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return lower.find(part) != std::string::npos;
}

bool IsSecretName(const std::string& name) {
    return ContainsNoCase(name, "secret") || ContainsNoCase(name, "token");
}

// Masks the values of `separator`-separated name=value pairs in
// text[begin, end) whose name `is_secret` picks; returns the new text.
template <typename Pick>
std::string MaskPairs(const std::string& text, char separator, Pick is_secret) {
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t stop = text.find(separator, start);
        std::string pair =
            text.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
        size_t equals = pair.find('=');
        if (equals != std::string::npos && is_secret(pair.substr(0, equals)))
            pair = pair.substr(0, equals + 1) + "***";
        out += pair;
        if (stop == std::string::npos)
            return out;
        out += separator;
        start = stop + 1;
    }
}
}  // namespace

std::string zvf_mask_url_secrets(const std::string& url) {
    size_t blank = url.find(' ');
    std::string address = url.substr(0, blank);
    std::string options = blank == std::string::npos ? std::string() : url.substr(blank);
    size_t query = address.find('?');
    if (query != std::string::npos) {
        size_t fragment = address.find('#', query);
        std::string tail = fragment == std::string::npos ? std::string() : address.substr(fragment);
        std::string pairs = address.substr(
            query + 1, fragment == std::string::npos ? std::string::npos : fragment - query - 1);
        address = address.substr(0, query + 1) + MaskPairs(pairs, '&', IsSecretName) + tail;
    }
    if (!options.empty())
        options = MaskPairs(options, ' ', [](const std::string& name) {
            return name == "token" || IsSecretName(name);
        });
    return address + options;
}

bool zvf_is_secret_name(const std::string& name) {
    return IsSecretName(name);
}

std::string zvf_mask_json_secrets(const std::string& json) {
    // A linear walk over string tokens: a string followed by ':' is a member
    // name; the string value after a secret name is replaced. Escapes are
    // skipped whole so an escaped quote does not end a token.
    std::string out;
    size_t at = 0;
    bool maskNext = false;
    while (at < json.size()) {
        char c = json[at];
        if (c != '"') {
            out.push_back(c);
            ++at;
            continue;
        }
        size_t end = at + 1;
        // A backslash also skips the byte after it, so end can pass the size by one; the >= test
        // below covers that.
        while (end < json.size() && json[end] != '"')
            end += json[end] == '\\' ? 2 : 1;
        if (end >= json.size()) {
            // An unterminated string: keep nothing of it that could be a value.
            out += maskNext ? "\"***" : json.substr(at);
            break;
        }
        std::string token = json.substr(at + 1, end - at - 1);
        size_t next = json.find_first_not_of(" \t\r\n", end + 1);
        // A string counts as a name only when ':' follows it after optional whitespace. Example:
        // '{"token":"abc","n":"x"}' gives '{"token":"***","n":"x"}'.
        bool isName = next != std::string::npos && json[next] == ':';
        if (!isName && maskNext)
            out += "\"***\"";
        else
            out += json.substr(at, end - at + 1);
        // Every string value up to the next member name belongs to the last
        // name (arrays of secrets included); masking a little more is safe.
        if (isName)
            maskNext = IsSecretName(token);
        at = end + 1;
    }
    return out;
}
