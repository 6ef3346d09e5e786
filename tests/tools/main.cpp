#include <QCoreApplication>

#include <gtest/gtest.h>

// The in-test WebSocket server and the tool processes need the main thread's event loop.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
