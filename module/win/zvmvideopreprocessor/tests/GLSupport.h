// What the OpenGL and Direct3D back ends' tests share: the display they
// draw on and a context of their own for drawing single filters.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "PictureSupport.h"
#include "common/CGlutUtils.h"
#include "filter/CZVMOpenGLPreprocessor.h"
#include "peers/files.h"
#include "peers/xscreen.h"
#include "peers/xvfb.h"

namespace preprocessor_test {

// Makes DISPLAY name a working X server: the one already named, else an
// Xvfb of this size, which the caller keeps for the program's life. Null
// with `ok` false when neither can be had.
inline std::unique_ptr<peers::Xvfb> EnsureDisplay(int width, int height, bool* ok) {
    // Mesa's driver keeps allocations past its unload when the last GLX
    // display closes; kept loaded, they carry its name and the leak
    // checker's suppression list can tell them from ours.
    dlopen(MESA_DRIVER_PATH, RTLD_NOW | RTLD_NODELETE);
    *ok = true;
    const char* display = getenv("DISPLAY");
    if (display && peers::XScreen(display).ok())
        return nullptr;
    auto server = std::make_unique<peers::Xvfb>(width, height);
    if (!server->ok()) {
        *ok = false;
        return nullptr;
    }
    setenv("DISPLAY", server->display().c_str(), 1);
    return server;
}

// Runs `body` on a thread of its own and returns what it returned. The
// sanitizer runtime of this toolchain takes the bounds of a thread's
// dynamic TLS blocks from a header that older C libraries put in front of
// them; for a block that happens to start 16 bytes into a page (Mesa's LLVM
// allocates one on each thread that compiles shaders) it reads heap bytes
// as bounds, and the leak check at exit crashes scanning them. A thread
// that has ended leaves no such blocks to scan.
inline int RunOnOwnThread(const std::function<int()>& body) {
    int result = 1;
    std::thread([&] { result = body(); }).join();
    return result;
}

// A hidden freeglut window whose context is current for the test's life.
class GLContext {
public:
    explicit GLContext(const char* name = "zvm-gl-test") {
        ok_ = CGlutUtils::InitGLContext(&window_id_, &window_, true, name);
    }
    ~GLContext() { CGlutUtils::DestroyGLContext(&window_id_); }
    GLContext(const GLContext&) = delete;
    GLContext& operator=(const GLContext&) = delete;
    bool ok() const { return ok_ && window_id_ > 0; }
    int windowId() const { return window_id_; }
    HWND window() const { return window_; }

private:
    int window_id_ = -1;
    HWND window_ = 0;
    bool ok_ = false;
};

// An OpenGL back end without a window whose listener keeps the output, run
// in a folder of its own that receives its log.
class GLBackend : public ::testing::Test {
protected:
    void SetUp() override {
        here_ = std::make_unique<peers::WorkingFolder>(dir_.path());
        ASSERT_TRUE(backend_.isAvailable());
        backend_.setRender(0, 0, 0, 0, 0);
        backend_.setListener(&output_);
    }
    std::string Log() const { return peers::ReadText(dir_.File("melvoFilter-run.log")); }

    peers::TempDir dir_;
    std::unique_ptr<peers::WorkingFolder> here_;
    CZVMOpenGLPreprocessor backend_;
    Output output_;
};

}  // namespace preprocessor_test
