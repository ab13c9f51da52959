#pragma once

#include "Database.h"
#include "HttpClient.h"

#include <QJsonValue>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>

class QThread;

namespace Backend {

// Downloads one blacklist answer and writes it to the store on a thread of
// its own, so that receiving, parsing and writing a million uids never holds
// up the main thread. The uids are written in short database transactions,
// between which the main thread reaches the store; the one that ends the
// list also stores the version, when it is still the last one announced.
// The thread lives as long as the download: it ends once the outcome is
// handed back, and the object deletes itself then; destroying it earlier
// interrupts the thread and waits for it.
class BlacklistDownload : public QObject
{
    Q_OBJECT

public:
    // The last version announced by the back-office, read by the download's
    // thread just before it stores a version.
    class Announced
    {
    public:
        void set(const QString &version);
        QString get() const;

    private:
        mutable QMutex mMutex;
        QString mVersion;
    };

    struct Outcome
    {
        bool ok = false;    // an HTTP answer that the network layer took as a success
        int status = 0;     // 0 when no HTTP answer came, -1 for a refused redirect
        QJsonValue failure; // when not ok: the error object or text of the HTTP client
        bool update = false; // ok, and the body a JSON object or empty: an update
        QString logText;    // the body for the log: indented JSON when small, else its size
        bool written = false; // the update is stored
        bool versionStored = false;
        int newlyListed = 0;
        int alreadyListed = 0;
        int unlisted = 0;
    };

    // Above this many uids the answer is logged by its size only.
    static constexpr int LogLimit = 1000;
    // Each database transaction writes uids for about this long.
    static constexpr int PartMsec = 10;

    // Starts at once; done runs on the calling thread, unless this object is gone by then.
    BlacklistDownload(const HttpClient::Settings &settings, const QUrl &url, int timeout, Database *database,
                      const QString &version, std::shared_ptr<const Announced> announced,
                      std::function<void(const Outcome &)> done, QObject *parent = nullptr);
    ~BlacklistDownload() override;

    // Reads a successful answer's body into the outcome and the change to
    // write. Stops early when the calling thread is asked to end; what it
    // read is then left unwritten.
    static void read(const QJsonValue &body, Outcome &outcome, Database::BlacklistChange &change);

private:
    QThread *mThread = nullptr;
};

} // namespace Backend
