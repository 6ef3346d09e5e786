#include "system_fixture.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

// One server for the whole session; the cases run in file order against it.
class ServerEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        systest::SetServer(&m_server);
        ASSERT_TRUE(m_server.Start(60000)) << m_server.Error().toStdString();
    }
    void TearDown() override
    {
        if (::testing::UnitTest::GetInstance()->failed_test_count() > 0)
            std::printf("---- server log (tail) ----\n%s\n", m_server.LogTail(6000).toUtf8().constData());
        m_server.Stop();
    }

private:
    systest::DemoServer m_server;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // The session builds on earlier steps (acquisition runs before a recording is checked).
    ::testing::GTEST_FLAG(shuffle) = false;
    ::testing::AddGlobalTestEnvironment(new ServerEnvironment);
    return RUN_ALL_TESTS();
}
