// The uploader's operations: log archives, the newest crash dump, feedback.
#pragma once

#include <string>

#include "upload_args.h"

// Exit codes: 0 done (or nothing to do), 1 the archive upload failed.
int uploadLogFolder(const std::string& selector, ArgMap& map, const UploadConfig& config);
// Exit codes: -1 no dump file, 0 uploaded, 1 the archive upload failed.
int uploadDumpFile(const std::string& selector, ArgMap& map, const UploadConfig& config);
void postFeedback(ArgMap& map, const UploadConfig& config);

// Archives the folder's content under paths relative to it ("/" between
// levels); a sub-folder named "update" and the file `skip` are left out.
bool ZipFolder(const std::string& archive, const std::string& folder,
               const std::string& skip = std::string());

// The folders the client keeps its data in.
std::string RoamingAppDataFolder();
std::string LocalAppDataFolder();
