// The message logged at program exit, seen from a child process.
#include "Deferred.h"

#include <QProcess>
#include <QtTest>

#include <cstring>

// The test starts its own executable again with "--child" and a mode. main() then plays that mode
// on a few deferreds and returns, and the parent counts the exit message in what the child wrote
// to standard error. A result beginning with '<' marks a child that timed out or failed.
class TestDeferredExit : public QObject
{
    Q_OBJECT

private:
    static QString runChild(const QString &mode)
    {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Turns debug messages on whatever the caller's settings are, and strips any prefix from
        // them.
        env.insert("QT_LOGGING_RULES", "default.debug=true");
        env.insert("QT_MESSAGE_PATTERN", "%{message}");
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {"--child", mode});
        if (!child.waitForFinished(10000))
            return "<time-out>";
        if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
            return "<failed>";
        return QString::fromLocal8Bit(child.readAllStandardError());
    }

private slots:
    void exitMessage_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("count");
        QTest::newRow("callbacks kept") << "kept" << 1;
        QTest::newRow("callbacks run at once only") << "atOnce" << 0;
        QTest::newRow("no deferred") << "none" << 0;
    }

    void exitMessage()
    {
        QFETCH(QString, mode);
        QFETCH(int, count);
        const QString out = runChild(mode);
        QVERIFY2(!out.startsWith('<'), qPrintable(out));
        QCOMPARE(out.count("DeferredDataBase was deleted."), count);
    }
};

int main(int argc, char **argv)
{
    // Taken before qExec() parses the arguments, which would not know "--child".
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0) {
        QCoreApplication app(argc, argv);
        const QByteArray mode(argv[2]);
        if (mode == "kept") {
            Deferred<int> a, b;
            a.done([](int) {}).fail([](int) {});
            b.progress([](int) {});
            // Only a is settled; b still holds its callback at exit, yet one message is expected
            // for both.
            a.resolve(1);
        } else if (mode == "atOnce") {
            // Settling first makes done() run the callback inside the call, so nothing is kept.
            Deferred<int> a;
            a.resolve(1);
            a.done([](int) {});
        }
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestDeferredExit test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_deferredexit.moc"
