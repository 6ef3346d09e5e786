// The board's worker: plugin calls off the caller's thread, results back on it, and a
// stop that drops what is queued without calling back into anything that has gone.
#include "devices/board.h"
#include "devices/device_worker.h"
#include "devices/plugin_loader.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QObject>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Runs the event loop until `condition` holds or 5 s have passed.
bool WaitFor(const std::function<bool()>& condition)
{
    QDeadlineTimer deadline(5000);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// A job that waits until the test lets it go.
struct Latch
{
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool released = false;

    void Block()
    {
        std::unique_lock<std::mutex> lock(mutex);
        started = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
    }
    bool Started()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return started;
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
};

TEST(DeviceWorker, JobsRunInOrderOffTheCallersThreadAndTheirResultsComeBackOnIt)
{
    DeviceWorker worker(QStringLiteral("board0"));
    const std::thread::id main = std::this_thread::get_id();
    std::mutex mutex;
    std::vector<int> ran;
    std::vector<std::thread::id> job_threads;
    std::vector<int> done;
    bool done_on_main = true;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(worker.Post(
            [&, i] {
                std::lock_guard<std::mutex> lock(mutex);
                ran.push_back(i);
                job_threads.push_back(std::this_thread::get_id());
            },
            nullptr,
            [&, i] {
                done_on_main = done_on_main && std::this_thread::get_id() == main;
                done.push_back(i);
            }));
    }
    ASSERT_TRUE(WaitFor([&] { return done.size() == 3; }));
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(done, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(done_on_main);
    for (const std::thread::id& t : job_threads)
        EXPECT_NE(t, main);
}

// Stop while a job runs and others wait: the running one finishes and reports, the
// waiting ones never run and never report, and nothing is taken after.
TEST(DeviceWorker, StopFinishesTheRunningJobAndDropsTheQueuedOnes)
{
    auto worker = std::make_unique<DeviceWorker>(QStringLiteral("board0"));
    Latch latch;
    std::atomic<int> ran{0};
    int done = 0;
    int blocker_done = 0;
    ASSERT_TRUE(worker->Post([&] { latch.Block(); }, nullptr, [&] { ++blocker_done; }));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(worker->Post([&] { ++ran; }, nullptr, [&] { ++done; }));
    ASSERT_TRUE(WaitFor([&] { return latch.Started(); }));

    std::thread stopper([&] { worker->Stop(); });
    // Stop has swapped out the queue once nothing more is taken.
    ASSERT_TRUE(WaitFor([&] { return !worker->Post([&] { ++ran; }, nullptr, [&] { ++done; }); }));
    latch.Release();
    stopper.join();
    EXPECT_FALSE(worker->Post([&] { ++ran; }));
    EXPECT_TRUE(WaitFor([&] { return blocker_done == 1; }));
    worker.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(done, 0);
}

// The result of a job whose requester has been destroyed meanwhile is dropped; one whose
// requester lives is delivered.
TEST(DeviceWorker, AResultForADestroyedRequesterIsDropped)
{
    DeviceWorker worker(QStringLiteral("board0"));
    Latch latch;
    auto gone = std::make_unique<QObject>();
    QObject alive;
    int gone_done = 0;
    int alive_done = 0;
    ASSERT_TRUE(worker.Post([&] { latch.Block(); }, gone.get(), [&] { ++gone_done; }));
    ASSERT_TRUE(worker.Post([] {}, &alive, [&] { ++alive_done; }));
    ASSERT_TRUE(WaitFor([&] { return latch.Started(); }));
    gone.reset();
    latch.Release();
    ASSERT_TRUE(WaitFor([&] { return alive_done == 1; }));
    EXPECT_EQ(gone_done, 0);
}

TEST(DeviceWorker, CallWaitsForItsJobAndGivesUpAtItsBound)
{
    DeviceWorker worker(QStringLiteral("board0"));
    std::thread::id ran_on;
    ASSERT_TRUE(worker.Call([&] { ran_on = std::this_thread::get_id(); }, 5000));
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_NE(ran_on, std::thread::id());

    Latch latch;
    ASSERT_TRUE(worker.Post([&] { latch.Block(); }));
    auto late = std::make_shared<std::atomic<bool>>(false);
    EXPECT_FALSE(worker.Call([late] { *late = true; }, 50));
    latch.Release();
    // Given up on, not dropped: it still runs, with what it owns.
    EXPECT_TRUE(WaitFor([&] { return late->load(); }));
}

// The recording plugin, with its gates.
struct Recorder
{
    QLibrary* library = nullptr;
    const char* (*calls)() = nullptr;
    void (*reset)() = nullptr;
    void (*hold)(int32_t) = nullptr;
    int32_t (*waiting)() = nullptr;

    bool Load()
    {
        static PluginLoader* loader = [] {
            auto* l = new PluginLoader(QFileInfo(QStringLiteral(RECORDER_PLUGIN)).absolutePath());
            l->LoadPlugins();
            return l;
        }();
        const PluginSelection s = loader->SelectPlugin(QStringLiteral("Varkos2_Recorder"));
        if (s.matches != 1)
            return false;
        library = s.library;
        calls = reinterpret_cast<const char* (*)()>(library->resolve("RecorderCalls"));
        reset = reinterpret_cast<void (*)()>(library->resolve("RecorderReset"));
        hold = reinterpret_cast<void (*)(int32_t)>(library->resolve("RecorderHold"));
        waiting = reinterpret_cast<int32_t (*)()>(library->resolve("RecorderWaiting"));
        return calls != nullptr && reset != nullptr && hold != nullptr && waiting != nullptr;
    }
};

// A board open on the recording plugin, whose calls the test can hold and read back.
class DeviceWorkerBoard : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(recorder.Load());
        recorder.reset();
        board = std::make_unique<Board>(7, QStringLiteral("M4410"), QStringLiteral("qdc"),
                                        QStringLiteral("Varkos2_Recorder"), QStringLiteral("board0"));
        board->SetLibrary(recorder.library, QStringLiteral("varkos2_recorder"));
        ASSERT_EQ(board->Open(QStringLiteral("usb:1:2")), 0);
        b = board.get();
    }

    Recorder recorder;
    std::unique_ptr<Board> board;
    Board* b = nullptr;
};

// Closing a board with plugin calls queued on its worker: the call in flight finishes,
// the queued ones never reach the plugin, Close reaches it last, and no result is
// delivered for the dropped calls, also once the board is gone.
TEST_F(DeviceWorkerBoard, CloseStopsTheWorkerBeforeThePluginIsClosed)
{
    const QString handle = QString::number(b->Handle());
    QObject requester;
    int done = 0;
    recorder.hold(1);
    ASSERT_TRUE(b->Worker().Post([b = b] { b->SetValue(QStringLiteral("first"), QStringLiteral("1")); }, &requester,
                                 [&] { ++done; }));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(b->Worker().Post([b = b] { b->SetValue(QStringLiteral("queued"), QStringLiteral("2")); },
                                     &requester, [&] { done += 100; }));
    ASSERT_TRUE(WaitFor([&] { return recorder.waiting() == 1; }));

    std::thread closer([&] { EXPECT_EQ(b->Close(), 0); });
    ASSERT_TRUE(WaitFor([&] { return !b->Worker().Post([] {}); }));
    recorder.hold(0);
    closer.join();
    ASSERT_TRUE(WaitFor([&] { return done >= 1; }));
    board.reset();
    QCoreApplication::processEvents();

    const QStringList lines = QString::fromLatin1(recorder.calls()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(lines.at(lines.size() - 2).startsWith(QStringLiteral("Set ") + handle + QStringLiteral(" first = 1"))) << qPrintable(lines.join('|'));
    EXPECT_TRUE(lines.last().startsWith(QStringLiteral("Close ") + handle)) << qPrintable(lines.join('|'));
    EXPECT_FALSE(lines.join('\n').contains(QStringLiteral("queued")));
    EXPECT_EQ(done, 1);
}

// A configuration file changed while clients are served: the board's sets and its
// configuration command are queued on its worker, behind the call in flight, and the
// caller does not wait for them.
TEST_F(DeviceWorkerBoard, ReconfigureQueuesBehindTheCallInFlightWithoutWaiting)
{
    const QJsonObject entry = QJsonDocument::fromJson(R"({"board_name": "board0", "configs": [{"elements": [
        {"name": "gain", "path": "general_config\\gain", "value_type": "u32", "value": "7", "direct_apply": true}]}]})")
                                  .object();
    ASSERT_FALSE(entry.isEmpty());
    recorder.hold(1);
    ASSERT_TRUE(b->Worker().Post([b = b] { b->SetValue(QStringLiteral("first"), QStringLiteral("1")); }));
    ASSERT_TRUE(WaitFor([&] { return recorder.waiting() == 1; }));

    QElapsedTimer took;
    took.start();
    b->Reconfigure(entry);
    // Returned while the plugin still holds the first call: nothing waited for it (a
    // waiting caller would give up only after Board::kConfigureWaitMs).
    EXPECT_LT(took.elapsed(), Board::kConfigureWaitMs / 6);
    EXPECT_EQ(recorder.waiting(), 1);
    recorder.hold(0);
    const auto calls = [&] { return QString::fromLatin1(recorder.calls()); };
    ASSERT_TRUE(WaitFor([&] { return calls().contains(QStringLiteral("general_config\\gain = 7")); }))
        << qPrintable(calls());
    EXPECT_LT(calls().indexOf(QStringLiteral("first = 1")), calls().indexOf(QStringLiteral("general_config\\gain = 7")));
    EXPECT_EQ(b->Close(), 0);
}

}  // namespace
