#include "Logger.h"

#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QtTest>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

using manager::Logger;

Q_LOGGING_CATEGORY(lcApp, "vt.app")
Q_LOGGING_CATEGORY(lcQt, "qt.vt.test")

namespace {

const char *const kPrivateDevEnv = "VT_LOGGER_PRIVATE_DEV";

double monotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Standard error redirected into a file while the object exists.
class StderrCapture
{
public:
    StderrCapture()
    {
        m_file.open();
        fflush(stderr);
        m_saved = dup(2);
        dup2(m_file.handle(), 2);
    }
    ~StderrCapture() { restore(); }

    QByteArray take()
    {
        restore();
        m_file.seek(0);
        return m_file.readAll();
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        fflush(stderr);
        dup2(m_saved, 2);
        close(m_saved);
        m_saved = -1;
    }
    QTemporaryFile m_file;
    int m_saved = -1;
};

struct SyslogRecord
{
    int facility = -1;
    int priority = -1;
    QByteArray text; // the message after the header
};

enum class Kind { Debug, Info, Warning, Critical };

void emitMessage(Kind kind, const QLoggingCategory &cat, const char *text)
{
    switch (kind) {
    case Kind::Debug:
        qCDebug(cat).noquote() << text;
        break;
    case Kind::Info:
        qCInfo(cat).noquote() << text;
        break;
    case Kind::Warning:
        qCWarning(cat).noquote() << text;
        break;
    case Kind::Critical:
        qCCritical(cat).noquote() << text;
        break;
    }
}

// Messages of the default category, as the program writes them.
void emitDefault(Kind kind, const char *text)
{
    switch (kind) {
    case Kind::Debug:
        qDebug().noquote() << text;
        break;
    case Kind::Info:
        qInfo().noquote() << text;
        break;
    case Kind::Warning:
        qWarning().noquote() << text;
        break;
    case Kind::Critical:
        qCritical().noquote() << text;
        break;
    }
}

// "[    1.234] rest" -> stamp and rest; false when the line has another form.
bool splitStamp(const QByteArray &line, double *stamp, QByteArray *rest)
{
    static const QRegularExpression re(QStringLiteral("^\\[( *-?\\d+\\.\\d{3})\\] (.*)$"),
                                       QRegularExpression::DotMatchesEverythingOption);
    const auto m = re.match(QString::fromUtf8(line));
    if (!m.hasMatch() || m.captured(1).size() < 9)
        return false;
    if (m.captured(1).size() > 9 && m.captured(1).startsWith(QLatin1Char(' ')))
        return false;
    *stamp = m.captured(1).trimmed().toDouble();
    *rest = m.captured(2).toUtf8();
    return true;
}

} // namespace

Q_DECLARE_METATYPE(Kind)

class TestLogger : public QObject
{
    Q_OBJECT

    int m_syslog = -1; // our /dev/log socket, when the test has a private /dev
    double m_before = 0;
    double m_after = 0;

    QList<SyslogRecord> drainSyslog()
    {
        QList<SyslogRecord> out;
        if (m_syslog < 0)
            return out;
        char buf[8192];
        for (;;) {
            const ssize_t n = recv(m_syslog, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0)
                break;
            const QByteArray rec(buf, int(n));
            SyslogRecord r;
            const int close = rec.indexOf('>');
            const int pri = rec.mid(1, close - 1).toInt();
            r.facility = pri >> 3;
            r.priority = pri & 7;
            const int body = rec.indexOf(": [");
            r.text = body < 0 ? rec : rec.mid(body + 2);
            out << r;
        }
        return out;
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<Kind>();
        if (qEnvironmentVariableIsSet(kPrivateDevEnv)) {
            m_syslog = socket(AF_UNIX, SOCK_DGRAM, 0);
            sockaddr_un addr {};
            addr.sun_family = AF_UNIX;
            strcpy(addr.sun_path, "/dev/log");
            unlink(addr.sun_path);
            QCOMPARE(bind(m_syslog, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        }
        m_before = monotonicMs();
        Logger *l = Logger::instance();
        m_after = monotonicMs();
        // A new logger: system log on, standard error off, level 2.
        QCOMPARE(l, Logger::instance());
        QVERIFY(l->getSyslog());
        QVERIFY(!l->getStderr());
        QVERIFY(lcApp().isInfoEnabled());
        QVERIFY(!lcApp().isDebugEnabled());
        QVERIFY(!lcQt().isCriticalEnabled());
    }

    void init()
    {
        Logger *l = Logger::instance();
        l->setSyslog(false);
        l->setStderr(false);
        l->setColor(false);
        l->setLevel(2);
        drainSyslog();
    }

    void cleanupTestCase()
    {
        Logger::instance()->setStderr(false);
        Logger::instance()->setSyslog(false);
    }

    // The stamp counts seconds on a monotonic clock from the logger's creation,
    // right-aligned in a field nine characters wide.
    void stampFromMonotonicClock()
    {
        Logger *l = Logger::instance();
        QVERIFY2(l->getStartTime() >= m_before && l->getStartTime() <= m_after,
                 qPrintable(QString::number(l->getStartTime(), 'f', 3)));
        l->setStderr(true);
        StderrCapture err;
        const double lo = (monotonicMs() - m_after) / 1000.0;
        qInfo().noquote() << "tick";
        const double hi = (monotonicMs() - m_before) / 1000.0;
        const QByteArray line = err.take();
        QVERIFY(line.endsWith("] tick\n"));
        double stamp = 0;
        QByteArray rest;
        QVERIFY2(splitStamp(line.chopped(1), &stamp, &rest), line.constData());
        QCOMPARE(line.indexOf(']'), 10);
        QVERIFY2(stamp >= lo - 0.001 && stamp <= hi + 0.001, line.constData());
    }

    // Which messages pass the filter rules of each level, by category.
    void levels_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("app");   // types passed for the program's own categories
        QTest::addColumn<QString>("qt");    // types passed for "qt.*" categories

        QTest::newRow("0") << 0 << "C" << "";
        QTest::newRow("1") << 1 << "WC" << "";
        QTest::newRow("2") << 2 << "IWC" << "";
        QTest::newRow("3") << 3 << "DIWC" << "";
        QTest::newRow("4") << 4 << "DIWC" << "DIWC";
        QTest::newRow("7 falls back to 2") << 7 << "IWC" << "";
        QTest::newRow("-1 falls back to 2") << -1 << "IWC" << "";
    }

    void levels()
    {
        QFETCH(int, level);
        QFETCH(QString, app);
        QFETCH(QString, qt);

        Logger *l = Logger::instance();
        l->setLevel(level);
        l->setStderr(true);
        const struct {
            Kind kind;
            char letter;
        } kinds[] = { { Kind::Debug, 'D' }, { Kind::Info, 'I' }, { Kind::Warning, 'W' }, { Kind::Critical, 'C' } };
        QString gotDefault, gotApp, gotQt;
        for (const auto &k : kinds) {
            StderrCapture err;
            emitDefault(k.kind, "default");
            emitMessage(k.kind, lcApp(), "app");
            emitMessage(k.kind, lcQt(), "qt");
            const QByteArray out = err.take();
            if (out.contains("] default\n"))
                gotDefault += k.letter;
            if (out.contains("] app\n"))
                gotApp += k.letter;
            if (out.contains("] qt\n"))
                gotQt += k.letter;
        }
        QCOMPARE(gotDefault, app);
        QCOMPARE(gotApp, app);
        QCOMPARE(gotQt, qt);
    }

    void levelOutOfRangeChangesNothing()
    {
        Logger *l = Logger::instance();
        l->setLevel(Logger::Debug);
        l->setLevel(Logger::Level(5));
        QVERIFY(lcApp().isDebugEnabled());
        l->setLevel(Logger::Error);
        l->setLevel(Logger::Level(5));
        QVERIFY(!lcApp().isWarningEnabled());
        QVERIFY(lcApp().isCriticalEnabled());
    }

    // Message type and switches -> what reaches the system log (priority, text)
    // and standard error.
    void sinks_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<bool>("category");
        QTest::addColumn<bool>("toSyslog");
        QTest::addColumn<bool>("toStderr");
        QTest::addColumn<bool>("color");
        QTest::addColumn<int>("priority");     // -1: no syslog record
        QTest::addColumn<QByteArray>("syslogText"); // after the stamp
        QTest::addColumn<QByteArray>("stderrText"); // after the stamp; empty: nothing

        QTest::newRow("debug") << Kind::Debug << false << true << false << false << 7 << QByteArray("[debug] m")
                               << QByteArray();
        QTest::newRow("info") << Kind::Info << false << true << false << false << 6 << QByteArray("m")
                              << QByteArray();
        QTest::newRow("warning") << Kind::Warning << false << true << false << false << 4
                                 << QByteArray("[warning] m") << QByteArray();
        QTest::newRow("critical") << Kind::Critical << false << true << false << false << 2
                                  << QByteArray("[error] m") << QByteArray();
        QTest::newRow("plain pattern has no category") << Kind::Warning << true << true << true << false << 4
                                                       << QByteArray("[warning] m") << QByteArray("m");
        QTest::newRow("stderr only") << Kind::Critical << false << false << true << false << -1 << QByteArray()
                                     << QByteArray("m");
        QTest::newRow("neither") << Kind::Critical << false << false << false << false << -1 << QByteArray()
                                 << QByteArray();
        QTest::newRow("colour warning with category")
            << Kind::Warning << true << true << true << true << 4 << QByteArray("[warning] [vt.app] \033[33mm\033[39m")
            << QByteArray("[vt.app] \033[33mm\033[39m");
        QTest::newRow("colour info") << Kind::Info << false << false << true << true << -1 << QByteArray()
                                     << QByteArray("m");
        QTest::newRow("colour debug") << Kind::Debug << false << false << true << true << -1 << QByteArray()
                                      << QByteArray("\033[35mm\033[39m");
        QTest::newRow("colour critical") << Kind::Critical << true << false << true << true << -1 << QByteArray()
                                         << QByteArray("[vt.app] \033[31mm\033[39m");
    }

    void sinks()
    {
        QFETCH(Kind, kind);
        QFETCH(bool, category);
        QFETCH(bool, toSyslog);
        QFETCH(bool, toStderr);
        QFETCH(bool, color);
        QFETCH(int, priority);
        QFETCH(QByteArray, syslogText);
        QFETCH(QByteArray, stderrText);

        if (toSyslog && m_syslog < 0)
            QSKIP("no private /dev for a system log socket");
        Logger *l = Logger::instance();
        l->setLevel(3);
        l->setSyslog(toSyslog);
        l->setStderr(toStderr);
        l->setColor(color);
        QCOMPARE(l->getSyslog(), toSyslog);
        QCOMPARE(l->getStderr(), toStderr);

        StderrCapture err;
        if (category)
            emitMessage(kind, lcApp(), "m");
        else
            emitDefault(kind, "m");
        const QByteArray errOut = err.take();
        l->setColor(false);

        if (stderrText.isEmpty()) {
            QCOMPARE(errOut, QByteArray());
        } else {
            QVERIFY(errOut.endsWith('\n'));
            QCOMPARE(errOut.count('\n'), 1);
            double stamp = 0;
            QByteArray rest;
            QVERIFY2(splitStamp(errOut.chopped(1), &stamp, &rest), errOut.constData());
            QCOMPARE(rest, stderrText);
        }

        const QList<SyslogRecord> records = drainSyslog();
        if (priority < 0) {
            QCOMPARE(records.size(), 0);
            return;
        }
        QCOMPARE(records.size(), 1);
        QCOMPARE(records[0].facility, 1); // the system's default, user-level messages
        QCOMPARE(records[0].priority, priority);
        double stamp = 0;
        QByteArray rest;
        QVERIFY2(splitStamp(records[0].text, &stamp, &rest), records[0].text.constData());
        QCOMPARE(rest, syslogText);
    }

    // A fatal message is written, then ends the process, whatever the sinks.
    void fatal_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("written");
        QTest::newRow("to stderr") << "stderr" << true;
        QTest::newRow("no sink") << "none" << false;
    }

    void fatal()
    {
        QFETCH(QString, mode);
        QFETCH(bool, written);
        QProcess p;
        p.start(QCoreApplication::applicationFilePath(), { "--fatal-helper", mode });
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitStatus(), QProcess::CrashExit);
        const QByteArray err = p.readAllStandardError();
        const QRegularExpression line(
            QStringLiteral("\\[ *\\d+\\.\\d{3}\\] \\S*fatalHelper\\S* at \\S*tst_logger\\.cpp:\\d+ "
                           "\\(\\d+:\\d+:0x[0-9a-f]+\\) - the end\n"));
        QCOMPARE(line.match(QString::fromUtf8(err)).hasMatch(), written);
        QVERIFY(!err.contains("after fatal"));
    }
};

static int fatalHelper(const QString &mode)
{
    Logger *l = Logger::instance();
    l->setSyslog(false);
    l->setStderr(mode == "stderr");
    qFatal("the end");
    fprintf(stderr, "after fatal\n");
    return 0;
}

int main(int argc, char **argv)
{
    qunsetenv("QT_LOGGING_RULES");
    qunsetenv("QT_LOGGING_CONF");

    if (argc >= 3 && strcmp(argv[1], "--fatal-helper") == 0) {
        QCoreApplication app(argc, argv);
        return fatalHelper(QString::fromLatin1(argv[2]));
    }

    // There is no system log here: run again in a mount namespace of our own with
    // a private /dev, where the test binds /dev/log itself.
    if (!qEnvironmentVariableIsSet(kPrivateDevEnv)
        && system("unshare -m --propagation private true >/dev/null 2>&1") == 0) {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            self[n] = 0;
            setenv(kPrivateDevEnv, "1", 1);
            std::vector<char *> args = { const_cast<char *>("unshare"), const_cast<char *>("-m"),
                                         const_cast<char *>("--propagation"), const_cast<char *>("private"),
                                         const_cast<char *>("sh"), const_cast<char *>("-c"),
                                         const_cast<char *>("mount -t tmpfs tmpfs /dev && exec \"$0\" \"$@\""),
                                         self };
            for (int i = 1; i < argc; ++i)
                args.push_back(argv[i]);
            args.push_back(nullptr);
            execvp("unshare", args.data());
            unsetenv(kPrivateDevEnv);
        }
    }

    QCoreApplication app(argc, argv);
    TestLogger t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_logger.moc"
