// What the capture-and-encode and the render-and-decode objects share about
// the window their preprocessor draws on.
#pragma once

#include <atomic>
#include <memory>

#include "CZVMAbstractVideoPreprocessor.h"
#include "CZVMVideoPreprocessor.h"
#include "basic/ZVCMessageLoopEx.h"

// Sends a render mode of the public API to the preprocessor: 1 (the public
// fit) is the preprocessor's fit (2) and 2 its fill (1); other values leave
// the preprocessor's mode as it is.
inline void zvApplyRenderMode(CZVMVideoPreprocessor& preprocessor, int mode) {
    if (mode == 1)
        preprocessor.setRenderMode(kZVRenderModeFit);
    else if (mode == 2)
        preprocessor.setRenderMode(kZVRenderModeFill);
}

// A new place for the picture: on the window the preprocessor draws on only
// the size changes; another window needs a preprocessor of its own, which
// `rebuild(window, rect)` makes once this one has gone.
template <class Rebuild>
void zvMoveRenderWindow(std::shared_ptr<CZVMVideoPreprocessor>& preprocessor, HWND current,
                        HWND window, RECT rect, const Rebuild& rebuild) {
    if (!preprocessor)
        return;
    if (current != 0 && current != window) {
        preprocessor->setListener(nullptr);
        preprocessor.reset();
        rebuild(window, rect);
        return;
    }
    preprocessor->setRender(window, rect.right - rect.left, rect.bottom - rect.top, 0, 0);
}

// A preview setting from the host: ignored until a preview is ready;
// otherwise, on the owner's loop and in the order given, kept (for the
// preprocessor a later window makes) and applied to the current
// preprocessor, if any, with `apply(preprocessor, value)`.
template <class Value, class Apply>
void zvPostPreviewSetting(ZVCMessageLoopEx& loop, const std::atomic<bool>& previewReady,
                          std::atomic<Value>& kept,
                          const std::shared_ptr<CZVMVideoPreprocessor>& preprocessor, Value value,
                          Apply apply) {
    if (!previewReady)
        return;
    loop.postTask([&kept, &preprocessor, value, apply] {
        kept = value;
        if (preprocessor)
            apply(*preprocessor, value);
    });
}

inline void zvApplyRenderYMirror(CZVMVideoPreprocessor& preprocessor, bool mirror) {
    preprocessor.setRenderYMirror(mirror);
}

inline void zvApplyOutputYMirror(CZVMVideoPreprocessor& preprocessor, bool mirror) {
    preprocessor.setOutputYMirror(mirror);
}
