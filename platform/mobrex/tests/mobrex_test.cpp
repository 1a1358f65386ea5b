// The stand-in's own threads against what a client may do on them.
#include <gtest/gtest.h>

#include <atomic>

#include "MobrexHelper.h"
#include "mobrex_script.h"
#include "peers/wait.h"

namespace {

// A host callback that lets the library go from inside the initialisation
// result, on the library's callback thread, once the host's own call into
// it has returned. Counts the references the library holds on it.
class ReleasingCallback : public IMobrexCallback {
public:
    MBRESULT QueryInterface(const MBGUID&, void** out) override {
        *out = nullptr;
        return MBRE_E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++refs; }
    uint32_t Release() override { return --refs; }
    MBRESULT OnAndroidServerEvent(int32_t) override { return MBRE_SUCCESS; }
    MBRESULT OnInitializeResult(int32_t) override {
        if (!peers::WaitUntil([&] { return start_returned.load(); }))
            return MBRE_E_FAIL;
        library.exchange(nullptr)->Release();
        released = true;
        return MBRE_SUCCESS;
    }

    std::atomic<IMobrex*> library{nullptr};
    std::atomic<uint32_t> refs{0};
    std::atomic<bool> start_returned{false};
    std::atomic<bool> released{false};
};

// The last reference dropped on the callback thread ends the library
// object there: its thread ends once that call returns, without touching
// the object that has gone (AddressSanitizer would see it), and lets the
// host's callback go.
TEST(MobrexCallbackThread, LibraryReleasedFromItsOwnCallbackThreadEndsCleanly) {
    mobrex_script_reset();
    mobrex_script_set_initialize_result(1, 0);
    ReleasingCallback callback;
    IMobrex* library = nullptr;
    ASSERT_EQ(CreateMobrex(&library, nullptr, "1.0"), MBRE_SUCCESS);
    callback.library = library;
    ASSERT_EQ(library->Start(nullptr, &callback), MBRE_SUCCESS);
    callback.start_returned = true;
    ASSERT_TRUE(peers::WaitUntil([&] { return callback.released.load(); }));
    EXPECT_TRUE(peers::WaitUntil([] { return mobrex_script_count("live") == 0; }));
    EXPECT_TRUE(peers::WaitUntil([&] { return callback.refs.load() == 0; }))
        << "the library still holds the host's callback";
}

}  // namespace
