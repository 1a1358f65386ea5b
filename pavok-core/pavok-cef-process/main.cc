// PavokLiveExternal: the program the embedded browser starts for each of its
// sub-processes. It hands its command line to the browser kit, which runs the
// sub-process, and returns the kit's exit code.
#include "client_app.h"

int main(int argc, char* argv[]) {
    CefMainArgs main_args(argc, argv);
    CefRefPtr<ClientApp> app(new ClientApp());
    return CefExecuteProcess(main_args, app.get(), nullptr);
}
