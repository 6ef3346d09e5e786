#include <QCoreApplication>

#include <gtest/gtest.h>

// Pins deliver some wake-ups through the main thread's event loop, so the tests need one.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
