/*
 * Holds helpers for server startup tests. ParseJson turns JSON text into an object and records a
 * gtest failure with the parser message and the text. ConfigFolder owns a temporary directory with
 * a "storage" subfolder and writes configuration files into it. Before saving, Write replaces each
 * "%STORAGE%" with that folder's path.
 */
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>

inline QJsonObject ParseJson(const QByteArray& text)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << qPrintable(error.errorString()) << "\n"
                                                     << text.constData();
    // After a parse failure the test goes on, with whatever object the returned document holds.
    return doc.object();
}

// "%STORAGE%" in a configuration text stands for the storage folder of the test.
class ConfigFolder
{
public:
    ConfigFolder()
    {
        EXPECT_TRUE(m_dir.isValid());
        QDir().mkpath(Storage());
    }

    QString Path() const { return m_dir.path(); }
    QString Storage() const { return m_dir.path() + QStringLiteral("/storage"); }

    QString Write(const QString& name, QByteArray text) const
    {
        // The text is taken by value, so the replacement never changes the caller's array.
        text.replace("%STORAGE%", Storage().toUtf8());
        const QString path = m_dir.path() + QLatin1Char('/') + name;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        return path;
    }

private:
    QTemporaryDir m_dir;
};
