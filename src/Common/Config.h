#pragma once

#include <QDateTime>
#include <QFileSystemWatcher>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>

// The settings store of the process: built-in defaults, the INI file laid over
// them (plus every change made at run time), and command-line overrides on top.
// Keys are "group/name". Values keep the type of the layer that supplied them.
class Config : public QObject
{
    Q_OBJECT

public:
    Config(const QString &fileName, const QMap<QString, QVariant> &defaults,
           QObject *parent = nullptr);
    ~Config() override;

    QVariant get(const QString &key) const;
    void set(const QString &key, const QVariant &value);

    void fromJson(const QJsonObject &document);
    QJsonObject toJson() const;

    QList<QString> keys() const;
    QMap<QString, QVariant> defaults() const;
    QString filename() const;
    QDateTime lastModified() const;

    void addOverrides(const QMap<QString, QVariant> &map);
    void addDefaults(const QMap<QString, QVariant> &map);

    // Whether a key of the change map matches the regular expression (anywhere in the key).
    static bool contains(const QMap<QString, QVariant> &changes, const QString &pattern);

    void print() const;

signals:
    void configChanged(const QMap<QString, QVariant> &changes);
    void configFileChanged();

private slots:
    void onFileChanged(const QString &path);

private:
    void load();
    QMap<QString, QVariant> readFile();
    void save();
    // Puts the file under watch when it exists and is not watched yet.
    void watchFile();

    QString m_fileName;
    QMap<QString, QVariant> m_settings;
    QMap<QString, QVariant> m_defaults;
    QMap<QString, QVariant> m_overrides;
    QFileSystemWatcher m_watcher;
};
