// The library's exports: VQD_manager hands out the table of operations of
// the one process-wide instance; destroy ends it.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "VentrelClient.h"
#include "vqd_channel_manager.h"
#include "vqd_protocol.h"
#include "winobj.h"

// C linkage and default visibility export these entry points under their plain names.
#define VQD_EXPORT extern "C" __attribute__((visibility("default")))

namespace Ventrel {
namespace {

constexpr const char* kDefaultClientName = "OLD_CLIENT_NAME";
constexpr size_t kMaxNameLength = 31;
constexpr int kIdAttempts = 50;

struct VQDManagerInstance {
    VQDManagerTable* table = nullptr;
    VQDClientChannelManager* manager = nullptr;
    std::atomic<int32_t> nextChannelId{1};
};

// VQD_manager and destroy may be called from any thread.
std::mutex g_lifecycle;
// Set only once the manager has started, so table functions read it without g_lifecycle.
std::atomic<VQDManagerInstance*> g_instance{nullptr};
VQDProtocol g_protocol;

// Compare-and-swap on the counter, yielding between tries; after 50 failed tries it gives -1. Each
// success hands out a distinct id, starting at 1.
int32_t allocateChannelId(VQDManagerInstance* inst) {
    for (int attempt = 0; attempt < kIdAttempts; attempt++) {
        int32_t id = inst->nextChannelId.load();
        if (inst->nextChannelId.compare_exchange_strong(id, id + 1))
            return id;
        sched_yield();
    }
    return -1;
}

// 8 + 4 + 4 + 16 = 32 uppercase hex digits from the guid's fields; an empty text when no guid can
// be made.
void formatConnectionId(char* out, size_t size) {
    winobj_guid g;
    if (winobj_guid_create(&g) != 0) {
        out[0] = 0;
        return;
    }
    snprintf(out, size, "%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X", g.data1, g.data2, g.data3,
             g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
             g.data4[7]);
}

// A ring's name holds each id in seven hexadecimal digits.
bool nameable(int32_t id) {
    // The unsigned cast makes negative ids fail too.
    return static_cast<uint32_t>(id) < kIdLimit;
}

// 3 means the name is empty or longer than 31; 2 means no instance, no address, or an id that
// cannot be named; 1 means the handshake failed (the manager's 2). The manager's other failures
// all fold into 2.
int tableConnect(const char* name, VQDPackageCallback callback, VQDChannelAddress* address,
                 int32_t* outVersion) {
    if (!name || !*name || strnlen(name, kMaxNameLength + 1) > kMaxNameLength)
        return 3;
    VQDManagerInstance* inst = g_instance.load();
    if (!inst || !address || !nameable(address->peerId))
        return 2;

    VQDConnectRequest req;
    req.status = 0;
    req.requestTime = winobj_tick_ms();
    req.peerId = address->peerId;
    req.processId = static_cast<uint32_t>(getpid());
    req.version = kProtocolVersion;
    formatConnectionId(req.connectionId, sizeof(req.connectionId));
    req.outRingId = allocateChannelId(inst);
    if (req.outRingId < 0)
        return 2;
    req.inRingId = allocateChannelId(inst);
    if (req.inRingId < 0)
        return 2;
    if (!nameable(req.outRingId) || !nameable(req.inRingId) ||
        !nameable(static_cast<int32_t>(req.processId)))
        return 2;
    req.slotSize = static_cast<int32_t>(kPackageBufferSize);
    memcpy(req.clientName, name, strlen(name));
    // Written before connect, so the caller learns the new incoming ring id even when the connect
    // fails.
    address->inRingId = req.inRingId;

    switch (inst->manager->connect(callback, req, outVersion)) {
        case 0:
            return 0;
        case 2:
            return 1;
        default:
            return 2;
    }
}

int tableConnectDefault(VQDPackageCallback callback, VQDChannelAddress* address,
                        int32_t* outVersion) {
    return tableConnect(kDefaultClientName, callback, address, outVersion);
}

int tableNothing() {
    return 0;
}

// 0 sent; 1 for a null argument, no instance, no channel, or a failed send.
int tableSend(void* package, const VQDChannelAddress* address, int32_t* outSeq,
              uint32_t timeoutMs) {
    if (!package || !address)
        return 1;
    VQDManagerInstance* inst = g_instance.load();
    if (!inst)
        return 1;
    return inst->manager->sendTo(package, address, outSeq, timeoutMs) ? 0 : 1;
}

void release(VQDManagerInstance* inst) {
    if (!inst)
        return;
    delete inst->manager;  // uninit: threads joined, channels closed
    delete inst->table;
    delete inst;
}

}  // namespace
}  // namespace Ventrel

// The exported table must be exactly eight pointer-sized words.
static_assert(sizeof(VQDManagerTable) == 8 * sizeof(void*), "eight pointer-sized words");

using namespace Ventrel;

// Under g_lifecycle it returns the current table or builds everything: folder, protocol, table,
// instance, manager. 3 means a null out or a manager that could not start, 2 no folder or
// protocol, 1 no memory.
VQD_EXPORT int VQD_manager(VQDManagerTable** out) {
    std::lock_guard<std::mutex> hold(g_lifecycle);
    if (!out)
        return 3;
    if (VQDManagerInstance* inst = g_instance.load()) {
        *out = inst->table;
        return 0;
    }

    char folder[4096];
    if (winobj_module_folder(reinterpret_cast<const void*>(&VQD_manager), folder, sizeof(folder)) !=
            0 ||
        !loadProtocol(folder, &g_protocol))
        return 2;

    auto* table = new (std::nothrow) VQDManagerTable{};
    auto* inst = table ? new (std::nothrow) VQDManagerInstance : nullptr;
    if (!inst) {
        delete table;
        freeProtocol(&g_protocol);
        return 1;
    }
    table->size = sizeof(VQDManagerTable);
    table->zero = 0;
    table->connect = tableConnect;
    table->connectDefault = tableConnectDefault;
    table->unused5 = nullptr;
    table->nothing = tableNothing;
    table->send = tableSend;
    table->unused8 = nullptr;
    inst->table = table;

    // A manager that cannot start leaves nothing behind: the next call
    // starts again from the beginning.
    inst->manager = new (std::nothrow) VQDClientChannelManager(&g_protocol);
    if (!inst->manager || inst->manager->init() != 0 || !inst->manager->start()) {
        release(inst);
        freeProtocol(&g_protocol);
        return 3;
    }
    // Published last, so no table function ever sees a half-built instance.
    g_instance = inst;
    *out = table;
    return 0;
}

// A table that is not the current one is ignored. g_instance is cleared before release, so later
// table calls find no instance.
VQD_EXPORT void destroy(VQDManagerTable* table) {
    std::lock_guard<std::mutex> hold(g_lifecycle);
    VQDManagerInstance* inst = g_instance.load();
    if (!inst || !table || table != inst->table)
        return;
    // Joining the dispatcher from its own callback cannot end.
    if (inst->manager->onDispatcherThread())
        return;
    g_instance = nullptr;
    release(inst);
    freeProtocol(&g_protocol);
}
