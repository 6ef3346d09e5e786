#pragma once

// A crate that follows the cluster's runs ("nats"/"follow_runs"): an aggregator sends run
// commands on the control subject as core NATS requests (nats_link.h). Each becomes the
// client command it stands for ("start_dump" or "stop_dump", without "cluster" and
// "from"), handed to the commands block as a client with control rights would send it;
// once the run change has finished, the block's reply goes back on the request's reply
// subject with this server's name and the subjects of its publishers. Any other command
// is refused (and logged once per command name).
//
// Threads and ownership: made, started and destroyed on the main thread, which alone
// talks to the commands block. A worker thread of its own holds the NATS link (which
// reconnects by itself): it subscribes, hands each request to the main thread (queued to
// this object) and publishes the answers the main thread leaves for it. The main thread
// never waits on the broker. The commands block is not owned; it must outlive the
// follower (the server destroys the follower first).

#include "config.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class OrvaneBlock;
struct __natsConnection;

class ClusterRunFollower : public QObject
{
    Q_OBJECT

public:
    // Requests wait this long at most in the worker before an answer goes out.
    static constexpr int kPollMs = 20;

    // subjects: those of this server's publishers, named in every answer.
    ClusterRunFollower(const NatsSettings& settings, OrvaneBlock* commands, const QStringList& subjects,
                       QObject* parent = nullptr);
    // Stops and joins the worker; answers still due are dropped.
    ~ClusterRunFollower() override;
    ClusterRunFollower(const ClusterRunFollower&) = delete;
    ClusterRunFollower& operator=(const ClusterRunFollower&) = delete;

    // Started when the configuration's "nats"/"follow_runs" is true; else null. The
    // subjects are those of the "nats_publish" blocks among `blocks`.
    static std::unique_ptr<ClusterRunFollower> ForConfiguration(const QJsonObject& root, OrvaneBlock* commands,
                                                                const QList<OrvaneBlock*>& blocks);

    void Start();

    // Any thread: the subscription is in place at the broker.
    bool Subscribed() const { return m_subscribed.load(std::memory_order_acquire); }
    // Any thread: run commands handed to the commands block, and those refused here.
    quint64 Followed() const { return m_followed.load(std::memory_order_relaxed); }
    quint64 Refused() const { return m_refused.load(std::memory_order_relaxed); }
    const QStringList& Subjects() const { return m_subjects; }

private:
    void Run(); // worker
    // Worker: sleeps up to ms unless stopped or an answer is due; false on stop.
    bool Pause(int ms);
    void PublishAnswers(__natsConnection* connection);
    // Main thread.
    void Take(const QByteArray& data, const QByteArray& reply_subject);
    void Answer(const QByteArray& reply_subject, const QString& reply);

    const NatsSettings m_settings;
    OrvaneBlock* const m_commands;
    const QStringList m_subjects;
    QSet<QString> m_loggedRefusals; // main thread

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_subscribed{false};
    std::atomic<quint64> m_followed{0};
    std::atomic<quint64> m_refused{0};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<std::pair<QByteArray, QByteArray>> m_answers; // subject, body; under m_mutex
};
