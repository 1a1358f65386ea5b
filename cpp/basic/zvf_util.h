// Free functions the whole SDK shares: wall-clock and tick readings in the
// units the callers expect, UTF-8 and wide-text conversion, printf-style
// formatting into strings, path splitting, the I420 to 32-bit picture
// conversion, the machine facts the quality reports carry, processor usage
// and the host-name resolution of the report sender.
//
// Machine-fact functions never fail: they return their fallback text
// ("0.0.0.0", "0", the empty text) instead. Wide strings are wchar_t
// (UTF-32 here); invalid sequences convert to U+FFFD.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// Clock.
// Wall-clock milliseconds since 1970-01-01 UTC.
uint64_t zvf_gettimems();
// zvf_gettimems() - t; for a stamp in the future, 2^64 - 1 - t + now.
uint64_t zvf_elapsedms_since(uint64_t t);
// System file time (100-ns units) elapsed since the first call (which
// returns 0).
uint64_t zvf_filetime_elapsed();
// Wall-clock time since 1970 in units of 100 microseconds.
int64_t zvf_getsystemtick();
// Sleeps until the wall clock has passed now + `us` microseconds.
void zvf_sleep_us(int us);

// Text.
std::wstring zvf_utf8_to_wstring(const std::string& text);
std::string zvf_wstring_to_utf8(const std::wstring& text);
// printf formatting (positional arguments accepted) into `out`; `out` is
// replaced only by a non-empty result.
void zvf_string_format(std::string& out, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
std::string zvf_int_to_string(int value);
// Appends "\\" unless the path is empty or ends in "\\" or "/".
std::string zvf_path_add_separator(const std::string& path);
// The part before the last "/" or "\\" (the whole path without one), with a
// separator added.
std::string zvf_path_dir(const std::string& path);
// The file name without folder and extension, and the extension with its
// dot, as the system's path splitter gives them (parts of at most 260
// characters).
std::string zvf_path_filename(const std::string& path);
std::string zvf_path_extension(const std::string& path);

// Pictures: one I420 picture (planes Y, U, V back to back, strides width
// and width / 2) to 32-bit pixels (B, G, R, A in memory, 4 * width bytes a
// row). Always true.
bool zvf_i420_to_rgb32(const uint8_t* frame, int width, int height, uint8_t* out);

// Machine facts.
// Kernel name and its first two release numbers ("Linux 6.1"); "unknow"
// when unreadable.
std::string zvf_get_os_name();
// The kernel release as major.minor.patch.0; "0.0.0.0" when unreadable.
std::string zvf_get_sys_version();
// "0.0.0.0": programs here carry no version resource.
std::string zvf_get_app_version();
// The host program's file name.
std::string zvf_get_app_name();
// A stable id of the machine in the 8-4-4-4-12 upper-case form, computed
// once per process.
std::string zvf_get_device_id();
// A new random GUID, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X".
std::string zvf_create_guid();
// The share (0..1) of all processors' time that process `pid` (0: this
// one) used since the previous call; the previous sample is process-wide.
float zvf_process_cpu_usage(pid_t pid);
// The machine's busy share since the previous computation, recomputed at
// most every 2,000 ms.
float zvf_system_cpu_usage();

// Network: resolves the host of `url` for "http" over TCP into up to
// *count 128-byte address slots (IPv4 and IPv6 results are copied, every
// result takes a slot); *count becomes the number of slots used. 0; -1 no
// count or no "://"; -2 nothing after "://"; -3 resolution failed.
int zvf_resolve_url_host(const char* url, char (*addresses)[128], int* lengths, int* count);

// Secrets: a copy of `url` in which the value of every query parameter
// named "zvSecret" or whose name contains "secret" or "token" (any case),
// and of a "token=" option after the URL (options follow a blank), reads
// "***". Every log line and report value that quotes a stream URL goes
// through it.
std::string zvf_mask_url_secrets(const std::string& url);
// The same rule for names: "zvSecret" and any name holding "secret" or
// "token" (any case).
bool zvf_is_secret_name(const std::string& name);
// A copy of a JSON text in which the string value of every member with such
// a name reads "***" (names at any depth; other values untouched).
std::string zvf_mask_json_secrets(const std::string& json);
