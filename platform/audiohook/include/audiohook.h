// The binding of the system-sound hook service, as the SDK's accompaniment
// loader resolves it by name from the library it loads at run time: the
// entry points' names and signatures. Results are "non-zero = yes" where a
// result is given; texts are UTF-8.
#pragma once

#include <cstdint>

extern "C" {
using AudioHookLogFn = void (*)(const char *text);

using SetAudioHookLogFuncFn = void (*)(AudioHookLogFn log);
using SetQuorInstanceFn = void (*)(void *engine_instance, int reserved);
using HookProcessFn = int (*)(const char *process, int flag);
using HookProcessExFn = int (*)(const char *process, const char *extra,
				uint8_t flag);
using SystemHookabledFn = int (*)();
using HookSystemFn = int (*)();
using UnhookFn = void (*)();
using IsCurrentXpHookSystemFn = int (*)();
using IsCurrentHookSystemFn = int (*)();
using GetLevelFn = int (*)();
using MuteFn = void (*)(int muted);
using SetAccompanyVolumeFn = void (*)(int volume);
using GetAccompanyVolumeFn = int (*)();
using EnableAccompanyFn = void (*)(int enabled);
using IsAccompanyEnableFn = int (*)();
}
