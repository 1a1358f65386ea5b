// Reads of the registry store: the file a test writes under its own
// XDG_CONFIG_HOME, looked up the way callers look up registry values.
#include "pavok-registry.h"

#include <gtest/gtest.h>
#include <peers/files.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

namespace {

// Each test gets a fresh temporary folder as XDG_CONFIG_HOME, so pavok_registry_store_path
// resolves to dir_ + "/pavok/registry.reg" unless a test sets PAVOK_REGISTRY_FILE itself.
class RegistryStore : public ::testing::Test {
protected:
    void SetUp() override {
        // A non-empty PAVOK_REGISTRY_FILE wins over XDG_CONFIG_HOME, so a value left over from an
        // earlier test would send every read to another file.
        unsetenv("PAVOK_REGISTRY_FILE");
        setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    }
    // Writes at exactly the path the store code builds from XDG_CONFIG_HOME; a failed ASSERT here
    // ends only this helper, and the calling test goes on.
    void write_store(const std::string& text) {
        ASSERT_TRUE(peers::WriteText(dir_ + "/pavok/registry.reg", text));
    }

    // folder_ must stay declared before dir_: members are built in declaration order, and dir_ is
    // initialised from folder_.path().
    peers::TempDir folder_{"pavok-registry"};
    const std::string dir_ = folder_.path();
};

// The key without its root: the root comes from the enum, and a section line must read "[" + root
// name + "\" + this key + "]", ignoring case.
const char* const kGameDvr = "Software\\Microsoft\\Windows\\CurrentVersion\\GameDVR";

TEST_F(RegistryStore, PathFollowsXdgConfigHomeThenHome) {
    char buf[512];
    ASSERT_TRUE(pavok_registry_store_path(buf, sizeof(buf)));
    EXPECT_EQ(std::string(buf), dir_ + "/pavok/registry.reg");

    // The environment belongs to the whole process, so HOME is saved before it is overwritten and
    // put back at the end.
    unsetenv("XDG_CONFIG_HOME");
    std::string home = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", "/home/someone", 1);
    ASSERT_TRUE(pavok_registry_store_path(buf, sizeof(buf)));
    EXPECT_STREQ(buf, "/home/someone/.config/pavok/registry.reg");
    // The path is 40 characters; snprintf reports 40, which is not below 10, so the call answers
    // false.
    EXPECT_FALSE(pavok_registry_store_path(buf, 10)) << "a path that does not fit";
    unsetenv("HOME");
    // PAVOK_REGISTRY_FILE was cleared in SetUp and XDG_CONFIG_HOME above, so no source is left.
    EXPECT_FALSE(pavok_registry_store_path(buf, sizeof(buf)));
    // A HOME that was set but empty is left unset afterwards.
    if (!home.empty())
        setenv("HOME", home.c_str(), 1);
}

TEST_F(RegistryStore, MissingFileFindsNothing) {
    uint32_t v = 77;
    EXPECT_FALSE(
        pavok_registry_get_dword(PAVOK_REGISTRY_CURRENT_USER, kGameDvr, "AppCaptureEnabled", &v));
    // No file was written, so the open fails and the output keeps its sentinel.
    EXPECT_EQ(v, 77u);
}

// One table row; `expected` is read only when `found` is true.
struct Lookup {
    const char* name;
    const char* file;
    enum pavok_registry_root root;
    const char* key;
    const char* value;
    bool found;
    uint32_t expected;
};

// Gives gtest the row's name to print in failure messages.
void PrintTo(const Lookup& l, std::ostream* os) {
    *os << l.name;
}

class RegistryLookup : public RegistryStore, public ::testing::WithParamInterface<Lookup> {};

TEST_P(RegistryLookup, ReadsDwordsOfTheirKeyOnly) {
    const Lookup& l = GetParam();
    write_store(l.file);
    // The sentinel shows that a failed lookup leaves the output untouched.
    uint32_t v = 0xdeadbeef;
    EXPECT_EQ(pavok_registry_get_dword(l.root, l.key, l.value, &v), l.found);
    EXPECT_EQ(v, l.found ? l.expected : 0xdeadbeef);
}

// Mixes CRLF and LF endings, since the parser trims a trailing CR and blanks from each line. The
// header line comes before any section and is ignored. The indented "GameDVR_Enabled" line never
// matches, because the space before "=" leaves read_quoted's result not on "="; the later line
// gives 3 either way.
const char* const kFile =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; the user's capture settings\r\n"
    "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\GameDVR]\r\n"
    "\"AppCaptureEnabled\"=dword:00000001\r\n"
    "\"HistoricalCaptureEnabled\"=dword:0\r\n"
    "\"Text\"=\"1\"\r\n"
    "\"Big\"=dword:FFFFFFFE\r\n"
    "\"TooLong\"=dword:100000000\r\n"
    "\"Junk\"=dword:12zz\r\n"
    "\"Quoted \\\"name\\\"\"=dword:5\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\GameDVR]\r\n"
    "\"AppCaptureEnabled\"=dword:00000007\n"
    "[HKEY_CURRENT_USER\\System\\GameConfigStore]\n"
    "  \"GameDVR_Enabled\" = dword:2\n"
    "\"GameDVR_Enabled\"=dword:00000003\n"
    "[HKEY_CURRENT_USER\\System\\GameConfigStore\\Child]\n"
    "\"GameDVR_Enabled\"=dword:9\n";

// "nine_digits" fails at the ninth hex digit, and "trailing_junk" stops at "z" short of the line's
// end. Key lengths must match exactly, so "System\GameConfig" matches no section. A section line
// without "]" leaves no section open, so "A" stays unfound.
const Lookup lookups[] = {
    {"dword", kFile, PAVOK_REGISTRY_CURRENT_USER, kGameDvr, "AppCaptureEnabled", true, 1},
    {"zero", kFile, PAVOK_REGISTRY_CURRENT_USER, kGameDvr, "HistoricalCaptureEnabled", true, 0},
    {"key_and_name_any_case", kFile, PAVOK_REGISTRY_CURRENT_USER,
     "SOFTWARE\\microsoft\\windows\\currentversion\\gamedvr", "appcaptureENABLED", true, 1},
    {"other_root", kFile, PAVOK_REGISTRY_LOCAL_MACHINE, kGameDvr, "AppCaptureEnabled", true, 7},
    {"large", kFile, PAVOK_REGISTRY_CURRENT_USER, kGameDvr, "Big", true, 0xfffffffe},
    {"escaped_quotes_in_name", kFile, PAVOK_REGISTRY_CURRENT_USER, kGameDvr, "Quoted \"name\"",
     true, 5},
    {"string_is_not_a_dword", kFile, PAVOK_REGISTRY_CURRENT_USER, kGameDvr, "Text", false, 0},
    {"nine_digits", kFile, PAVOK_REGISTRY_CURRENT_USER, kGameDvr, "TooLong", false, 0},
    {"trailing_junk", kFile, PAVOK_REGISTRY_CURRENT_USER, kGameDvr, "Junk", false, 0},
    {"missing_value", kFile, PAVOK_REGISTRY_CURRENT_USER, kGameDvr, "Nope", false, 0},
    {"later_line_holds", kFile, PAVOK_REGISTRY_CURRENT_USER, "System\\GameConfigStore",
     "GameDVR_Enabled", true, 3},
    {"no_prefix_match_of_keys", kFile, PAVOK_REGISTRY_CURRENT_USER, "System\\GameConfig",
     "GameDVR_Enabled", false, 0},
    {"subkey_is_its_own_key", kFile, PAVOK_REGISTRY_CURRENT_USER, "System\\GameConfigStore\\Child",
     "GameDVR_Enabled", true, 9},
    {"value_outside_any_key", "\"AppCaptureEnabled\"=dword:1\n", PAVOK_REGISTRY_CURRENT_USER,
     kGameDvr, "AppCaptureEnabled", false, 0},
    {"unterminated_section", "[HKEY_CURRENT_USER\\Software\n\"A\"=dword:1\n",
     PAVOK_REGISTRY_CURRENT_USER, "Software", "A", false, 0},
    {"last_line_without_newline", "[HKEY_CURRENT_USER\\K]\n\"A\"=dword:a",
     PAVOK_REGISTRY_CURRENT_USER, "K", "A", true, 10},
};

// The name generator turns each row's name into the test name, so names must be letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, RegistryLookup, ::testing::ValuesIn(lookups),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(RegistryStore, OversizedFileIsRefusedWhole) {
    // 34 bytes of content plus 1 MiB of ';' exceed REGISTRY_MAX_FILE; read_store reads one byte
    // past the limit, sees it, and refuses the whole file.
    std::string text = "[HKEY_CURRENT_USER\\K]\n\"A\"=dword:1\n";
    text.append(1024 * 1024, ';');
    write_store(text);
    uint32_t v = 0;
    EXPECT_FALSE(pavok_registry_get_dword(PAVOK_REGISTRY_CURRENT_USER, "K", "A", &v));

    // The 8000-character line is over REGISTRY_MAX_LINE and is skipped without closing the
    // section, so "B" after it is still found.
    write_store("[HKEY_CURRENT_USER\\K]\n\"A\"=dword:1\n" + std::string(8000, ';') +
                "\n\"B\"=dword:2\n");
    EXPECT_TRUE(pavok_registry_get_dword(PAVOK_REGISTRY_CURRENT_USER, "K", "A", &v));
    EXPECT_TRUE(pavok_registry_get_dword(PAVOK_REGISTRY_CURRENT_USER, "K", "B", &v))
        << "after a long line";
    EXPECT_EQ(v, 2u);
}

TEST_F(RegistryStore, BadArgumentsFindNothing) {
    write_store("[HKEY_CURRENT_USER\\K]\n\"A\"=dword:1\n");
    uint32_t v = 0;
    // Root 9 lies beyond root_names, and a null key or name also fails before the file is read; a
    // null output fails in pavok_registry_get_dword itself.
    EXPECT_FALSE(pavok_registry_get_dword((enum pavok_registry_root)9, "K", "A", &v));
    EXPECT_FALSE(pavok_registry_get_dword(PAVOK_REGISTRY_CURRENT_USER, nullptr, "A", &v));
    EXPECT_FALSE(pavok_registry_get_dword(PAVOK_REGISTRY_CURRENT_USER, "K", nullptr, &v));
    EXPECT_FALSE(pavok_registry_get_dword(PAVOK_REGISTRY_CURRENT_USER, "K", "A", nullptr));
}

TEST_F(RegistryStore, StringValuesUndoTheirEscapesAndOtherTypesAreNotStrings) {
    write_store(
        "[HKEY_CURRENT_USER\\Software\\Pavok\\Brindo]\n"
        "\"Url\"=\"http://report.example/\"\n"
        "\"Escaped\"=\"a \\\\ b \\\"q\\\"\"\n"
        "\"Empty\"=\"\"\n"
        "\"Number\"=dword:00000005\n"
        "\"Unclosed\"=\"abc\n"
        "\"Trailing\"=\"abc\" junk\n"
        "\"Twice\"=\"first\"\n"
        "\"Twice\"=\"second\"\n");
    // "Number" fails because the text after "=" does not open with a quote. "Unclosed" runs out of
    // line before its closing quote. "Trailing" leaves text after the quote that is not blank.
    struct Case {
        const char* name;
        bool found;
        const char* text;
    } cases[] = {
        {"Url", true, "http://report.example/"},
        {"url", true, "http://report.example/"},
        {"Escaped", true, "a \\ b \"q\""},
        {"Empty", true, ""},
        {"Number", false, ""},
        {"Unclosed", false, ""},
        {"Trailing", false, ""},
        {"Twice", true, "second"},
        {"Missing", false, ""},
    };
    for (const Case& c : cases) {
        // Refilled on every pass, so each case checks that a failure writes nothing.
        char buf[64] = "untouched";
        bool found = pavok_registry_get_string(PAVOK_REGISTRY_CURRENT_USER,
                                               "Software\\Pavok\\Brindo", c.name, buf, sizeof(buf));
        EXPECT_EQ(found, c.found) << c.name;
        EXPECT_STREQ(buf, c.found ? c.text : "untouched") << c.name;
    }
    char small[5] = "keep";
    EXPECT_FALSE(pavok_registry_get_string(PAVOK_REGISTRY_CURRENT_USER, "Software\\Pavok\\Brindo",
                                           "Url", small, sizeof(small)))
        << "a value that does not fit";
    EXPECT_STREQ(small, "keep");
    uint32_t v = 0;
    EXPECT_FALSE(pavok_registry_get_dword(PAVOK_REGISTRY_CURRENT_USER, "Software\\Pavok\\Brindo",
                                          "Url", &v));
}

// The variable takes precedence over the file under XDG_CONFIG_HOME; set but empty, it falls back
// to that file.
TEST_F(RegistryStore, EnvironmentVariableNamesTheStoreFile) {
    write_store("[HKEY_CURRENT_USER\\K]\n\"A\"=dword:1\n");
    std::string other = dir_ + "/elsewhere.reg";
    ASSERT_TRUE(peers::WriteText(other, "[HKEY_CURRENT_USER\\K]\n\"A\"=dword:2\n"));
    setenv("PAVOK_REGISTRY_FILE", other.c_str(), 1);
    char buf[512];
    ASSERT_TRUE(pavok_registry_store_path(buf, sizeof(buf)));
    EXPECT_EQ(std::string(buf), other);
    uint32_t v = 0;
    EXPECT_TRUE(pavok_registry_get_dword(PAVOK_REGISTRY_CURRENT_USER, "K", "A", &v));
    EXPECT_EQ(v, 2u);

    setenv("PAVOK_REGISTRY_FILE", "", 1);
    EXPECT_TRUE(pavok_registry_get_dword(PAVOK_REGISTRY_CURRENT_USER, "K", "A", &v));
    EXPECT_EQ(v, 1u) << "an empty variable falls back to the user's store";
    unsetenv("PAVOK_REGISTRY_FILE");
}

TEST_F(RegistryStore, AStoreThatIsNoRegularFileFindsNothingAtOnce) {
    using namespace std::chrono_literals;
    const std::string user_store = dir_ + "/pavok/registry.reg";
    const std::string fifo = dir_ + "/fifo.reg";
    ASSERT_TRUE(peers::MakeFolders(dir_ + "/pavok"));
    // The FIFO used by the variable case is made once, away from the store path.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char* name;
        std::string variable;  // PAVOK_REGISTRY_FILE, empty for the user's store
        std::string fifo;      // made at the user's store path when set
    } cases[] = {
        {"a FIFO named by the variable", fifo, ""},
        {"a FIFO in the user's store's place", "", user_store},
        {"a folder", dir_, ""},
        {"a character device", "/dev/zero", ""},
    };
    for (const auto& c : cases) {
        if (!c.fifo.empty()) {
            // This FIFO sits at the user's store path and is unlinked at the end of its pass. That
            // frees the path for the symlink made later.
            ASSERT_EQ(mkfifo(c.fifo.c_str(), 0600), 0) << c.name;
        }
        if (!c.variable.empty())
            setenv("PAVOK_REGISTRY_FILE", c.variable.c_str(), 1);
        // The path a blocked open would be waiting on, for the rescue below.
        const std::string waiting = c.fifo.empty() ? c.variable : c.fifo;
        // On its own thread: a read that waits for a writer must fail the
        // case, not hang the program.
        auto read = std::async(std::launch::async, [] {
            uint32_t v = 0;
            return pavok_registry_get_dword(PAVOK_REGISTRY_CURRENT_USER, "K", "A", &v);
        });
        bool answered = read.wait_for(20s) == std::future_status::ready;
        EXPECT_TRUE(answered) << c.name << ": the read waits for a writer";
        if (!answered) {
            // Lets the waiting open go on, so that the thread can end.
            int writer = open(waiting.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                close(writer);
        }
        // get() waits for the thread to end, so the environment is not changed under a read still
        // running.
        EXPECT_FALSE(read.get()) << c.name;
        // Cleared, so the next case falls back to the user's store unless it sets the variable
        // again.
        unsetenv("PAVOK_REGISTRY_FILE");
        if (!c.fifo.empty())
            unlink(c.fifo.c_str());
    }

    // A link to a regular file is the user's own choice of where it lives.
    const std::string real = dir_ + "/real.reg";
    ASSERT_TRUE(peers::WriteText(real, "[HKEY_CURRENT_USER\\K]\n\"A\"=dword:3\n"));
    // The store path is now a link to a regular file; open follows it, and fstat sees the regular
    // file it points to.
    ASSERT_EQ(symlink(real.c_str(), user_store.c_str()), 0);
    uint32_t v = 0;
    EXPECT_TRUE(pavok_registry_get_dword(PAVOK_REGISTRY_CURRENT_USER, "K", "A", &v));
    EXPECT_EQ(v, 3u);
}

}  // namespace
