/*
 * Release repeatedly picks the subject whose next held event is oldest and moves its events up to
 * a bound: the nearest head of another subject, or the watermark of an empty subject still
 * awaited. Hold updates each subject's batches, watermark and silence clock, and UpdateLate, run
 * at the start of every Release, judges lateness at the caller's now_ms.
 */
#include "nats_merge.h"

#include <limits>

void NatsMerge::AddSubject(const QString& subject, qint64 now_ms)
{
    // Returning early keeps a known subject's silence clock from being reset.
    if (Known(subject))
        return;
    m_subjects[subject].lastMs = now_ms;
}

QStringList NatsMerge::Subjects() const
{
    QStringList out;
    for (const auto& s : m_subjects)
        out << s.first;
    return out;
}

size_t NatsMerge::HeldEvents(const QString& subject) const
{
    const auto it = m_subjects.find(subject);
    return it == m_subjects.end() ? 0 : it->second.events;
}

QStringList NatsMerge::LateSubjects() const
{
    QStringList out;
    for (const auto& s : m_subjects) {
        if (s.second.late)
            out << s.first;
    }
    return out;
}

void NatsMerge::Hold(const QString& subject, std::vector<PayloadPtr> events, quint64 token, qint64 now_ms)
{
    AddSubject(subject, now_ms);
    Input& in = m_subjects[subject];
    // Set again because AddSubject leaves a known subject alone: each delivery, empty or not,
    // restarts the silence clock and ends lateness.
    in.lastMs = now_ms;
    in.late = false;
    if (!events.empty()) {
        in.seen = true;
        // Events are in time order, so the last one is the newest.
        in.watermark = std::max(in.watermark, events.back()->timestamp);
    }
    in.events += events.size();
    m_heldEvents += events.size();
    Batch batch;
    batch.events = std::move(events);
    batch.token = token;
    in.held.push_back(std::move(batch));
}

void NatsMerge::UpdateLate(qint64 now_ms)
{
    for (auto& s : m_subjects) {
        Input& in = s.second;
        // With max_wait_ms 100 and lastMs 1000, a subject holding nothing is late at now_ms 1101
        // but not at 1100; the count grows only on the change to late.
        const bool late = in.held.empty() && now_ms - in.lastMs > m_maxWaitMs;
        if (late && !in.late)
            ++m_lateCount;
        in.late = late;
    }
}

void NatsMerge::Release(qint64 now_ms, std::vector<PayloadPtr>& out, std::vector<quint64>& done,
                        const QStringList& drained, bool flush, std::vector<quint64>* tokens)
{
    constexpr quint64 kNone = std::numeric_limits<quint64>::max();
    UpdateLate(now_ms);
    // A batch without events goes at once.
    for (auto& s : m_subjects) {
        std::deque<Batch>& held = s.second.held;
        for (auto it = held.begin(); it != held.end();) {
            if (it->events.empty()) {
                done.push_back(it->token);
                it = held.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (;;) {
        // The input with the oldest head, and how far it may go: up to the next head of
        // another input, and no further than a watermark that holds it back.
        Input* first = nullptr;
        for (auto& s : m_subjects) {
            if (!s.second.held.empty() && (first == nullptr || Head(s.second) < Head(*first)))
                first = &s.second;
        }
        if (first == nullptr)
            return;
        quint64 bound = kNone;
        bool blocked = false;
        for (auto& s : m_subjects) {
            const Input& in = s.second;
            if (&in == first)
                continue;
            if (!in.held.empty()) {
                bound = std::min(bound, Head(in));
            } else if (!flush && !in.late && !drained.contains(s.first)) {
                if (!in.seen)
                    blocked = true;
                else
                    bound = std::min(bound, in.watermark);
            }
        }
        if (blocked)
            return;
        size_t moved = 0;
        while (!first->held.empty()) {
            Batch& batch = first->held.front();
            // Events at the bound go. Example: first holds 5, 7, 9, another input's head is 8, and
            // an empty input that has taken events has watermark 6, so the bound is 6: 5 goes,
            // then 7 stops the pass.
            if (batch.events[batch.next]->timestamp > bound)
                break;
            out.push_back(std::move(batch.events[batch.next]));
            if (tokens != nullptr)
                tokens->push_back(batch.token);
            ++batch.next;
            ++moved;
            if (batch.next == batch.events.size()) {
                done.push_back(batch.token);
                first->held.pop_front();
            }
        }
        first->events -= moved;
        m_heldEvents -= moved;
        // Nothing moved means the same input would be picked again with the same bound.
        if (moved == 0)
            return;
    }
}
