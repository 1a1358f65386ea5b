// Command-line text, log file and configuration of the uploader.
#pragma once

#include <map>
#include <string>

typedef std::map<std::string, std::string> ArgMap;

// Splits "k=v&k2=v2" into the map; a segment without "=", or starting with
// it, is skipped; the first value of a key stays.
void ParseArgPairs(const std::string& text, ArgMap& map);
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to);
// Converts text of the ANSI code page (the locale's character set, or the
// configured one) to UTF-8.
std::string AnsiToUtf8(const std::string& text);
void SetAnsiCodePage(const std::string& name);

// The append-only log file; a line is written only once a name is set.
void SetLogFilePath(const std::string& name);
void WriteLogLine(const std::string& text);

// Diagnostic texts: standard error when PAVOK_UPLOAD_DEBUG is set.
void DebugOutput(const std::string& text);

// Settings from "pavok-upload.conf" beside the program.
struct UploadConfig {
    std::string public_upload_url;
    std::string internal_upload_url;
    std::string feedback_url;
    std::string app_id;
    std::string device_id;
    std::string ca_file;    // trusted beside the system's authorities
    std::string code_page;  // empty: the locale's character set
};
UploadConfig LoadUploadConfig(const std::string& path);
// The folder of the running program.
std::string ProgramFolder();
