/*
 * Checks that ClientApp serves as its own browser and render process handler without keeping extra
 * references. Also checks that its command-line hook keeps the given arguments and appends its
 * switches after them in a fixed order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_app.h"

TEST(ClientApp, HandlersAreTheApplicationItself) {
    CefRefPtr<ClientApp> app(new ClientApp());
    CefRefPtr<CefBrowserProcessHandler> browser_handler = app->GetBrowserProcessHandler();
    CefRefPtr<CefRenderProcessHandler> render_handler = app->GetRenderProcessHandler();
    EXPECT_EQ(browser_handler.get(), static_cast<CefBrowserProcessHandler*>(app.get()));
    EXPECT_EQ(render_handler.get(), static_cast<CefRenderProcessHandler*>(app.get()));
    // No resource bundle handler is overridden, so the base class gives null.
    EXPECT_FALSE(app->GetResourceBundleHandler());
    EXPECT_FALSE(
        app->OnProcessMessageReceived(nullptr, PID_BROWSER, CefProcessMessage::Create("pxLogin")));
    // With both handler pointers dropped, the test's pointer must be the only reference left,
    // which shows the getters leave no lasting reference behind.
    render_handler = nullptr;
    browser_handler = nullptr;
    EXPECT_TRUE(app->HasOneRef());
}

TEST(ClientApp, AppendsTheSevenSwitchesAfterTheGivenOnes) {
    const char* argv[] = {"PavokLiveExternal", "--type=gpu-process", "--lang=en", "--no-sandbox"};
    CefRefPtr<CefCommandLine> line = CefCommandLine::CreateCommandLine();
    line->InitFromArgv(4, argv);

    CefRefPtr<ClientApp> app(new ClientApp());
    app->OnBeforeCommandLineProcessing("gpu-process", line);

    std::vector<CefString> out;
    line->GetArgv(out);
    std::vector<std::string> got;
    for (const auto& a : out)
        got.push_back(a.ToString());
    // The switches follow the given arguments in kSwitches order, each with the "--" prefix added.
    const std::vector<std::string> want = {
        "PavokLiveExternal",
        "--type=gpu-process",
        "--lang=en",
        "--no-sandbox",
        "--disable-extensions",
        "--disable-gpu",
        "--disable-gpu-compositing",
        "--disable-application-cache",
        "--disable-cache",
        "--disable-gpu-program-cache",
        "--disable-gpu-shader-disk-cache",
    };
    EXPECT_EQ(got, want);
    EXPECT_TRUE(line->HasSwitch("disable-gpu"));
    // The appended switches leave the value of the existing --type switch as it was.
    EXPECT_EQ(line->GetSwitchValue("type").ToString(), "gpu-process");
}
