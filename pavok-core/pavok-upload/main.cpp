// pavok-upload: uploads the client's log folders, its newest crash dump and
// a feedback form, as its command line asks:
//   pavok-upload SELECTOR "oper=upload_log&uid=...&desc=...&err_type=...&version=..."
// The exit code is the operation's result; a log is appended to
// "pavok-upload.log" in the current folder.
#include <clocale>

#include "upload_args.h"
#include "uploads.h"

int main(int argc, char* argv[]) {
    setlocale(LC_ALL, "");
    SetLogFilePath("pavok-upload.log");
    if (argc < 3)
        return 0;

    UploadConfig config = LoadUploadConfig(ProgramFolder() + "/pavok-upload.conf");
    SetAnsiCodePage(config.code_page);

    ArgMap map;
    std::string text = argv[2];
    if (!text.empty()) {
        ParseArgPairs(text, map);
        DebugOutput(text);
    }
    map["desc"] = ReplaceAll(AnsiToUtf8(map["desc"]), "|", "&");
    map["err_type"] = AnsiToUtf8(map["err_type"]);

    const std::string selector = argv[1];
    const std::string oper = map["oper"];
    if (oper == "upload_log")
        return uploadLogFolder(selector, map, config);
    if (oper == "upload_dump") {
        map["path"];
        return uploadDumpFile(selector, map, config);
    }
    if (oper == "delete_file")
        map["path"];
    return 0;
}
