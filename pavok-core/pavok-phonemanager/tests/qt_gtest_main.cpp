// The tests wait for queued signals: they need a Qt application object,
// and its events processed while they wait.
#include <gtest/gtest.h>
#include <peers/wait.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    peers::WhileWaiting([] { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); });
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
