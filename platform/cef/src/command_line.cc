/*
 * Parses an argv into a program name, an ordered list of switches and plain arguments, lets
 * callers append more, and writes them back out as an argv or as one space-joined string. Each
 * switch is a (name, value, has-value) tuple, so "--x" and "--x=" stay distinct when written back.
 * A process-wide line, guarded by a mutex, is set through SetGlobalCommandLine by
 * CefExecuteProcess and read through GetGlobalCommandLine.
 */
#include "cef/command_line.h"

#include <mutex>
#include <tuple>
#include <utility>

namespace {

class CommandLine : public CefCommandLine {
public:
    // Parsing replaces any earlier content; a null argv entry becomes an empty argument.
    void InitFromArgv(int argc, const char* const* argv) override {
        program_.clear();
        switches_.clear();
        args_.clear();
        if (argc > 0 && argv[0])
            program_ = argv[0];
        bool only_args = false;
        for (int i = 1; i < argc; i++) {
            std::string a = argv[i] ? argv[i] : "";
            if (only_args) {
                args_.push_back(a);
            } else if (a == "--") {
                only_args = true;
            } else if (a.size() > 1 && a[0] == '-') {
                // Both prefixes are accepted: "--type=renderer" gives start 2, '=' at 6, name
                // "type" and value "renderer"; "-v" gives name "v" with no value.
                size_t start = a.compare(0, 2, "--") == 0 ? 2 : 1;
                size_t eq = a.find('=', start);
                if (eq == std::string::npos)
                    switches_.emplace_back(a.substr(start), std::string(), false);
                else
                    switches_.emplace_back(a.substr(start, eq - start), a.substr(eq + 1), true);
            } else {
                args_.push_back(a);
            }
        }
    }
    bool HasSwitch(const CefString& name) override { return Find(name) != nullptr; }
    CefString GetSwitchValue(const CefString& name) override {
        const Switch* s = Find(name);
        return s ? CefString(std::get<1>(*s)) : CefString();
    }
    void AppendSwitch(const CefString& name) override {
        switches_.emplace_back(name.ToString(), std::string(), false);
    }
    void AppendSwitchWithValue(const CefString& name, const CefString& value) override {
        switches_.emplace_back(name.ToString(), value.ToString(), true);
    }
    void AppendArgument(const CefString& argument) override {
        args_.push_back(argument.ToString());
    }
    // Every switch is written back with "--", even one parsed with a single dash, and arguments
    // follow a "--" separator so one starting with '-' parses back as an argument: program p,
    // switch v and argument x give p --v -- x.
    void GetArgv(std::vector<CefString>& argv) override {
        argv.clear();
        argv.emplace_back(program_);
        for (const auto& s : switches_) {
            std::string text = "--" + std::get<0>(s);
            if (std::get<2>(s))
                text += "=" + std::get<1>(s);
            argv.emplace_back(text);
        }
        if (!args_.empty())
            argv.emplace_back("--");
        for (const auto& a : args_)
            argv.emplace_back(a);
    }
    // Entries are joined with single spaces and no quoting.
    CefString GetCommandLineString() override {
        std::vector<CefString> argv;
        GetArgv(argv);
        std::string out;
        for (const auto& a : argv) {
            if (!out.empty())
                out += ' ';
            out += a.ToString();
        }
        return out;
    }

private:
    typedef std::tuple<std::string, std::string, bool> Switch;
    const Switch* Find(const CefString& name) const {
        // the last occurrence wins, as for the browser's own switches
        for (auto it = switches_.rbegin(); it != switches_.rend(); ++it)
            if (std::get<0>(*it) == name.ToString())
                return &*it;
        return nullptr;
    }

    std::string program_;
    std::vector<Switch> switches_;
    std::vector<std::string> args_;
    IMPLEMENT_REFCOUNTING(CommandLine);
};

std::mutex global_mutex;
CefRefPtr<CefCommandLine> global_line;

}  // namespace

CefRefPtr<CefCommandLine> CefCommandLine::CreateCommandLine() {
    return new CommandLine();
}

CefRefPtr<CefCommandLine> CefCommandLine::GetGlobalCommandLine() {
    std::lock_guard<std::mutex> lock(global_mutex);
    return global_line;
}

namespace cef_layer {
void SetGlobalCommandLine(CefRefPtr<CefCommandLine> line) {
    std::lock_guard<std::mutex> lock(global_mutex);
    global_line = line;
}
}  // namespace cef_layer
