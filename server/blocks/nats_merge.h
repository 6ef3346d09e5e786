#pragma once

// The subscriber's merge by event time. Each subject is an input with its own watermark
// (the newest time stamp taken from it); events within a subject come in time order, so
// an event may go once every other known subject has passed its time stamp. A subject
// that holds nothing and has taken nothing for max_wait_ms is late: it holds nothing
// back until it delivers again (what it then brings may be older than what went).
//
// Batches are held whole and handed back by their token once their last event has gone,
// so the caller acknowledges a batch only when all of it is downstream.
//
// Threads: one (the subscriber's worker). Times are the caller's milliseconds.

#include "framework/orvane_payload.h"

#include <QString>
#include <QStringList>

#include <deque>
#include <map>
#include <vector>

class NatsMerge
{
public:
    explicit NatsMerge(qint64 max_wait_ms) : m_maxWaitMs(max_wait_ms) {}

    // A subject that may deliver; its silence counts from now_ms. No-op when known.
    void AddSubject(const QString& subject, qint64 now_ms);
    bool Known(const QString& subject) const { return m_subjects.count(subject) != 0; }
    QStringList Subjects() const;

    // Holds a batch of `subject` (made known if it is not), events in time order.
    void Hold(const QString& subject, std::vector<PayloadPtr> events, quint64 token, qint64 now_ms);

    // Moves the events that may go, in time order, to the end of `out`, and the tokens
    // of batches now wholly gone to `done`. Subjects in `drained` (nothing more to fetch
    // now) hold nothing back. flush: everything held goes, in time order. tokens, when
    // given, gets the token of each event's batch, parallel to what is added to out.
    void Release(qint64 now_ms, std::vector<PayloadPtr>& out, std::vector<quint64>& done,
                 const QStringList& drained = {}, bool flush = false, std::vector<quint64>* tokens = nullptr);

    size_t HeldEvents() const { return m_heldEvents; }
    size_t HeldEvents(const QString& subject) const;

    // Subjects late now, and how often a subject became late.
    QStringList LateSubjects() const;
    quint64 LateCount() const { return m_lateCount; }

private:
    struct Batch
    {
        std::vector<PayloadPtr> events;
        size_t next = 0; // first event not yet released
        quint64 token = 0;
    };
    struct Input
    {
        std::deque<Batch> held;
        size_t events = 0;
        bool seen = false;     // took at least one event
        quint64 watermark = 0; // newest time stamp taken, when seen
        qint64 lastMs = 0;     // when it last delivered (or became known)
        bool late = false;
    };

    static quint64 Head(const Input& in) { return in.held.front().events[in.held.front().next]->timestamp; }
    void UpdateLate(qint64 now_ms);

    const qint64 m_maxWaitMs;
    std::map<QString, Input> m_subjects;
    size_t m_heldEvents = 0;
    quint64 m_lateCount = 0;
};
