// Command lines of the browser's processes: "--name" and "--name=value"
// switches, then arguments.
#pragma once

#include <vector>

#include "cef/base.h"

class CefCommandLine : public CefBaseRefCounted {
public:
    static CefRefPtr<CefCommandLine> CreateCommandLine();
    // The command line the current process was started with (set by
    // CefExecuteProcess); null before.
    static CefRefPtr<CefCommandLine> GetGlobalCommandLine();

    virtual void InitFromArgv(int argc, const char* const* argv) = 0;
    virtual bool HasSwitch(const CefString& name) = 0;
    virtual CefString GetSwitchValue(const CefString& name) = 0;
    virtual void AppendSwitch(const CefString& name) = 0;
    virtual void AppendSwitchWithValue(const CefString& name, const CefString& value) = 0;
    virtual void AppendArgument(const CefString& argument) = 0;
    // The program followed by every switch and argument, as argv.
    virtual void GetArgv(std::vector<CefString>& argv) = 0;
    virtual CefString GetCommandLineString() = 0;
};
