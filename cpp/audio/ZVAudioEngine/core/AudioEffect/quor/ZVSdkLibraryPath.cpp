// See ZVSdkLibraryPath.h.
#include "audio/ZVAudioEngine/core/AudioEffect/quor/ZVSdkLibraryPath.h"

#include <dlfcn.h>

#include "basic/ZVCSettings.h"

// dladdr on this function's own address yields the file that holds it; that name is cut after its
// last slash.
std::string ZVSdkOwnFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ZVSdkOwnFolder), &info) == 0 || info.dli_fname == nullptr)
        return std::string();
    const std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string ZVSdkLibraryPath(const char* setting, const char* default_name) {
    const std::string name = zv_setting_string(setting, default_name);
    // A name with any slash is used unchanged; otherwise the folder, possibly empty, is put before
    // it.
    return name.find('/') != std::string::npos ? name : ZVSdkOwnFolder() + name;
}
