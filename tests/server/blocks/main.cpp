#include <QCoreApplication>

#include <gtest/gtest.h>

// Pins deliver wake-ups through the main thread's event loop, so block tests need one.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
