#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>

class Config;

// Counts the cards dropped into the card machine's storage box and tells how
// full the box is. The count lives in a settings store of its own, apart from
// the configuration file; the capacity comes from the configuration.
class StorageBox : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isFull READ isFull NOTIFY isFullChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(int capacity READ capacity NOTIFY capacityChanged)
    Q_PROPERTY(int levelPercent READ levelPercent NOTIFY levelPercentChanged)
    Q_PROPERTY(QString level READ level NOTIFY levelChanged)

public:
    explicit StorageBox(Config &config, QObject *parent = nullptr);

    int count() const { return m_count; }
    int capacity() const;
    int levelPercent() const { return m_levelPercent; }
    QString level() const { return m_level; }
    bool isFull() const { return m_isFull; }

    // "<level> (<percent>%, <count> of <capacity>)"
    QString toString() const;

    // Where the count is kept: the application's store (ApplicationStore),
    // which tests point at a private file before they create a box.
    static void setSettingsFile(const QString &path);
    static QString settingsFile();

signals:
    void isFullChanged();
    void countChanged();
    void capacityChanged();
    void levelPercentChanged();
    void levelChanged();

public slots:
    void incrCount(int value = 1);
    void resetCount();
    void onConfigChanged(const QMap<QString, QVariant> &changes);

private:
    void update(int count);
    int storedCount() const;
    void storeCount(int count) const;

    Config &m_config;
    int m_count = 0;
    int m_levelPercent = 0;
    bool m_isFull = false;
    QString m_level;
};
