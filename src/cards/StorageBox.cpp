/*
 * Keeps a persistent card count and derives a percentage, a level word and a full flag from it.
 * Adding, resetting, a capacity change and start-up all go through update(), which stores a
 * changed count and signals just the values that differ.
 */
#include "StorageBox.h"

#include "ApplicationStore.h"
#include "Config.h"
#include "Utils.h"

#include <QSettings>

namespace {
const char *const CapacityKey = "terminal/storageBoxCapacity";
const char *const CountKey = "storageBox/count";
const int DefaultCapacity = 250;
} // namespace

StorageBox::StorageBox(Config &config, QObject *parent)
    : QObject(parent)
    , m_config(config)
{
    connect(&m_config, &Config::configChanged, this, &StorageBox::onConfigChanged);
    // Runs the stored count through update() so that level and flag are right from the start, even
    // for a count of 0.
    update(storedCount());
}

int StorageBox::capacity() const
{
    return m_config.intValue(QString::fromLatin1(CapacityKey), DefaultCapacity);
}

QString StorageBox::toString() const
{
    return QStringLiteral("%1 (%2%, %3 of %4)").arg(m_level).arg(m_levelPercent).arg(m_count).arg(capacity());
}

void StorageBox::setSettingsFile(const QString &path)
{
    ApplicationStore::setFile(path);
}

QString StorageBox::settingsFile()
{
    return ApplicationStore::file();
}

void StorageBox::incrCount(int value)
{
    update(m_count + value);
}

void StorageBox::resetCount()
{
    update(0);
}

void StorageBox::onConfigChanged(const QMap<QString, QVariant> &changes)
{
    if (!changes.contains(QString::fromLatin1(CapacityKey)))
        return;
    // The count stays the same, but percentage, level and flag depend on the capacity and are
    // worked out again.
    emit capacityChanged();
    update(m_count);
}

void StorageBox::update(int count)
{
    if (count != m_count) {
        m_count = count;
        storeCount(count);
        emit countChanged();
    }

    const int cap = capacity();
    int ratio = 0;
    int percent = 0;
    // A capacity of 0 avoids the division and leaves the box at 0 percent and never full.
    if (cap != 0) {
        // Integer division rounds down: with a capacity of 250, 224 cards give 89 and 225 give 90,
        // the first count that is full.
        ratio = count * 100 / cap;
        // Only the displayed percentage is capped: 300 of 250 gives a ratio of 120 but shows 100.
        percent = qMin(ratio, 100);
    }

    if (percent != m_levelPercent) {
        m_levelPercent = percent;
        emit levelPercentChanged();
    }

    const QString word = Utils::levelToStr(percent);
    if (word != m_level) {
        m_level = word;
        emit levelChanged();
    }

    const bool full = cap != 0 && ratio > 89;
    if (full != m_isFull) {
        m_isFull = full;
        emit isFullChanged();
    }
}

int StorageBox::storedCount() const
{
    bool ok = false;
    const int value = ApplicationStore::open()->value(QString::fromLatin1(CountKey)).toInt(&ok);
    // A missing or non-numeric entry starts the count at 0.
    return ok ? value : 0;
}

void StorageBox::storeCount(int count) const
{
    ApplicationStore::open()->setValue(QString::fromLatin1(CountKey), count);
}
