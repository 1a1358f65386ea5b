#include "common/CGlutUtils.h"

#include <GL/glew.h>
// glew.h first: it refuses to follow gl.h.
#include <GL/freeglut.h>
#include <GL/glx.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "basic/log/ZVCVPLog.h"
#include "basic/zv_system.h"
#include "common/COpenGlUtils.h"
#include "winlist.h"

#define VPLOG(level, ...) \
    ZVCVPLog((level), "CGlutUtils", __func__, __LINE__, zvf_current_thread_id(), __VA_ARGS__)

namespace {

// freeglut's hidden windows carry no class of their own on X11; this name
// matches top-level windows without one.
constexpr char kGlutWindowClass[] = "FREEGLUT";
constexpr char kSupportWindowName[] = "GetSDKSupport";
// The support check accepts OpenGL 2.0 or newer.
constexpr int kMinimumMajorVersion = 2;

struct GlutState {
    std::mutex lock;
    bool support_checked = false;
    bool support_result = false;
    std::string version_text = "0.0";
    int context_number = 0;
};

GlutState& State() {
    static GlutState* state = new GlutState;  // lives for the process
    return *state;
}

// Pictures and teardown come from several threads: Xlib must know before
// freeglut opens its connection.
void EnsureXThreads() {
    static std::once_flag once;
    std::call_once(once, [] { XInitThreads(); });
}

bool GlutInitialised() {
    return glutGet(GLUT_INIT_STATE) != 0;
}

void StartGlut() {
    EnsureXThreads();
    static char program[] = "brindo";
    static char* argv[] = {program, nullptr};
    int argc = 1;
    glutInit(&argc, argv);
}

void DisplayNothing() {}

// freeglut on X11 unmaps a window only while it processes its events, and
// refuses to process them for a window without a display callback.
int CreateHiddenWindow(const char* name) {
    int id = glutCreateWindow(name);
    glutDisplayFunc(DisplayNothing);
    glutHideWindow();
    glutMainLoopEvent();
    return id;
}

bool ClassMatches(winlist_window_t window, const char* window_class) {
    if (!window_class)
        return true;
    char* found = winlist_get_class(window);
    // freeglut sets no WM_CLASS: its class matches windows that carry none.
    bool match = found ? std::strcmp(found, window_class) == 0
                       : std::strcmp(window_class, kGlutWindowClass) == 0;
    winlist_free(found);
    return match;
}

// The first top-level window with this class (null: any) and title (null:
// any); 0 when none.
HWND FindTopLevel(const char* window_class, const char* title) {
    if (!winlist_ready() && !winlist_use_x11(nullptr))
        return 0;
    winlist_window_t* windows = nullptr;
    size_t count = winlist_top_levels(&windows);
    HWND found = 0;
    for (size_t i = 0; i < count && !found; i++) {
        if (title) {
            char* window_title = winlist_get_title(windows[i]);
            bool same = window_title && std::strcmp(window_title, title) == 0;
            winlist_free(window_title);
            if (!same)
                continue;
        }
        if (ClassMatches(windows[i], window_class))
            found = windows[i];
    }
    winlist_free(windows);
    return found;
}

HWND FindGlutWindow(const char* name) {
    HWND window = FindTopLevel(kGlutWindowClass, name);
    if (window)
        return window;
    VPLOG("ERROR", "Full Name FindWindows Failed!, find First Name windows");
    window = FindTopLevel(kGlutWindowClass, "f");
    if (window)
        return window;
    VPLOG("ERROR", "Full First Name FindWindows Failed!, find class Name windows");
    window = FindTopLevel(kGlutWindowClass, nullptr);
    if (!window)
        VPLOG("ERROR", "FindWindows All Failed!!");
    return window;
}

bool HasCurrentContext() {
    return glXGetCurrentContext() != nullptr;
}

}  // namespace

bool CGlutUtils::InitGLContext(int* window_id, HWND* window_handle, bool create_hidden_window,
                               const char* window_name) {
    std::lock_guard<std::mutex> hold(State().lock);
    if (create_hidden_window) {
        VPLOG("DEBUG", "Create GLUT RC");
        if (GlutInitialised()) {
            VPLOG("ERROR", "GLUT has be Inited!");
        } else {
            StartGlut();
            glutInitDisplayMode(GLUT_DOUBLE | GLUT_DEPTH | GLUT_STENCIL);
            glutInitWindowSize(0, 0);
        }
        if (*window_id < 1 && !HasCurrentContext()) {
            VPLOG("DEBUG", "windowsId <= 0 and No GL Context, create windows");
            const char* name = window_name ? window_name : "";
            *window_id = CreateHiddenWindow(name);
            if (window_handle)
                *window_handle = FindGlutWindow(name);
        }
    }
    GLenum status = glewInit();
    // GLEW without GLX display reports this even where the context works.
    if (status != GLEW_OK && status != GLEW_ERROR_NO_GLX_DISPLAY) {
        VPLOG("ERROR", "GLEW Error: %s\n",
              reinterpret_cast<const char*>(glewGetErrorString(status)));
        return false;
    }
    return true;
}

bool CGlutUtils::VersionSupported(int major) {
    return major >= kMinimumMajorVersion;
}

bool CGlutUtils::GetSDKSupport() {
    GlutState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    if (state.support_checked)
        return state.support_result;
    state.support_checked = true;

    int major = 0;
    int minor = 0;
    int window = 0;
    bool glut_was_initialised = GlutInitialised();
    if (glut_was_initialised) {
        VPLOG("ERROR", "GLUT has be Inited!");
        COpenGlUtils::getGL150Version(&major, &minor);
        if (major <= 0 && minor <= 0) {
            VPLOG("ERROR", "Need Create Windows");
            window = CreateHiddenWindow(kSupportWindowName);
        }
    } else {
        VPLOG("DEBUG", "GLUT has not be Inited! init!");
        StartGlut();
        window = CreateHiddenWindow(kSupportWindowName);
    }

    COpenGlUtils::getGL150Version(&major, &minor);
    bool supported = VersionSupported(major);
    if (supported)
        VPLOG("DEBUG", "SDK support");
    else
        VPLOG("ERROR", "Opengl Version too low, SDK can't support!");

    if (window > 0)
        glutDestroyWindow(window);
    if (!glut_was_initialised)
        glutExit();

    char text[32];
    std::snprintf(text, sizeof(text), "%d.%d", major, minor);
    state.version_text = text;
    state.support_result = supported;
    return supported;
}

std::string CGlutUtils::GetGLVersion() {
    std::lock_guard<std::mutex> hold(State().lock);
    return State().version_text;
}

bool CGlutUtils::GetGLContextStatus() {
    std::lock_guard<std::mutex> hold(State().lock);
    bool current = HasCurrentContext();
    VPLOG("DEBUG", current ? "Have GL Context" : "No GL Context");
    return current;
}

void CGlutUtils::DestroyGLContext(int* window_id) {
    std::lock_guard<std::mutex> hold(State().lock);
    if (!GlutInitialised()) {
        VPLOG("ERROR", "GLUT has not be Inited! don't destroy");
        return;
    }
    if (*window_id >= 0)
        glutDestroyWindow(*window_id);
    *window_id = -1;
    glutExit();
}

int CGlutUtils::NextContextNumber() {
    std::lock_guard<std::mutex> hold(State().lock);
    return ++State().context_number;
}
