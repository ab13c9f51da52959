/*
 * Keeps events in order of arrival, mirrors them to an INI file and derives a filtered view sorted
 * by time. Construction reads the file and drops what is too old; after that a push or a removal
 * rewrites the whole file and rebuilds the view, while a new filter only rebuilds the view. The
 * view holds the same pointers as the list, so an event has to leave both before it is deleted.
 * The events are children of the manager and are marked as owned by C++, which keeps the QML
 * engine from collecting them.
 */
#include "EventManager.h"

#include "Event.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QQmlEngine>
#include <QSettings>
#include <QTemporaryFile>

#include <algorithm>

namespace {
const char *const Tag = "[EventManager] ";
const char *const FileName = "events.ini";
const char *const ArrayName = "events";
// ArrayName as an INI section line, the form in which QSettings stores that group; the two must
// change together.
const char *const SectionLine = "[events]";

// Periods that end now, by their length in seconds.
struct RollingPeriod
{
    const char *name;
    int seconds;
};
const RollingPeriod RollingPeriods[] = {
    { "Last hour", 3600 },
    { "Last 2 hours", 7200 },
    { "Last 5 hours", 18000 },
};

QDateTime startOfDay(const QDate &date)
{
    return QDateTime(date, QTime(0, 0));
}

QDateTime endOfDay(const QDate &date)
{
    // The last moment of the day: events carry milliseconds.
    return QDateTime(date, QTime(23, 59, 59, 999));
}

// The file holds one array and nothing else. A damaged section line would move
// every later entry out of the array: drop every section line and put the
// array's own in front. Returns the number of damaged section lines.
int withArraySection(const QByteArray &raw, QByteArray *clean)
{
    // For the lines "[events]", "1\name=A", "[ev#nts", "2\name=B" the result is 1, and both
    // entries end up under the single section line written in front.
    int damaged = 0;
    bool keysBeforeSection = false;
    bool sectionSeen = false;
    *clean = QByteArray(SectionLine) + '\n';
    const QList<QByteArray> lines = raw.split('\n');
    for (const QByteArray &line : lines) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.startsWith('[')) {
            // Keys met before the first section line mean that the array's own line was lost, so
            // even a well-formed "[events]" after them counts as damaged. Once the line was seen
            // in its place, repeats of it are dropped without being counted.
            if (trimmed == SectionLine && !keysBeforeSection)
                sectionSeen = true;
            else
                ++damaged;
            continue;
        }
        if (!sectionSeen && trimmed.contains('='))
            keysBeforeSection = true;
        // The untrimmed line is copied, so that values keep their bytes; trimming serves the tests
        // only.
        clean->append(line).append('\n');
    }
    return damaged;
}
} // namespace

EventManager::EventManager(Config &config, QObject *parent)
    : EventManager(config, QCoreApplication::applicationDirPath(), parent)
{
}

EventManager::EventManager(Config &config, const QString &folder, QObject *parent)
    : QObject(parent)
    , m_config(config)
    , m_fileName(QDir(folder).filePath(QString::fromLatin1(FileName)))
{
    load();
    // Besides dropping old entries this fills the view for the first time, since load() does not
    // build it. Started on 31 March at 10:00, it removes what is dated 1 March 10:00 or earlier,
    // and entries without a valid date.
    clear(QDateTime::currentDateTime().addDays(-MaxAgeDays));
}

QVariant EventManager::data() const
{
    // QML takes a list of QObject pointers as a model, but not a list of a derived pointer type.
    QList<QObject *> objects;
    objects.reserve(m_view.size());
    for (Event *event : m_view)
        objects.append(event);
    return QVariant::fromValue(objects);
}

void EventManager::push(Event *event)
{
    if (!event) {
        qWarning().noquote().nospace() << Tag << "WARN: Ignoring empty event";
        return;
    }
    // Compared by pointer: two separate events with equal texts are both kept.
    if (m_events.contains(event))
        return;

    if (m_events.size() > MaxEvents)
        remove(0);

    event->setParent(this);
    // Stated explicitly because the engine may otherwise take over an object that a method call
    // returns to QML.
    QQmlEngine::setObjectOwnership(event, QQmlEngine::CppOwnership);
    m_events.append(event);
    // Saved before the view is rebuilt, so that whoever reacts to dataChanged finds the file
    // already written.
    save();
    update();
}

void EventManager::clear(const QDateTime &before)
{
    int count = 0;
    // Runs backwards so that a removal does not shift the entries still to be checked.
    for (int i = m_events.size() - 1; i >= 0; --i) {
        const QDateTime timestamp = m_events.at(i)->timestamp();
        // An event without a valid time stamp has no age to compare, so it goes whatever the limit
        // is.
        if (!timestamp.isValid() || timestamp <= before) {
            remove(i);
            ++count;
        }
    }
    qInfo().noquote().nospace() << Tag
                                << QStringLiteral("Deleted %1 event(s) older than %2")
                                       .arg(count)
                                       .arg(before.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
    if (count > 0)
        save();
    update();
}

void EventManager::clear()
{
    if (m_events.isEmpty())
        return;
    while (!m_events.isEmpty())
        remove(m_events.size() - 1);
    save();
    update();
}

void EventManager::applyFilter(const QString &name)
{
    qInfo().noquote().nospace() << Tag << "Filtering : name=" << name;
    // An empty name turns this filter off. The date filter stays in force: update() applies both
    // together.
    m_nameFilter = name;
    update();
}

void EventManager::applyFilter(int severity)
{
    qInfo().noquote().nospace() << Tag << "Filtering : severity=" << severity;
    m_severity = severity;
    update();
}

void EventManager::applyFilter(const QDateTime &from, const QDateTime &to)
{
    qInfo().noquote().nospace() << Tag << "Filtering : from=" << from.toString(Qt::TextDate)
                                << " to=" << to.toString(Qt::TextDate);
    // An invalid date leaves its side open; two invalid dates lift the date filter.
    m_from = from;
    m_to = to;
    update();
}

void EventManager::applyFilterPeriod(const QString &period)
{
    qInfo().noquote().nospace() << Tag << "Filtering (period) : " << period;

    // The clock is read once so that both bounds agree: at 14:30 "Last 2 hours" gives 12:30 to
    // 14:30. A period that matches no name leaves both bounds invalid and so shows all dates.
    const QDateTime now = QDateTime::currentDateTime();
    const QDate today = now.date();
    QDateTime from;
    QDateTime to;

    for (const RollingPeriod &rolling : RollingPeriods) {
        if (period == QLatin1String(rolling.name)) {
            from = now.addSecs(-rolling.seconds);
            to = now;
        }
    }
    if (period == QLatin1String("Today")) {
        from = startOfDay(today);
        to = endOfDay(today);
    } else if (period == QLatin1String("Yesterday")) {
        from = startOfDay(today.addDays(-1));
        to = endOfDay(today.addDays(-1));
    } else if (period == QLatin1String("Last week")) {
        from = startOfDay(today.addDays(-7));
        to = now;
    } else if (period == QLatin1String("Last month")) {
        // addMonths() falls back to the last day of a shorter month: from 31 March it gives the
        // end of February.
        from = startOfDay(today.addMonths(-1));
        to = now;
    }

    applyFilter(from, to);
}

void EventManager::load()
{
    QFile file(m_fileName);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning().noquote().nospace() << Tag << "WARN: Cannot read events file : " << m_fileName;
        return;
    }
    const QByteArray raw = file.readAll();
    file.close();

    QByteArray clean;
    const int damaged = withArraySection(raw, &clean);
    if (damaged == 0) {
        QSettings settings(m_fileName, QSettings::IniFormat);
        readEntries(settings);
        return;
    }

    qWarning().noquote().nospace() << Tag << "WARN: Ignoring " << damaged
                                   << " damaged section line(s) in events file : " << m_fileName;
    // QSettings reads from a named file, so the repaired text goes through a temporary one, which
    // is deleted when this function returns. The log file itself stays as it is until the next
    // save().
    QTemporaryFile copy(QDir(QDir::tempPath()).filePath(QStringLiteral("events-XXXXXX.ini")));
    if (!copy.open() || copy.write(clean) != clean.size() || !copy.flush()) {
        qWarning().noquote().nospace() << Tag << "WARN: Cannot read events file : " << m_fileName;
        return;
    }
    copy.close();
    QSettings settings(copy.fileName(), QSettings::IniFormat);
    readEntries(settings);
}

void EventManager::readEntries(QSettings &settings)
{
    settings.beginGroup(QString::fromLatin1(ArrayName));

    // The entries present decide what is read, so that a damaged "size" line
    // neither hides the entries nor invents missing ones.
    QList<int> indices;
    const QStringList groups = settings.childGroups();
    for (const QString &group : groups) {
        bool ok = false;
        const int index = group.toInt(&ok);
        // QSettings numbers array entries from 1, so 0 and names that are not numbers are no
        // entries.
        if (ok && index > 0)
            indices.append(index);
    }
    // Sorted as numbers, since text order would put 10 before 2 and break the order of arrival.
    std::sort(indices.begin(), indices.end());

    bool sizeOk = false;
    const int size = settings.value(QStringLiteral("size")).toInt(&sizeOk);
    const int last = indices.isEmpty() ? 0 : indices.last();
    // The second comparison finds gaps: with entries 1, 2 and 4 a size of 3 matches the count but
    // not the last index. A mismatch is only logged.
    if (!sizeOk || size != indices.size() || size != last) {
        qWarning().noquote().nospace() << Tag << "WARN: Events file lists "
                                       << settings.value(QStringLiteral("size")).toString()
                                       << " event(s) but holds " << indices.size();
    }

    // Skips the earliest entries beyond the cap: of 1200 entries, first is 200 and entries 201 to
    // 1200 are read.
    const int first = qMax(0, int(indices.size()) - MaxEvents);
    qInfo().noquote().nospace() << Tag
                                << QStringLiteral("Loading saved events : from=%1 to=%2")
                                       .arg(indices.isEmpty() ? 0 : indices.at(first) - 1)
                                       .arg(last);

    int undated = 0;
    for (int i = first; i < indices.size(); ++i) {
        const QString prefix = QString::number(indices.at(i)) + QLatin1Char('/');
        const QDateTime timestamp = settings.value(prefix + QStringLiteral("timestamp")).toDateTime();
        if (!timestamp.isValid())
            ++undated;
        auto *event = new Event(settings.value(prefix + QStringLiteral("category")).toString(),
                                settings.value(prefix + QStringLiteral("name")).toString(),
                                settings.value(prefix + QStringLiteral("desc")).toString(), timestamp, this);
        QQmlEngine::setObjectOwnership(event, QQmlEngine::CppOwnership);
        m_events.append(event);
    }
    if (undated > 0) {
        qWarning().noquote().nospace() << Tag << "WARN: " << undated
                                       << " saved event(s) without a valid time stamp";
    }
    settings.endGroup();
}

void EventManager::save()
{
    QSettings settings(m_fileName, QSettings::IniFormat);
    // Without this, entries beyond the new end would survive in the file after the list has
    // shrunk.
    settings.clear();
    settings.beginWriteArray(QString::fromLatin1(ArrayName), m_events.size());
    for (int i = 0; i < m_events.size(); ++i) {
        const Event *event = m_events.at(i);
        // Index 0 is stored as entry 1, which is the numbering readEntries() expects.
        settings.setArrayIndex(i);
        settings.setValue(QStringLiteral("category"), event->category());
        settings.setValue(QStringLiteral("name"), event->name());
        settings.setValue(QStringLiteral("desc"), event->description());
        settings.setValue(QStringLiteral("timestamp"), event->timestamp());
    }
    settings.endArray();
    // Forces the write now; before it, status() could not report a failed one.
    settings.sync();
    if (settings.status() != QSettings::NoError)
        qWarning().noquote().nospace() << Tag << "WARN: Cannot write events file : " << m_fileName;
}

void EventManager::update()
{
    m_view.clear();
    for (Event *event : qAsConst(m_events)) {
        const QDateTime timestamp = event->timestamp();
        // Both bounds are inclusive, and an event without a valid date passes only when neither is
        // set.
        if (m_from.isValid() && (!timestamp.isValid() || timestamp < m_from))
            continue;
        if (m_to.isValid() && (!timestamp.isValid() || timestamp > m_to))
            continue;
        if (!m_nameFilter.isEmpty() && !event->name().contains(m_nameFilter, Qt::CaseInsensitive))
            continue;
        m_view.append(event);
    }
    // Stable, so that events with equal time stamps keep their order of arrival.
    std::stable_sort(m_view.begin(), m_view.end(),
                     [](const Event *a, const Event *b) { return a->timestamp() > b->timestamp(); });
    emit dataChanged();
}

// Needs a valid index. Callers save and rebuild the view afterwards, once for a whole batch.
void EventManager::remove(int index)
{
    Event *event = m_events.takeAt(index);
    m_view.removeAll(event);
    // Deferred to the event loop, because QML may still hold the event until dataChanged makes it
    // read the new view.
    event->deleteLater();
}
