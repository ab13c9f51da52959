#include "BlacklistDownload.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QThread>

#include <atomic>
#include <functional>

namespace Backend {

namespace {

// Stops early, with part of the list, once the thread is asked to end.
QStringList texts(const QJsonValue &array)
{
    QStringList list;
    const QJsonArray items = array.toArray();
    list.reserve(items.size());
    QThread *thread = QThread::currentThread();
    for (const QJsonValue &item : items) {
        if (list.size() % 4096 == 0 && thread->isInterruptionRequested())
            break;
        list.append(item.toString());
    }
    return list;
}

// The download's thread, with the write's progress: the uids to write, the
// parts committed and the uids written, for the line that tells where the
// write stopped when the download is destroyed early.
class WriteThread : public QThread
{
public:
    std::function<void()> body;
    std::atomic<int> total{ 0 };
    std::atomic<int> parts{ 0 };
    std::atomic<int> written{ 0 };

protected:
    void run() override { body(); }
};

// A part refused because the main thread was reading a table at that moment
// is tried again this many times.
constexpr int PartTries = 3;

} // namespace

void BlacklistDownload::Announced::set(const QString &version)
{
    QMutexLocker lock(&mMutex);
    mVersion = version;
}

QString BlacklistDownload::Announced::get() const
{
    QMutexLocker lock(&mMutex);
    return mVersion;
}

void BlacklistDownload::read(const QJsonValue &body, Outcome &outcome, Database::BlacklistChange &change)
{
    if (body.isObject()) {
        const QJsonObject object = body.toObject();
        outcome.update = true;
        change.added = texts(object.value(QStringLiteral("added")));
        change.removed = texts(object.value(QStringLiteral("removed")));
        if (change.size() <= LogLimit)
            outcome.logText = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented));
        else
            outcome.logText = QStringLiteral("(%1 added, %2 removed)").arg(change.added.size()).arg(change.removed.size());
    } else if (body.isString() && body.toString().trimmed().isEmpty()) {
        // No body at all (a "204 No Content"): nothing changed.
        outcome.update = true;
    } else {
        // A page of text or HTML, or a JSON array: not a blacklist.
        outcome.logText = body.isArray() ? QStringLiteral("(a JSON array of %1 elements)").arg(body.toArray().size())
                                         : QStringLiteral("(a text of %1 characters)").arg(body.toString().size());
    }
}

BlacklistDownload::BlacklistDownload(const HttpClient::Settings &settings, const QUrl &url, int timeout,
                                     Database *database, const QString &version,
                                     std::shared_ptr<const Announced> announced,
                                     std::function<void(const Outcome &)> done, QObject *parent)
    : QObject(parent)
{
    auto *writer = new WriteThread;
    writer->body = [this, writer, settings, url, timeout, database, version, announced, done]() {
        QThread *thread = writer;
        Outcome outcome;
        Database::BlacklistChange change;
        QEventLoop loop;
        bool settled = false;
        {
            HttpClient client;
            client.setSettings(settings);
            client.get(url, timeout)
                .done(
                    [&](int status, QJsonValue body) {
                        outcome.ok = true;
                        outcome.status = status;
                        read(body, outcome, change);
                        settled = true;
                        loop.quit();
                    },
                    Qt::DirectConnection)
                .fail(
                    [&](int status, QJsonValue body) {
                        outcome.status = status;
                        outcome.failure = body;
                        settled = true;
                        loop.quit();
                    },
                    Qt::DirectConnection);
            if (!settled)
                loop.exec();
            // The client goes here, and with it every connection to the
            // request that could still reach this frame.
        }
        if (!settled || thread->isInterruptionRequested())
            return;

        if (outcome.update) {
            // Written part by part; the version with the last part.
            outcome.written = true;
            writer->total = change.size();
            do {
                const QString storing = announced->get() == version ? version : QString();
                bool stored = false;
                int tries = 0;
                while (!database->blacklistWrite(change, PartMsec, storing, &stored)) {
                    if (++tries == PartTries || thread->isInterruptionRequested()) {
                        outcome.written = false;
                        break;
                    }
                    QThread::msleep(5);
                }
                if (outcome.written) {
                    writer->written = change.written;
                    ++writer->parts;
                }
                if (!outcome.written || thread->isInterruptionRequested())
                    break;
                outcome.versionStored = stored;
                // Lets the main thread have its turn at the store.
                QThread::msleep(1);
            } while (!change.finished());
            outcome.newlyListed = change.newlyListed;
            outcome.alreadyListed = change.alreadyListed;
            outcome.unlisted = change.unlisted;
            change = Database::BlacklistChange();
        }
        if (thread->isInterruptionRequested())
            return;
        // Handed to the owner's thread; dropped there when the owner is gone.
        QMetaObject::invokeMethod(
            this, [done, outcome]() { done(outcome); }, Qt::QueuedConnection);
    };
    mThread = writer;
    mThread->setObjectName(QStringLiteral("blacklist"));
    // Gone once its thread has ended.
    connect(mThread, &QThread::finished, this, &QObject::deleteLater);
    mThread->start();
}

BlacklistDownload::~BlacklistDownload()
{
    auto *writer = static_cast<WriteThread *>(mThread);
    const bool running = !writer->isFinished();
    writer->requestInterruption();
    // The part under way when asked goes on to its end; no other follows it.
    const int partsAsked = writer->parts;
    writer->quit();
    writer->wait();
    if (running && writer->total > 0)
        qInfo().noquote().nospace() << "[Backend::BlacklistDownload] Blacklist write stopped : part " << writer->parts.load()
                                    << " (" << partsAsked << " when asked), " << writer->written.load() << " of "
                                    << writer->total.load() << " uids written";
    delete writer;
}

} // namespace Backend
