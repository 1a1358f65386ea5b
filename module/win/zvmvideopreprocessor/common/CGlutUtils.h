// The OpenGL back end's context side: a hidden freeglut window whose
// context is current on the picture thread, GL entry points through GLEW,
// and the process-wide answer whether this machine's OpenGL is new enough
// for the back end. Every operation holds one process-wide lock, so context
// creation, the support check and teardown of different filter managers
// never overlap. Failures are logged and answered with false.
#pragma once

#include <string>
#include <thread>

#include "zv_win_types.h"

struct __GLXcontextRec;
struct _XDisplay;

class CGlutUtils {
public:
    // Makes sure the calling thread can use OpenGL and loads the entry
    // points. With `create_hidden_window`, starts freeglut when needed and,
    // when the thread has no window (*window_id below 1) and no current
    // context, makes a hidden window named `window_name`, stores its id in
    // *window_id and its X window in *window_handle (0 when not found).
    // Without it the caller has made a context current itself.
    static bool InitGLContext(int* window_id, HWND* window_handle, bool create_hidden_window,
                              const char* window_name);
    // Whether OpenGL 2.0 or newer is present; computed once per process.
    static bool GetSDKSupport();
    // "major.minor" of the support check's context; "0.0" until it ran.
    static std::string GetGLVersion();
    static bool GetGLContextStatus();
    // Destroys the window (when *window_id is 0 or above), sets the id to
    // -1 and ends freeglut for the whole process. A window made on another
    // thread is destroyed by that thread, on its next call here or when it
    // ends, and freeglut ends with the last such window.
    static void DestroyGLContext(int* window_id);
    // The calling thread makes contexts current that other threads may
    // release: it finishes them when it ends, if not before.
    static void NoteContextThread();
    // Hands a context released away from the thread it may be current on
    // (with the display it alone uses) to that thread, which destroys both
    // on its next context call or when it ends.
    static void LeaveContextToThread(std::thread::id owner, __GLXcontextRec* context,
                                     _XDisplay* display);
    // The next number for a filter manager's context name.
    static int NextContextNumber();
    // Whether the support check accepts a context of this major version.
    static bool VersionSupported(int major);
};
