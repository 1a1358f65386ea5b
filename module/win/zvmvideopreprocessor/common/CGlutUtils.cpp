#include "common/CGlutUtils.h"

#include <GL/glew.h>
// glew.h first: it refuses to follow gl.h.
#include <GL/freeglut.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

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

// A hidden window made for a thread, whose context stays current there.
// Only that thread may let go of the context: GLX defers destroying a
// context bound elsewhere, and closing the display under it leaves that
// thread holding freed memory. A window that another thread was asked to
// destroy is left to its owner, which finishes it on its next call here or
// when it ends.
struct HiddenWindow {
    int id;
    std::thread::id owner;
    GLXContext context;
    Display* display;
    bool left_to_owner;
};

// Another context (a renderer's, on a display of its own) released away
// from the thread it is current on: that thread destroys it and closes its
// display.
struct LeftContext {
    std::thread::id owner;
    GLXContext context;
    Display* display;
};

struct GlutState {
    std::mutex lock;
    bool support_checked = false;
    bool support_result = false;
    std::string version_text = "0.0";
    int context_number = 0;
    std::vector<HiddenWindow> windows;       // under `lock`
    std::vector<LeftContext> left_contexts;  // under `lock`
    // freeglut was asked to end while other threads' windows lived: it ends
    // with the last of them.
    bool end_pending = false;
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

bool OwnedHere(const HiddenWindow& window) {
    return window.owner == std::this_thread::get_id();
}

// Destroys a window of the calling thread. Its context is let go first;
// any other context current here is current again afterwards.
void DestroyOwnWindow(const HiddenWindow& window) {
    GLXContext current = glXGetCurrentContext();
    Display* display = glXGetCurrentDisplay();
    GLXDrawable draw = glXGetCurrentDrawable();
    GLXDrawable read = glXGetCurrentReadDrawable();
    if (current == window.context) {
        glXMakeCurrent(window.display, None, nullptr);
        current = nullptr;
    }
    glutDestroyWindow(window.id);
    if (current && glXGetCurrentContext() != current)
        glXMakeContextCurrent(display, draw, read, current);
}

// Ends freeglut, or leaves that to the last window of another thread: its
// context may be current there, and ending freeglut closes the display.
void EndGlut(GlutState& state) {
    for (const HiddenWindow& window : state.windows) {
        if (!OwnedHere(window)) {
            VPLOG("DEBUG", "GLUT ends with the last window of another thread");
            state.end_pending = true;
            return;
        }
    }
    GLXContext current = glXGetCurrentContext();
    for (const HiddenWindow& window : state.windows) {
        if (window.context == current)
            glXMakeCurrent(window.display, None, nullptr);
    }
    state.windows.clear();
    state.end_pending = false;
    glutExit();
}

// Finishes what other threads left to the calling thread: its windows that
// they asked to destroy (and freeglut when it waited for them), and the
// contexts they released.
void FinishWhatWasLeftHere(GlutState& state) {
    for (auto it = state.left_contexts.begin(); it != state.left_contexts.end();) {
        if (it->owner != std::this_thread::get_id()) {
            ++it;
            continue;
        }
        if (glXGetCurrentContext() == it->context)
            glXMakeCurrent(it->display, None, nullptr);
        glXDestroyContext(it->display, it->context);
        XCloseDisplay(it->display);
        it = state.left_contexts.erase(it);
    }
    bool finished = false;
    for (auto it = state.windows.begin(); it != state.windows.end();) {
        if (!it->left_to_owner || !OwnedHere(*it)) {
            ++it;
            continue;
        }
        DestroyOwnWindow(*it);
        it = state.windows.erase(it);
        finished = true;
    }
    if (finished && state.end_pending && state.windows.empty() && GlutInitialised())
        EndGlut(state);
}

// A thread that made contexts current finishes what was left to it when it
// ends. The process's first thread ends only with the process, which takes
// every connection with it; its X server may already be gone, and Xlib ends
// the process on a lost connection.
struct ThreadContexts {
    ~ThreadContexts() {
        if (gettid() == getpid())
            return;
        GlutState& state = State();
        std::lock_guard<std::mutex> hold(state.lock);
        FinishWhatWasLeftHere(state);
    }
};

void WatchThreadEnd() {
    thread_local ThreadContexts thread_contexts;
    static_cast<void>(&thread_contexts);
}

void RememberWindow(GlutState& state, int id) {
    WatchThreadEnd();
    state.windows.push_back(
        {id, std::this_thread::get_id(), glXGetCurrentContext(), glXGetCurrentDisplay(), false});
}

// Destroys a window here, or leaves it to the thread it was made for.
void DestroyWindow(GlutState& state, int id) {
    auto it = std::find_if(state.windows.begin(), state.windows.end(),
                           [id](const HiddenWindow& window) { return window.id == id; });
    if (it == state.windows.end()) {
        glutDestroyWindow(id);
        return;
    }
    if (!OwnedHere(*it)) {
        VPLOG("DEBUG", "window[%d] is left to the thread it is current on", id);
        it->left_to_owner = true;
        return;
    }
    DestroyOwnWindow(*it);
    state.windows.erase(it);
}

}  // namespace

bool CGlutUtils::InitGLContext(int* window_id, HWND* window_handle, bool create_hidden_window,
                               const char* window_name) {
    GlutState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    FinishWhatWasLeftHere(state);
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
            RememberWindow(state, *window_id);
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
    GLXContext window_context = nullptr;
    bool glut_was_initialised = GlutInitialised();
    if (glut_was_initialised) {
        VPLOG("ERROR", "GLUT has be Inited!");
        COpenGlUtils::getGL150Version(&major, &minor);
        if (major <= 0 && minor <= 0) {
            VPLOG("ERROR", "Need Create Windows");
            window = CreateHiddenWindow(kSupportWindowName);
            window_context = glXGetCurrentContext();
        }
    } else {
        VPLOG("DEBUG", "GLUT has not be Inited! init!");
        StartGlut();
        window = CreateHiddenWindow(kSupportWindowName);
        window_context = glXGetCurrentContext();
    }

    COpenGlUtils::getGL150Version(&major, &minor);
    bool supported = VersionSupported(major);
    if (supported)
        VPLOG("DEBUG", "SDK support");
    else
        VPLOG("ERROR", "Opengl Version too low, SDK can't support!");

    if (window > 0)
        DestroyOwnWindow(
            {window, std::this_thread::get_id(), window_context, glXGetCurrentDisplay(), false});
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
    GlutState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    FinishWhatWasLeftHere(state);
    if (!GlutInitialised()) {
        VPLOG("ERROR", "GLUT has not be Inited! don't destroy");
        return;
    }
    if (*window_id >= 0)
        DestroyWindow(state, *window_id);
    *window_id = -1;
    EndGlut(state);
}

void CGlutUtils::NoteContextThread() {
    WatchThreadEnd();
}

void CGlutUtils::LeaveContextToThread(std::thread::id owner, __GLXcontextRec* context,
                                      _XDisplay* display) {
    GlutState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    VPLOG("DEBUG", "context[%p] is left to the thread it is current on",
          static_cast<void*>(context));
    state.left_contexts.push_back({owner, context, display});
}

int CGlutUtils::NextContextNumber() {
    std::lock_guard<std::mutex> hold(State().lock);
    return ++State().context_number;
}
