#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

class Config;
class Event;
class QSettings;

// The event log of the maintenance staff: the events in memory and in the file
// "events.ini", the oldest dropped beyond a cap and those older than 30 days at
// start, and a filtered view, newest first, for the event log screen.
class EventManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariant data READ data NOTIFY dataChanged)

public:
    // A push beyond this many events drops the earliest; a load reads at most this many.
    static const int MaxEvents = 1000;
    static const int MaxAgeDays = 30;

    // Keeps the log in "events.ini" beside the program.
    explicit EventManager(Config &config, QObject *parent = nullptr);
    // Keeps the log in "events.ini" inside the given folder.
    EventManager(Config &config, const QString &folder, QObject *parent = nullptr);

    QString fileName() const { return m_fileName; }

    // Every event, the earliest first.
    QList<Event *> events() const { return m_events; }
    // The filtered view, newest first.
    QList<Event *> view() const { return m_view; }
    // The view for QML: a list of Event objects.
    QVariant data() const;

    int severityFilter() const { return m_severity; }
    QString nameFilter() const { return m_nameFilter; }
    QDateTime fromFilter() const { return m_from; }
    QDateTime toFilter() const { return m_to; }

signals:
    void dataChanged();

public slots:
    // Takes ownership of the event and appends it.
    void push(Event *event);
    // Removes the events whose time stamp is not later than `before`.
    void clear(const QDateTime &before);
    void clear();
    void applyFilter(const QString &name);
    // Stored only: events carry no severity.
    void applyFilter(int severity);
    void applyFilter(const QDateTime &from, const QDateTime &to = QDateTime::currentDateTime());
    void applyFilterPeriod(const QString &period);

private:
    void load();
    void readEntries(QSettings &settings);
    void save();
    void update();
    void remove(int index);

    Config &m_config;
    QString m_fileName;
    QList<Event *> m_events;
    QList<Event *> m_view;
    int m_severity = 0;
    QString m_nameFilter;
    QDateTime m_from;
    QDateTime m_to;
};
