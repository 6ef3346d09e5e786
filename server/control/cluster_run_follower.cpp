/*
 * Bridges core NATS requests on the control subject to the commands block. A worker thread
 * connects, subscribes and polls, and queues each message's data and reply subject to this object
 * on the main thread. There, Take filters and rewrites the command and hands it on. The block's
 * reply comes back through Answer, which wraps it and appends it to m_answers under m_mutex, then
 * wakes the worker through m_wake. The worker swaps that queue out and publishes it. Start must be
 * called after construction, and the destructor sets m_stop under the mutex before notifying, so
 * no waiter misses the stop.
 */
#include "cluster_run_follower.h"

#include "blocks/nats_link.h"
#include "blocks/nats_publish.h"
#include "framework/orvane_block.h"
#include "logging.h"
#include "protocol/command_table.h"

#include <nats/nats.h>

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <exception>

ClusterRunFollower::ClusterRunFollower(const NatsSettings& settings, OrvaneBlock* commands,
                                       const QStringList& subjects, QObject* parent)
    : QObject(parent), m_settings(settings), m_commands(commands), m_subjects(subjects)
{
}

ClusterRunFollower::~ClusterRunFollower()
{
    {
        // Setting the flag while holding the mutex means a worker that has tested its wait
        // predicate but not yet blocked cannot miss the notify that follows.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop.store(true, std::memory_order_release);
    }
    m_wake.notify_all();
    // Joined only if Start made a thread; the worker sees m_stop within its current pause or
    // within one kPollMs poll.
    if (m_thread.joinable())
        m_thread.join();
}

std::unique_ptr<ClusterRunFollower> ClusterRunFollower::ForConfiguration(const QJsonObject& root,
                                                                         OrvaneBlock* commands,
                                                                         const QList<OrvaneBlock*>& blocks)
{
    // A false follow_runs yields null. An invalid control subject also yields null, instead of a
    // follower that could never subscribe.
    const NatsSettings settings = ReadNatsSettings(root);
    if (!settings.follow_runs)
        return nullptr;
    if (!nats_batch::ValidSubject(settings.control_subject, false)) {
        qCWarning(lcNetwork) << "NATS control subject" << settings.control_subject
                             << "is no subject; this server follows no cluster runs";
        return nullptr;
    }
    QStringList subjects;
    // Only blocks that cast to NatsPublish contribute their subject, in block order.
    for (OrvaneBlock* block : blocks) {
        if (const auto* publisher = qobject_cast<const NatsPublish*>(block))
            subjects << publisher->Subject();
    }
    auto follower = std::make_unique<ClusterRunFollower>(settings, commands, subjects);
    follower->Start();
    qCInfo(lcNetwork) << "Following the cluster's runs on" << settings.control_subject;
    return follower;
}

void ClusterRunFollower::Start()
{
    // A second call does nothing while m_thread holds a thread, even one whose Run has already
    // returned.
    if (m_thread.joinable())
        return;
    // An exception out of Run ends the worker with a warning only, and m_subscribed is cleared on
    // every way out, so Subscribed then reports false.
    m_thread = std::thread([this] {
        try {
            Run();
        } catch (const std::exception& e) {
            qCWarning(lcNetwork) << "NATS run follower stopped:" << e.what();
        } catch (...) {
            qCWarning(lcNetwork) << "NATS run follower stopped";
        }
        m_subscribed.store(false, std::memory_order_release);
    });
}

bool ClusterRunFollower::Pause(int ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Unlike the connect-time pause in Run, a queued answer also ends this wait, so the
    // closed-subscription loop publishes replies promptly instead of after a full second.
    m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] {
        return m_stop.load(std::memory_order_acquire) || !m_answers.empty();
    });
    return !m_stop.load(std::memory_order_acquire);
}

void ClusterRunFollower::Run()
{
    // The link and the subscription live only on this thread; the main thread reaches the worker
    // only through m_answers, m_wake and m_stop.
    NatsLink link(m_settings);
    // While connecting, a due answer cannot go out anyway: only a stop ends the wait early.
    const auto pause = [this](int ms) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait_for(lock, std::chrono::milliseconds(ms),
                        [this] { return m_stop.load(std::memory_order_acquire); });
        return !m_stop.load(std::memory_order_acquire);
    };
    // This pause is handed to Connect for its own waits; on a false return the worker ends without
    // subscribing.
    if (!link.Connect(pause))
        return;
    const QByteArray subject = m_settings.control_subject.toUtf8();
    natsSubscription* sub = nullptr;
    // Retry delays double from 100 ms and stop at 5000 ms: 100, 200, 400, 800, 1600, 3200, 5000,
    // 5000, and so on.
    for (int delay = 100;; delay = std::min(delay * 2, 5000)) {
        natsStatus s = natsConnection_SubscribeSync(&sub, link.Connection(), subject.constData());
        // The round trip makes sure the broker has the subscription before anyone is told.
        if (s == NATS_OK)
            s = natsConnection_FlushTimeout(link.Connection(), 2000);
        if (s == NATS_OK)
            break;
        // A subscription made before a failed flush is destroyed, so each attempt starts again
        // from a null pointer.
        if (sub != nullptr) {
            natsSubscription_Destroy(sub);
            sub = nullptr;
        }
        qCWarning(lcNetwork) << "NATS run follower cannot subscribe to" << m_settings.control_subject << ":"
                             << natsStatus_GetText(s) << "- retrying in" << delay << "ms";
        if (!pause(delay))
            return;
    }
    m_subscribed.store(true, std::memory_order_release);

    while (!m_stop.load(std::memory_order_acquire)) {
        natsMsg* msg = nullptr;
        // Waits at most kPollMs for a message, so a stop or a due answer is noticed within that
        // time.
        const natsStatus s = natsSubscription_NextMsg(&msg, sub, kPollMs);
        if (s == NATS_OK) {
            // Data and reply subject are copied before the message is destroyed; the queued lambda
            // captures only these copies.
            const QByteArray data(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
            const char* reply = natsMsg_GetReply(msg);
            const QByteArray replySubject(reply != nullptr ? reply : "");
            natsMsg_Destroy(msg);
            // Queued to this object, so Take runs in the event loop of the thread the follower
            // lives on, never on the worker.
            QMetaObject::invokeMethod(
                this, [this, data, replySubject] { Take(data, replySubject); }, Qt::QueuedConnection);
        } else if (s != NATS_TIMEOUT && s != NATS_SLOW_CONSUMER) {
            // A closed connection or subscription: nothing comes any more; wait for the stop.
            qCWarning(lcNetwork) << "NATS run follower stops taking commands:" << natsStatus_GetText(s);
            m_subscribed.store(false, std::memory_order_release);
            // Pause wakes early when Answer queues something, so replies to commands already
            // handed on still go out until the stop.
            while (Pause(1000))
                PublishAnswers(link.Connection());
            break;
        }
        // Runs after every poll, whether a message came, the poll timed out or the consumer was
        // slow.
        PublishAnswers(link.Connection());
    }
    m_subscribed.store(false, std::memory_order_release);
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
}

void ClusterRunFollower::PublishAnswers(natsConnection* nc)
{
    std::vector<std::pair<QByteArray, QByteArray>> answers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Swapping under the lock empties m_answers and lets publishing run without the mutex, so
        // Answer never waits on the broker.
        answers.swap(m_answers);
    }
    for (const auto& [subject, body] : answers) {
        // While disconnected the library keeps it for the reconnection.
        const natsStatus s = natsConnection_Publish(nc, subject.constData(), body.constData(), body.size());
        if (s != NATS_OK)
            qCWarning(lcNetwork) << "NATS run follower cannot answer on" << subject << ":" << natsStatus_GetText(s);
    }
    // One flush per non-empty batch; its status is not checked.
    if (!answers.empty())
        natsConnection_FlushTimeout(nc, 1000);
}

void ClusterRunFollower::Take(const QByteArray& data, const QByteArray& reply_subject)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    // A parse failure or a non-object document gives an empty object, so cmd is empty and the
    // message is refused like any unknown command.
    QJsonObject command = document.object();
    const QString cmd = command.value(QLatin1String("cmd")).toString();
    const bool followed = cmd == QLatin1String("start_dump") || cmd == QLatin1String("stop_dump");
    // A null commands block refuses even start_dump and stop_dump.
    if (!followed || m_commands == nullptr) {
        m_refused.fetch_add(1, std::memory_order_relaxed);
        const QString shown = document.isObject() ? cmd.left(64) : QStringLiteral("(no command object)");
        // The name is cut to 64 characters and at most 64 distinct names are ever logged, but
        // every refusal is still counted and answered.
        if (!m_loggedRefusals.contains(shown) && m_loggedRefusals.size() < 64) {
            m_loggedRefusals.insert(shown);
            qCWarning(lcNetwork) << "NATS run follower refuses" << shown << "on" << m_settings.control_subject
                                 << "- only start_dump and stop_dump are followed";
        }
        Answer(reply_subject, protocol::Refusal(QStringLiteral("a crate follows only start_dump and stop_dump")));
        return;
    }
    // The crate's own run; its commands block must not take it for a cluster run again.
    command.remove(QLatin1String("cluster"));
    command.remove(QLatin1String("from"));
    // Counted when handed on, before the block has replied.
    m_followed.fetch_add(1, std::memory_order_relaxed);
    qCInfo(lcRecording) << "Following the cluster's" << cmd << "of run"
                        << command.value(QLatin1String("run_id")).toString().left(64);
    // Handed on as compact JSON text, the form a client's message takes.
    const QString text = QString::fromUtf8(QJsonDocument(command).toJson(QJsonDocument::Compact));
    // The block may call back after this follower is destroyed; the QPointer then turns the
    // callback into a no-op.
    QPointer<ClusterRunFollower> self(this);
    m_commands->InterpretMessageLater(text, [self, reply_subject](const QString& reply) {
        if (self != nullptr)
            self->Answer(reply_subject, reply);
    });
}

void ClusterRunFollower::Answer(const QByteArray& reply_subject, const QString& reply)
{
    // A command sent without a reply subject is followed all the same, unanswered.
    if (reply_subject.isEmpty())
        return;
    // QJsonObject writes keys sorted: for server a, one publisher subject s and reply {"ok":true},
    // the body is {"reply":{"ok":true},"server":"a","subjects":["s"]}.
    QJsonObject answer{{QStringLiteral("server"), m_settings.name},
                       {QStringLiteral("subjects"), QJsonArray::fromStringList(m_subjects)}};
    // A reply that parses as a JSON array or object is embedded as JSON; anything else, an empty
    // reply included, is embedded as a string.
    const QJsonDocument parsed = QJsonDocument::fromJson(reply.toUtf8());
    if (parsed.isArray())
        answer.insert(QStringLiteral("reply"), parsed.array());
    else if (parsed.isObject())
        answer.insert(QStringLiteral("reply"), parsed.object());
    else
        answer.insert(QStringLiteral("reply"), reply);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers.emplace_back(reply_subject, QJsonDocument(answer).toJson(QJsonDocument::Compact));
    }
    // Notified after the lock is released; the worker's Pause predicate sees the non-empty queue
    // and returns.
    m_wake.notify_all();
}
