#include "StoreLock.h"
#include "TempFolder.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <memory>

#include <unistd.h>

namespace {

// Makes, in the folder "other", a name that reaches the store "main/terminal.db"
// without being a link at the store's name that leads there directly; returns
// that name.
QString reachStore(const TempFolder &folder, const QString &shape)
{
    const QString store = folder.filePath("main/terminal.db");
    const QString name = folder.filePath("other/terminal.db");
    if (shape == QLatin1String("hard link"))
        return ::link(QFile::encodeName(store).constData(), QFile::encodeName(name).constData()) == 0 ? name : QString();
    if (shape == QLatin1String("link through a linked folder and ..")) {
        folder.makeDir("main/sub");
        if (!QFile::link(folder.filePath("main/sub"), folder.filePath("other/sym")))
            return QString();
        return QFile::link("sym/../terminal.db", name) ? name : QString();
    }
    if (shape == QLatin1String("chain of ten links")) {
        QString to = store;
        for (int i = 9; i >= 1; --i) {
            const QString link = folder.filePath(QStringLiteral("other/l%1").arg(i));
            if (!QFile::link(to, link))
                return QString();
            to = QStringLiteral("l%1").arg(i);
        }
        return QFile::link(to, name) ? name : QString();
    }
    return QString();
}

} // namespace

// The lock of one store, as two processes would take it: two objects in one
// process take flocks on descriptors of their own, which exclude each other
// as two processes' would.
class tst_StoreLock : public QObject
{
    Q_OBJECT

private slots:
    // A name of the store that leads to another lock file and folder than
    // the holder's: the store file's own lock refuses it, and names the
    // holder that the kernel lists for that very file. Also when the store
    // may only be read, as the holder then locks it through a descriptor
    // that only reads.
    void storeReachedByAnotherName_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::addColumn<bool>("readOnly");
        for (const char *shape : { "hard link", "link through a linked folder and ..", "chain of ten links" }) {
            QTest::newRow(shape) << shape << false;
            QTest::addRow("%s, the store read-only", shape) << shape << true;
        }
    }

    void storeReachedByAnotherName()
    {
        QFETCH(QString, shape);
        QFETCH(bool, readOnly);
        TempFolder folder;
        folder.makeDir("main");
        folder.makeDir("other");
        const QString store = folder.writeFile("main/terminal.db", "");
        const QString name = reachStore(folder, shape);
        QVERIFY(!name.isEmpty());
        if (readOnly && !setImmutable(store, true))
            QSKIP("the file system does not take the immutable flag here");
        const auto mutableAgain = qScopeGuard([&] { setImmutable(store, false); });

        auto first = std::make_unique<StoreLock>(store, StoreLock::LockFileFolderAndStore);
        QVERIFY2(first->acquire(), qPrintable(first->error()));
        StoreLock second(name, StoreLock::LockFileFolderAndStore);
        // Another lock file and another folder: only the store's own lock is common.
        QVERIFY(second.lockFile() != first->lockFile());
        QVERIFY(!second.isFree());
        QVERIFY(!second.acquire());
        QVERIFY(second.heldElsewhere());
        QCOMPARE(second.holder(), ::getpid());
        QVERIFY2(second.refusal("p").contains(QStringLiteral("in use by process %1").arg(::getpid())),
                 qPrintable(second.refusal("p")));
        // A look now finds its own lock file, and the store still taken.
        QVERIFY(QFile::exists(second.lockFile()));
        QVERIFY(!second.isFree());
        // Nothing of the holder's was touched.
        QCOMPARE(folder.readFile("main/terminal.db.lock").trimmed(), QByteArray::number(::getpid()));

        // Let go, the other name takes it.
        first.reset();
        QVERIFY(second.isFree());
        QVERIFY2(second.acquire(), qPrintable(second.error()));
    }

    // The store is made only by the holder of its lock file, and a look
    // makes nothing; nor does the lock of a name that is no store.
    void storeMadeOnlyUnderTheLock()
    {
        TempFolder folder;
        const QString store = folder.filePath("terminal.db");
        StoreLock look(store, StoreLock::LockFileFolderAndStore);
        QVERIFY(look.isFree());
        QVERIFY(!QFile::exists(store));
        QVERIFY(!QFile::exists(store + ".lock"));

        StoreLock holder(store, StoreLock::LockFileFolderAndStore);
        QVERIFY(holder.acquire());
        QVERIFY(QFileInfo(store).isFile());
        QCOMPARE(QFileInfo(store).size(), 0);

        // A lock of a name that is no store (a run folder's) makes nothing there.
        StoreLock named(folder.filePath("lane"));
        QVERIFY(named.acquire());
        QVERIFY(!QFileInfo::exists(folder.filePath("lane")));
    }

    // A program the holder started and that outlives it keeps no lock: the
    // next holder goes on.
    void childOfTheHolderKeepsNoLock()
    {
        TempFolder folder;
        folder.makeDir("main");
        folder.makeDir("other");
        const QString store = folder.writeFile("main/terminal.db", "");
        const QString name = reachStore(folder, "hard link");
        QVERIFY(!name.isEmpty());
        QProcess child;
        {
            StoreLock holder(store, StoreLock::LockFileFolderAndStore);
            QVERIFY(holder.acquire());
            child.start("sleep", { "60" });
            QVERIFY(child.waitForStarted());
        }
        const auto stop = qScopeGuard([&] {
            child.kill();
            child.waitForFinished();
        });
        StoreLock next(name, StoreLock::LockFileFolderAndStore);
        QVERIFY2(next.acquire(), qPrintable(next.refusal("p")));
        StoreLock again(store, StoreLock::LockFileFolderAndStore);
        QVERIFY(!again.acquire());
    }
};

QTEST_GUILESS_MAIN(tst_StoreLock)
#include "tst_storelock.moc"
