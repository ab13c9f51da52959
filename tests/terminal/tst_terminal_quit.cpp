#include "TerminalFixture.h"

#include "BlacklistDownload.h"
#include "Transaction.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

#include <algorithm>

// The terminal goes, as the application object's destruction takes it, at
// any moment of the back-office client's work: the destructor returns soon,
// and the store it leaves is whole, with nothing half-done taken for done.
class tst_TerminalQuit : public QObject
{
    Q_OBJECT

    LaneEnvironment env;

#if defined(__SANITIZE_ADDRESS__)
    // Parsing and freeing run several times slower under the sanitizer's allocator.
    static constexpr int QuitBoundMsec = 3 * 2000;
#else
    static constexpr int QuitBoundMsec = 2000;
#endif
    // The answer's body is parsed in one piece, which no quit interrupts: its
    // size bounds the quit in that phase (about 1 s for this many uids in
    // the sanitizer build on a loaded machine).
    static constexpr int ListSize = 150000;
    QJsonArray m_bigList;

    // What the store holds once the process is gone, read on a connection of the test's own.
    struct Stored
    {
        QString integrity;
        QString version;
        int listed = -1;
        QString transactionStatus;
    };

    static Stored stored(const QString &path, const QString &uuid)
    {
        Stored s;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "after");
            db.setDatabaseName(path);
            if (db.open()) {
                QSqlQuery q(db);
                if (q.exec("PRAGMA integrity_check") && q.next())
                    s.integrity = q.value(0).toString();
                if (q.exec("SELECT value FROM Parameters WHERE key = 'blacklistVer'") && q.next())
                    s.version = q.value(0).toString();
                if (q.exec("SELECT COUNT(*) FROM Blacklist") && q.next())
                    s.listed = q.value(0).toInt();
                q.prepare("SELECT sendStatus FROM Transactions WHERE uuid = ?");
                q.addBindValue(uuid);
                if (q.exec() && q.next())
                    s.transactionStatus = q.value(0).toString();
            }
        }
        QSqlDatabase::removeDatabase("after");
        return s;
    }

    // Destroys the lane's terminal and returns how long that took.
    static qint64 quit(TerminalLane &lane)
    {
        QElapsedTimer clock;
        clock.start();
        lane.terminal.reset();
        return clock.elapsed();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(env.start());
        for (int i = 0; i < ListSize; ++i)
            m_bigList.append(QStringLiteral("04%1").arg(i, 12, 16, QChar('0')));
    }

    // A large blacklist download, the terminal destroyed while the answer is
    // awaited, while its body is read, or while its uids are written.
    void quitDuringBlacklistDownload_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::newRow("answer awaited") << "awaited";
        QTest::newRow("body read") << "read";
        QTest::newRow("uids written") << "written";
    }

    void quitDuringBlacklistDownload()
    {
        QFETCH(QString, phase);
        auto lane = env.make();
        Backend::Database *db = lane->terminal->database();
        db->setParam("blacklistVer", "old");
        QVERIFY(db->blacklistUpdate(QJsonArray{ "KNOWN" }, QJsonArray{}));
        lane->bo.setBlacklist("big", m_bigList, QJsonArray{});
        if (phase == "awaited")
            lane->bo.queueAnswer("/api/v1/device/blacklist", BackOfficeSimulator::silence());
        LogCapture log;
        lane->terminal->cardBO()->heartbeat();

        if (phase == "awaited") {
            QTRY_COMPARE_WITH_TIMEOUT(lane->bo.requests("/api/v1/device/blacklist").size(), 1, lane::Timeout);
        } else if (phase == "read") {
            // The whole body is in: the download's thread parses it now. Looked
            // at closely, as parsing takes a few tens of milliseconds on a fast machine.
            QElapsedTimer waited;
            waited.start();
            const auto received = [&] {
                const QStringList lines = log.matching("Received response for : ");
                return std::any_of(lines.begin(), lines.end(),
                                   [](const QString &line) { return line.contains("/device/blacklist"); });
            };
            while (!received() && waited.elapsed() < 60000) {
                QCoreApplication::processEvents();
                QThread::usleep(200);
            }
            QVERIFY(received());
        } else {
            QVERIFY(QTest::qWaitFor([&] { return db->blacklistCount() > 1; }, 60000));
        }
        // The download's thread writes to the database: the download (which
        // ends its thread as it goes) must be gone before the database goes.
        QPointer<Backend::BlacklistDownload> download = lane->terminal->cardBO()->findChild<Backend::BlacklistDownload *>();
        QVERIFY(download);
        bool databaseGone = false;
        bool downloadWentFirst = false;
        connect(db, &QObject::destroyed, this, [&] {
            databaseGone = true;
            downloadWentFirst = download.isNull();
        });
        const qint64 took = quit(*lane);
        qInfo("terminal destroyed with the answer %s in %lld ms", qPrintable(phase), took);
        QVERIFY(databaseGone);
        QVERIFY(downloadWentFirst);
        QVERIFY2(took < QuitBoundMsec, qPrintable(QString::number(took)));

        const Stored s = stored(lane->folder.filePath("terminal.db"), QString());
        QCOMPARE(s.integrity, QStringLiteral("ok"));
        if (phase != "written")
            QCOMPARE(s.listed, 1); // nothing of the answer was written
        // The new version only with its last uids.
        QCOMPARE(s.version, s.listed == ListSize + 1 ? QStringLiteral("big") : QStringLiteral("old"));
        if (phase == "written")
            QVERIFY2(s.listed > 1 && s.listed <= ListSize + 1, qPrintable(QString::number(s.listed)));
    }

    // A transaction whose answer has not come when the terminal goes is in
    // the store, pending, for the next run.
    void quitDuringTransactionSend()
    {
        auto lane = env.make();
        lane->bo.setAnswer("/api/v1/device/transaction", BackOfficeSimulator::silence());
        Backend::Transaction::Ptr trans(new Backend::Transaction);
        trans->setType(Backend::Transaction::Issuance);
        trans->setUuid("in-flight");
        trans->setDeviceSerial("VT-0001");
        trans->setCardUid("04A1B2");
        trans->setTimestamp(QDateTime::currentDateTime());
        lane->terminal->cardBO()->sendTransaction(trans);
        QTRY_COMPARE_WITH_TIMEOUT(lane->bo.requests("/api/v1/device/transaction").size(), 1, lane::Timeout);

        const qint64 took = quit(*lane);
        qInfo("terminal destroyed with a transaction in flight in %lld ms", took);
        QVERIFY2(took < QuitBoundMsec, qPrintable(QString::number(took)));
        lane->bo.dropSilent();
        const Stored s = stored(lane->folder.filePath("terminal.db"), "in-flight");
        QCOMPARE(s.integrity, QStringLiteral("ok"));
        QCOMPARE(s.transactionStatus, QStringLiteral("PENDING"));
    }
};

QTEST_MAIN(tst_TerminalQuit)
#include "tst_terminal_quit.moc"
