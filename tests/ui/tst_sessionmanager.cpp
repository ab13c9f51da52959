/*
 * Tests a session manager that opens a maintenance session when the entered PIN matches the one in
 * the configuration, and ends it on logout or when a countdown runs out. A fixture gives a
 * scenario its own configuration and manager, so that no session or PIN carries over between rows.
 * The tests drive the manager through its requests and compare the emitted signals, in order, with
 * its state, its remaining time and its log lines. Most scenarios call the time-out handler
 * directly; the countdown tests at the end let the real timer run and so need the event loop.
 */
#include "Config.h"
#include "LogCapture.h"
#include "SessionManager.h"
#include "SignalRecorder.h"
#include "TempFolder.h"

#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {
// The same setting is reached three ways here: by this key in the store, as settingsPin inside a
// gui object in remote JSON, and as a settingsPin line under [gui] in the file.
const QString PinKey = QStringLiteral("gui/settingsPin");
// These texts are compared with the names the recorder returns, so they must match the signal
// names letter for letter.
const QByteArray Granted = "accessGranted";
const QByteArray Denied = "accessDenied";
const QByteArray Changed = "sessionActiveChanged";
const QByteArray Expired = "expired";
} // namespace

class tst_SessionManager : public QObject
{
    Q_OBJECT

private:
    // A configuration file of its own holding the PIN, and a session manager on it.
    struct Fixture
    {
        // An invalid QVariant leaves the key out altogether, whereas a QVariant holding an empty
        // string is valid and stores an empty PIN. The two cases are tested separately.
        explicit Fixture(const QVariant &pin = QStringLiteral("7294"))
        {
            QMap<QString, QVariant> defaults{ { QStringLiteral("log/level"), 3 } };
            if (pin.isValid())
                defaults.insert(PinKey, pin);
            // The configuration must exist before the manager, which is built on a reference to
            // it.
            config = std::make_unique<Config>(folder.filePath(QStringLiteral("gui.conf")), defaults);
            sessions = std::make_unique<SessionManager>(*config);
        }

        // Members are destroyed in reverse order: the manager first, then the configuration it was
        // built on, and the folder holding the file last. Reordering them would break this.
        TempFolder folder;
        std::unique_ptr<Config> config;
        std::unique_ptr<SessionManager> sessions;
    };

    // Runs one step of a scenario: "login <pin>", "logout", "pin <new PIN>"
    // (set in the store), "remote-pin <new PIN>" (the remote configuration
    // path), "expire" (what the countdown's time-out does), "reset".
    static void run(Fixture &f, const QString &step)
    {
        // The step is split at its first space only. "pin " therefore gives the verb "pin" with an
        // empty argument, which is how a scenario empties the PIN or enters nothing.
        const QString verb = step.section(QLatin1Char(' '), 0, 0);
        const QString arg = step.section(QLatin1Char(' '), 1);
        if (verb == QLatin1String("login"))
            f.sessions->loginRequest(arg);
        else if (verb == QLatin1String("logout"))
            f.sessions->logoutRequest();
        else if (verb == QLatin1String("pin"))
            f.config->set(PinKey, arg);
        else if (verb == QLatin1String("remote-pin"))
            f.config->fromJson(QJsonObject{ { "gui", QJsonObject{ { "settingsPin", arg } } } });
        else if (verb == QLatin1String("expire"))
            f.sessions->onExpired();
        else if (verb == QLatin1String("reset"))
            f.sessions->resetTimer();
        else
            QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
    }

private slots:
    // One login attempt against the configured PIN.
    void login_data()
    {
        // A QVariant column lets a row configure text, a number or nothing at all.
        QTest::addColumn<QVariant>("configured");
        QTest::addColumn<QString>("entered");
        QTest::addColumn<bool>("granted");

        QTest::newRow("right PIN") << QVariant("7294") << "7294" << true;
        QTest::newRow("wrong PIN") << QVariant("7294") << "1234" << false;
        QTest::newRow("extra leading zero") << QVariant("7294") << "07294" << false;
        QTest::newRow("extra digit") << QVariant("7294") << "72945" << false;
        QTest::newRow("first digits only") << QVariant("7294") << "729" << false;
        QTest::newRow("surrounding space") << QVariant("7294") << " 7294 " << false;
        QTest::newRow("empty entry") << QVariant("7294") << "" << false;
        // A number in the store must match the same digits entered as text.
        QTest::newRow("PIN stored as a number") << QVariant(7294) << "7294" << true;
        QTest::newRow("PIN with a leading zero") << QVariant("0042") << "0042" << true;
        // PINs are compared as text, not by value: as numbers, 0042 and 42 would be equal and this
        // row would be granted.
        QTest::newRow("PIN with a leading zero, zero left out") << QVariant("0042") << "42" << false;
        QTest::newRow("letter case counts") << QVariant("ab12") << "AB12" << false;
        // Entry and PIN are equal here, yet the login must be denied, so a plain comparison is not
        // enough: an empty PIN means no login.
        QTest::newRow("empty PIN, empty entry") << QVariant("") << "" << false;
        QTest::newRow("no PIN configured, empty entry") << QVariant() << "" << false;
    }

    void login()
    {
        QFETCH(QVariant, configured);
        QFETCH(QString, entered);
        QFETCH(bool, granted);

        Fixture f(configured);
        // Capture and recorder start after the fixture is built, so the exact lists below hold
        // only what the login attempt itself causes.
        LogCapture log;
        SignalRecorder recorder(f.sessions.get());

        f.sessions->loginRequest(entered);

        // A granted login announces the access before the change of session; a denied one must not
        // report any change.
        const QByteArrayList expected = granted ? QByteArrayList{ Granted, Changed } : QByteArrayList{ Denied };
        QCOMPARE(recorder.names(), expected);
        QCOMPARE(f.sessions->sessionActive(), granted);
        // The property is also read by name, as bindings do. A missing property would read as
        // false, so it is the granted rows that prove it exists.
        QCOMPARE(f.sessions->property("sessionActive").toBool(), granted);
        QCOMPARE(f.sessions->user().has_value(), granted);
        if (granted) {
            // The user is dereferenced only in this branch, after has_value() was compared with
            // granted; a failed QCOMPARE has already left the test.
            QCOMPARE(f.sessions->user()->id, 0);
            QCOMPARE(f.sessions->user()->firstName, QStringLiteral("ORVO"));
            QCOMPARE(f.sessions->user()->lastName, QStringLiteral("Admin"));
            QVERIFY(f.sessions->remainingTime() > 0);
            QVERIFY(f.sessions->remainingTime() <= SessionManager::DefaultExpiryMsec);
            QCOMPARE(log.count("[SessionManager] User logged-in : ORVO, Admin"), 1);
        } else {
            // -1 means that no countdown is running, as distinct from 0, which is one about to
            // end.
            QCOMPARE(f.sessions->remainingTime(), -1);
            QCOMPARE(log.texts(QtWarningMsg), QStringList{ "[SessionManager] WARN: User entered wrong pin" });
        }

        // The attempt is logged, the PIN (entered or stored) never.
        QCOMPARE(log.count("[SessionManager] Login requested with PIN"), 1);
        // The mask is four characters for each row, whether the entry has none, three or five
        // digits, so the log does not give away its length either.
        QCOMPARE(log.texts(QtDebugMsg), QStringList{ "[SessionManager] Entered PIN    : ****" });
        // The entry is searched for without its surrounding blanks, so that a trimmed copy in the
        // log is found too. Empty texts are skipped below, as there is nothing to look for.
        const QStringList secrets{ entered.trimmed(), configured.toString() };
        for (const QString &secret : secrets) {
            if (!secret.isEmpty())
                QVERIFY2(log.count(secret) == 0, qPrintable(log.texts().join('\n')));
        }
    }

    // Sequences of steps from a fresh manager (PIN "7294"): the signals in
    // order, whether a session is active at the end and whether its countdown runs.
    void sequence_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QByteArrayList>("emitted");
        QTest::addColumn<bool>("active");

        QTest::newRow("logout without session")
            << QStringList{ "logout" } << QByteArrayList{} << false;
        // The change signal comes once when the session opens and once when it closes, hence twice
        // here.
        QTest::newRow("login, logout")
            << QStringList{ "login 7294", "logout" } << QByteArrayList{ Granted, Changed, Changed } << false;
        QTest::newRow("logout twice")
            << QStringList{ "login 7294", "logout", "logout" } << QByteArrayList{ Granted, Changed, Changed }
            << false;
        // A second login is not ignored: it emits both signals again although the session was
        // already active.
        QTest::newRow("second login during session")
            << QStringList{ "login 7294", "login 7294" } << QByteArrayList{ Granted, Changed, Granted, Changed }
            << true;
        QTest::newRow("wrong PIN during session keeps it")
            << QStringList{ "login 7294", "login 1111" } << QByteArrayList{ Granted, Changed, Denied } << true;
        // Changing the PIN emits nothing and leaves the session open. After the logout the old PIN
        // gives the single denial, and the new one opens the session that is active at the end.
        QTest::newRow("changed PIN keeps the session, next login needs the new one")
            << QStringList{ "login 7294", "pin 5555", "logout", "login 7294", "login 5555" }
            << QByteArrayList{ Granted, Changed, Changed, Denied, Granted, Changed } << true;
        QTest::newRow("PIN changed remotely before login")
            << QStringList{ "remote-pin 5555", "login 7294", "login 5555" }
            << QByteArrayList{ Denied, Granted, Changed } << true;
        // Neither the former PIN nor an empty entry may open a session once the stored PIN is
        // empty.
        QTest::newRow("PIN emptied: nothing opens a session")
            << QStringList{ "pin ", "login 7294", "login " } << QByteArrayList{ Denied, Denied } << false;
        // The session change is announced before the expiry, so a receiver of expired() finds the
        // session already closed.
        QTest::newRow("expiry")
            << QStringList{ "login 7294", "expire" } << QByteArrayList{ Granted, Changed, Changed, Expired }
            << false;
        QTest::newRow("late time-out after logout changes nothing")
            << QStringList{ "login 7294", "logout", "expire" } << QByteArrayList{ Granted, Changed, Changed }
            << false;
        QTest::newRow("time-out without session changes nothing")
            << QStringList{ "expire" } << QByteArrayList{} << false;
        QTest::newRow("re-login after expiry")
            << QStringList{ "login 7294", "expire", "login 7294" }
            << QByteArrayList{ Granted, Changed, Changed, Expired, Granted, Changed } << true;
        QTest::newRow("reset without session starts nothing")
            << QStringList{ "reset" } << QByteArrayList{} << false;
        QTest::newRow("reset during session")
            << QStringList{ "login 7294", "reset" } << QByteArrayList{ Granted, Changed } << true;
    }

    void sequence()
    {
        QFETCH(QStringList, steps);
        QFETCH(QByteArrayList, emitted);
        QFETCH(bool, active);

        Fixture f;
        SignalRecorder recorder(f.sessions.get());
        // A QFAIL inside run() returns from run() only, so the remaining steps still execute, but
        // the row is recorded as failed.
        for (const QString &step : steps)
            run(f, step);

        QCOMPARE(recorder.names(), emitted);
        QCOMPARE(f.sessions->sessionActive(), active);
        QCOMPARE(f.sessions->user().has_value(), active);
        // The countdown must run exactly while a session is active; without one the remaining time
        // is -1, which makes the left side false.
        QCOMPARE(f.sessions->remainingTime() >= 0, active);
    }

    // The countdown itself, shortened: the session ends on its own, logged as
    // an expiry and a logout, and expired() comes after the session ended.
    // The PIN as the configuration file gives it: absent, the factory PIN;
    // empty, no login; present but unusable, one ERROR line naming the key
    // and no login at all, never the factory PIN in its place.
    void pinFromTheFile_data()
    {
        QTest::addColumn<QByteArray>("fileLine"); // under [gui]; empty: no such line
        QTest::addColumn<QString>("opens");       // the PIN that opens a session; empty: none does
        QTest::addColumn<bool>("error");

        // The empty array writes a blank line under [gui], so the key is absent and the default
        // handed to Config applies.
        QTest::newRow("absent: factory PIN") << QByteArray() << "7294" << false;
        QTest::newRow("own PIN") << QByteArray("settingsPin=6620413") << "6620413" << false;
        QTest::newRow("empty: no login") << QByteArray("settingsPin=") << "" << false;
        QTest::newRow("letters") << QByteArray("settingsPin=12ab") << "" << true;
        QTest::newRow("too long") << QByteArray("settingsPin=1234567890123") << "" << true;
        QTest::newRow("too short") << QByteArray("settingsPin=729") << "" << true;
        // The file receives a backslash followed by an n inside quotes, not a real line break, so
        // the entry stays on one line of the file.
        QTest::newRow("several lines") << QByteArray("settingsPin=\"7294\\n1\"") << "" << true;
        QTest::newRow("blanks inside") << QByteArray("settingsPin=\"72 94\"") << "" << true;
        QTest::newRow("a list") << QByteArray("settingsPin=7294, 7294") << "" << true;
    }

    void pinFromTheFile()
    {
        QFETCH(QByteArray, fileLine);
        QFETCH(QString, opens);
        QFETCH(bool, error);
        TempFolder folder;
        folder.writeFile("gui.conf", "[gui]\n" + fileLine + "\n");
        // The capture starts before the configuration and the manager are created, so that
        // messages from their construction are counted too.
        LogCapture log;
        Config config(folder.filePath("gui.conf"), { { PinKey, QStringLiteral("7294") } });
        SessionManager sessions(config);
        QSignalSpy granted(&sessions, &SessionManager::accessGranted);
        // The factory PIN is tried in each row, and the expected one as well if it differs. With
        // an own PIN both are tried and only the own one may open; where none opens, the empty
        // text is removed and the factory PIN alone must be refused.
        QStringList tries{ QStringLiteral("7294"), opens };
        tries.removeAll(QString());
        tries.removeDuplicates();
        for (const QString &entered : qAsConst(tries)) {
            sessions.loginRequest(entered);
            QCOMPARE(sessions.sessionActive(), entered == opens);
            // Each attempt must start without a session, or a refused entry would still find the
            // previous one active.
            sessions.logoutRequest();
        }
        QCOMPARE(granted.count(), opens.isEmpty() ? 0 : 1);
        // Said once, however often the users are read again.
        config.set(QStringLiteral("gui/locale"), QStringLiteral("el_GR"));
        const QStringList errors = log.matching("[SessionManager] ERROR: gui/settingsPin ");
        QCOMPARE(errors.size(), error ? 1 : 0);
        for (const QString &line : log.texts())
            QVERIFY2(!line.contains("7294") && !line.contains("12ab"), qPrintable(line));
    }

    void countdownEndsSession()
    {
        Fixture f;
        // The interval is set before the login, which starts the countdown with it.
        f.sessions->setExpiryInterval(50);
        LogCapture log;
        QByteArrayList seen;
        // Starts as true, so the check below passes only if the expiry handler ran and saw the
        // session closed.
        bool activeAtExpiry = true;
        connect(f.sessions.get(), &SessionManager::sessionActiveChanged, this, [&] { seen << Changed; });
        connect(f.sessions.get(), &SessionManager::expired, this, [&] {
            seen << Expired;
            activeAtExpiry = f.sessions->sessionActive();
        });
        QSignalSpy expired(f.sessions.get(), &SessionManager::expired);

        f.sessions->loginRequest(QStringLiteral("7294"));
        // The wait runs the event loop the countdown needs and returns as soon as the signal
        // arrives; the 10 seconds are only an upper limit for slow machines.
        QVERIFY(expired.wait(10000));

        QCOMPARE(seen, (QByteArrayList{ Changed, Changed, Expired }));
        QVERIFY(!activeAtExpiry);
        QCOMPARE(f.sessions->remainingTime(), -1);
        QCOMPARE(log.texts(QtWarningMsg), QStringList{ "[SessionManager] Session expired" });
        QCOMPARE(log.count("[SessionManager] User logged-out : ORVO, Admin"), 1);
    }

    // A login starts the 600000 ms countdown; a second login and resetTimer
    // start it again from the full length.
    void loginRestartsCountdown()
    {
        Fixture f;
        QCOMPARE(f.sessions->expiryInterval(), 600000);
        f.sessions->loginRequest(QStringLiteral("7294"));
        QVERIFY(f.sessions->remainingTime() > 590000);

        // Waits until more than 300 ms have gone from 600000. Since the time left only falls by
        // itself, a later reading of 599700 or more proves a restart, with 300 ms of slack for the
        // check itself.
        QTRY_VERIFY_WITH_TIMEOUT(f.sessions->remainingTime() < 599700, 10000);
        f.sessions->loginRequest(QStringLiteral("7294"));
        QVERIFY(f.sessions->remainingTime() >= 599700);

        QTRY_VERIFY_WITH_TIMEOUT(f.sessions->remainingTime() < 599700, 10000);
        f.sessions->resetTimer();
        QVERIFY(f.sessions->remainingTime() >= 599700);

        f.sessions->logoutRequest();
        QCOMPARE(f.sessions->remainingTime(), -1);
    }
};

// Provides an event loop without needing a display. The moc include after it is required because a
// class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(tst_SessionManager)
#include "tst_sessionmanager.moc"
