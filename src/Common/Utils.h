#pragma once

#include "Deferred.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonValue>
#include <QMetaObject>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

// Small shared helpers.
class Utils
{
public:
    // The word for a fill level in percent: EMPTY, LOW, OK, ALMOST_FULL, FULL.
    static QString levelToStr(int percent);

    // JSON null for an empty text or one of the texts that stand for no value
    // (exact comparison), else the text.
    static QJsonValue strToJson(const QString &text, const QStringList &nullMarkers);

    // JSON null for a null date, else its ISO 8601 text.
    static QJsonValue dateToJson(const QDateTime &date);

    // Seconds (from the configuration or a request) as milliseconds, kept
    // inside an int: large values give the largest (or smallest) int.
    static int secondsToMsec(int seconds);

    // What qDebug() shows of a value (without quotes), as a text, e.g. to pass
    // it through LogText before it goes to the log.
    template<class T>
    static QString debugText(const T &value)
    {
        QString text;
        QDebug(&text).noquote().nospace() << value;
        return text;
    }

    // Creates an empty file that only its owner may read and write (0600),
    // with its folder, unless the path exists. False when it could not.
    static bool createOwnerOnly(const QString &path);
    // Takes every right of group and others from an existing file.
    static void narrowToOwner(const QString &path);

    // A random integer in [min, max], normally spread around the middle of the range.
    static int random(int min, int max);

    // Resolved by the next emission of the sender's signal (its arguments are
    // ignored), rejected without values when msec milliseconds pass first. With
    // msec of 0 or less only the signal can settle it. Call on the sender's thread.
    template<class Sender, class Signal>
    static Deferred<> waitSignal(Sender *sender, Signal signal, int msec)
    {
        struct Wait
        {
            QMetaObject::Connection connection;
            bool settled = false;
        };
        Deferred<> result;
        QTimer *timer = new QTimer(sender);
        const QSharedPointer<Wait> wait = QSharedPointer<Wait>::create();

        wait->connection = QObject::connect(
            sender, signal, sender,
            [result, timer, wait]() {
                QObject::disconnect(wait->connection);
                timer->stop();
                timer->deleteLater();
                if (wait->settled)
                    return;
                wait->settled = true;
                result.resolve();
            },
            Qt::AutoConnection);

        QObject::connect(timer, &QTimer::timeout, sender, [result, timer, wait]() {
            QObject::disconnect(wait->connection);
            timer->deleteLater();
            if (wait->settled)
                return;
            wait->settled = true;
            result.reject();
        });

        if (msec > 0) {
            timer->setSingleShot(true);
            timer->start(msec);
        }
        return result;
    }
};
