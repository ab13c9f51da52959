#pragma once

#include <QDateTime>
#include <QFileSystemWatcher>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>

// The settings store of the process: built-in defaults, the INI file laid over
// them (plus every change made at run time), and command-line overrides on top.
// Keys are "group/name". Values keep the type of the layer that supplied them.
//
// Every value that comes in is checked against ConfigSchema: set(), setMany()
// and fromJson() refuse a value that does not suit its key (the old value
// stays, a warning names the key, the value and why); a value of the file or
// the command line that does not suit is kept as it is, logged, and passed
// over by the checked reads, which readers use instead of get().
//
// Every name that comes in (set, setMany, fromJson, the file, the command
// line) is first taken in its key form (ConfigSchema::keyForm): "mqtt/host/"
// is "mqtt/host", checked and announced as such. A name with no key form, or
// a key followed by a further piece ("mqtt/host/x", which the published
// document would show in the key's place), is refused with a warning.
class Config : public QObject
{
    Q_OBJECT

public:
    Config(const QString &fileName, const QMap<QString, QVariant> &defaults,
           QObject *parent = nullptr);
    ~Config() override;

    QVariant get(const QString &key) const;
    void set(const QString &key, const QVariant &value);
    // Several keys as one change: one write, one configChanged with every
    // changed key. Each key is stored as set() stores it (a key the store does
    // not hold is added, a changed key drops its command-line override). A
    // refused value is logged once for as long as it is offered again.
    void setMany(const QList<QPair<QString, QVariant>> &items);

    // Checked reads: of the override, the stored value and the default, the
    // first that suits the key's schema entry, converted; `fallback` when none does.
    int intValue(const QString &key, int fallback) const;
    bool boolValue(const QString &key, bool fallback) const;
    QString textValue(const QString &key, const QString &fallback = QString()) const;
    // Whether the effective value (get) suits the key's schema entry.
    bool suits(const QString &key) const;

    // `order`: the document's "group/name" members as its text gives them
    // (documentOrder); of two spellings of one key the later there wins.
    // Without it, the later in the object's own order.
    void fromJson(const QJsonObject &document, const QStringList &order = QStringList());
    // The "group/name" members of a configuration document's text, in the
    // order the text gives them (a parsed object keeps no order).
    static QStringList documentOrder(const QByteArray &json);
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

    // A step run before every write of the file, for as long as its owner
    // lives: what must be on disk before the new values are (the broker
    // link's trial mark). Steps run in the order they were added.
    void addBeforeWrite(QObject *owner, const std::function<void()> &step);

    // Test seam: run at every write once the file's mode is settled, right
    // before the values go into it.
    void setModeSettledHook(const std::function<void()> &hook) { m_modeSettled = hook; }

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
    // Whether the value suits the key; logs why not, and then only once per
    // key and value when `once` is set.
    bool accepted(const QString &key, const QVariant &value, bool once = false);
    // The key form of a name that comes in; empty, with a warning (once per
    // name when `once` is set), when the name is refused.
    QString keyOf(const QString &name, bool once = false);
    // Logs a refusal, only once for as long as it is offered again when `once` is set.
    void refuse(const QString &name, const QString &line, bool once);
    // The held values of a key, highest layer first.
    QList<QVariant> layers(const QString &key) const;

    QString m_fileName;
    QMap<QString, QVariant> m_settings;
    QMap<QString, QVariant> m_defaults;
    QMap<QString, QVariant> m_overrides;
    QMap<QString, QString> m_lastRefused; // key -> the warning of the value last refused
    QFileSystemWatcher m_watcher;
    QList<QPair<QPointer<QObject>, std::function<void()>>> m_beforeWrite;
    std::function<void()> m_modeSettled;
};
