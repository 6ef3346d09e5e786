/*
 * Checks a high-voltage set-point against a fixed table of rules. Find looks a rule up by name,
 * ForPath takes the name out of a channel query path, and Refusal returns the message of the first
 * check that fails, or an empty string.
 */
#include "hv_set_points.h"

#include "devices/board.h"

#include <QRegularExpression>

#include <cmath>

namespace hv_set_points {

namespace {

const Rule kRules[] = {
    {"v_set", false, false, "board_config\\bd_hvmax"},
    {"i_set", false, false, "board_config\\bd_himax"},
    {"ramp_up", false, true, nullptr},
    {"ramp_down", false, true, nullptr},
    {"trip", false, false, nullptr},
    {"i_monitor_range", true, false, nullptr},
    {"power_down", true, false, nullptr},
};

} // namespace

const Rule* Find(const QString& name)
{
    for (const Rule& rule : kRules) {
        if (name == QLatin1String(rule.name))
            return &rule;
    }
    return nullptr;
}

const Rule* ForPath(const QString& path)
{
    // Example: "channels_config\Channel3\v_set" captures "v_set"; the last part may hold only
    // lower-case letters and underscores, and any other path gives null.
    static const QRegularExpression channel_node(QStringLiteral("^channels_config\\\\Channel\\d+\\\\([a-z_]+)$"));
    const QRegularExpressionMatch match = channel_node.match(path);
    return match.hasMatch() ? Find(match.captured(1)) : nullptr;
}

QString Refusal(Board& board, const Rule& rule, double v)
{
    const QString param = QLatin1String(rule.name);
    if (!std::isfinite(v))
        return QStringLiteral("\"value\" must be a number");
    if (rule.binary && v != 0.0 && v != 1.0)
        return QStringLiteral("%1 must be 0 or 1").arg(param);
    if (v < 0.0 || (rule.above_minimum && v == 0.0))
        return QStringLiteral("%1 must be %2").arg(param, rule.above_minimum ? QStringLiteral("above 0")
                                                                              : QStringLiteral("0 or more"));
    // The maximum is read from the board on every check; a failed read, or a reply that does not
    // parse as a number, leaves read false and the value unbounded.
    if (rule.board_maximum != nullptr) {
        QString text;
        bool read = false;
        const double maximum =
            board.GetValue(QLatin1String(rule.board_maximum), text) == 0 ? text.toDouble(&read) : 0.0;
        if (read && v > maximum)
            return QStringLiteral("%1 %2 is above the board's maximum %3")
                .arg(param, QString::number(v), QString::number(maximum));
    }
    return QString();
}

} // namespace hv_set_points
