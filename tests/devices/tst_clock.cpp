/*
 * Runs manager::Clock against shell scripts placed first on PATH, so that no test changes the time
 * settings of the machine. The scripts append their calls to the file "calls" and answer from the
 * files "status" and "zones" in one temporary folder. A test writes those files, drives a Clock,
 * then compares its properties, its signals, the recorded calls and the configuration file.
 * initTestCase() has to redirect PATH and Clock's static paths before a Clock is built, and init()
 * restores the files. Building a Clock already runs commands, which is why several tests delete
 * "calls" right after it.
 */
#include "Clock.h"
#include "TempFolder.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

using manager::Clock;

namespace {

// Both server lines are commented out and empty, so a Clock reading this has the server "". The
// last line is there to show that an edit leaves unrelated settings alone.
const QByteArray ConfigText = "[Time]\n"
                              "#NTP=\n"
                              "#FallbackNTP=\n"
                              "#RootDistanceMaxSec=5\n";

QByteArray statusText(const QByteArray &zone, const QByteArray &synced, const QByteArray &active)
{
    // Copies the layout of "timedatectl status", with right-aligned labels and the zone followed
    // by its abbreviation and offset. For "Europe/Berlin" the parser has to stop before " (CEST,
    // +0200)".
    return "               Local time: Tue 2024-05-14 10:00:00 CEST\n"
           "           Universal time: Tue 2024-05-14 08:00:00 UTC\n"
           "                Time zone: " + zone + " (CEST, +0200)\n"
           "System clock synchronized: " + synced + "\n"
           "systemd-timesyncd.service active: " + active + "\n"
           "          RTC in local TZ: no\n";
}

} // namespace

class tst_Clock : public QObject
{
    Q_OBJECT

private:
    // Holds the scripts, the files they answer from, the configuration and the work folder. It
    // lives as long as the test object, so the paths set once in initTestCase() stay valid for
    // every test.
    TempFolder m_tmp;

    QString configPath() const { return m_tmp.filePath("timesyncd.conf"); }
    QString workPath() const { return m_tmp.filePath("work"); }
    QByteArray calls() const { return m_tmp.readFile("calls"); }

    // Puts a shell script into bin/ with $dir set to the temporary folder, so that a script finds
    // its files whatever the working directory is. The execute permission is needed because Clock
    // starts these as programs.
    void writeScript(const QString &name, const QByteArray &body)
    {
        const QString path = m_tmp.writeFile("bin/" + name,
                                             "#!/bin/sh\ndir='" + m_tmp.path().toUtf8() + "'\n" + body);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        // The call is logged before it is answered, so refused commands show up in "calls" too. A
        // missing "status" or "zones" file makes cat fail and the script exit with 1, which is how
        // tests simulate a failing command. Setting a zone does not alter "status": a test must
        // write the new status itself beforehand.
        writeScript("timedatectl",
                    "echo \"timedatectl $*\" >> \"$dir/calls\"\n"
                    "case \"$1\" in\n"
                    "  status) cat \"$dir/status\" || exit 1 ;;\n"
                    "  --no-pager) cat \"$dir/zones\" || exit 1 ;;\n"
                    "  set-timezone) [ \"$2\" = \"Bad/Zone\" ] && exit 1 ;;\n"
                    "esac\n"
                    "exit 0\n");
        writeScript("systemctl", "echo \"systemctl $*\" >> \"$dir/calls\"\nexit 0\n");
        // Logs the bare name, then hands over to the real sed by its absolute path; a lookup
        // through PATH would find this script again and never end. While a file "sed-fails" exists
        // it exits with 4 instead, without touching its input.
        writeScript("sed", "echo \"sed\" >> \"$dir/calls\"\n"
                           "[ -f \"$dir/sed-fails\" ] && exit 4\n"
                           "exec /bin/sed \"$@\"\n");
        // The real sync flushes every disk of the machine and may take longer
        // than the command time-out on a busy one.
        writeScript("sync", "echo \"sync\" >> \"$dir/calls\"\nexit 0\n");
        Clock::SyncProgram = m_tmp.filePath("bin/sync");
        // The script folder goes in front and the old PATH stays behind it, so the scripts win
        // over the system's programs while sh, cat and the like are still found.
        qputenv("PATH", m_tmp.filePath("bin").toUtf8() + ":" + qgetenv("PATH"));
        Clock::ConfigFile = configPath();
        Clock::TempDir = workPath();
    }

    // Qt Test calls this before each test function and each data row, so a row never sees the
    // configuration, calls or working copies of the one before. "status" and "zones" are rewritten
    // too because some tests delete them.
    void init()
    {
        m_tmp.writeFile("status", statusText("Europe/Berlin", "yes", "yes"));
        m_tmp.writeFile("zones", "Europe/Berlin\nEurope/Paris\nUTC\n");
        m_tmp.writeFile("timesyncd.conf", ConfigText);
        QFile::remove(m_tmp.filePath("calls"));
        QFile::remove(m_tmp.filePath("sed-fails"));
        QDir(workPath()).removeRecursively();
        QDir().mkpath(workPath());
    }

    void status_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QString>("timezone");
        QTest::addColumn<bool>("synced");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("synchronised") << statusText("Europe/Berlin", "yes", "yes") << "Europe/Berlin" << true << true;
        QTest::newRow("not synchronised") << statusText("America/New_York", "no", "yes") << "America/New_York" << false << true;
        QTest::newRow("service off") << statusText("UTC", "no", "no") << "UTC" << false << false;
        // None of the three expected lines is present: the zone falls back to an empty string and
        // both flags to false.
        QTest::newRow("lines missing") << QByteArray("Local time: Tue 2024-05-14\n") << "" << false << false;
    }

    void status()
    {
        QFETCH(QByteArray, output);
        QFETCH(QString, timezone);
        QFETCH(bool, synced);
        QFETCH(bool, enabled);
        // Written before the Clock is built, because the values are compared straight after
        // construction, without a refresh().
        m_tmp.writeFile("status", output);
        Clock clock;
        QCOMPARE(clock.timezone(), timezone);
        QCOMPARE(clock.ntpSynced(), synced);
        QCOMPARE(clock.ntpEnabled(), enabled);
    }

    void refreshSignalsChanges()
    {
        Clock clock;
        QSignalSpy zone(&clock, &Clock::timezoneChanged);
        QSignalSpy synced(&clock, &Clock::ntpSyncedChanged);
        QSignalSpy enabled(&clock, &Clock::ntpEnabledChanged);
        QSignalSpy server(&clock, &Clock::ntpServerChanged);
        // The files are the ones the constructor read, so a refresh that finds nothing new must
        // emit nothing.
        clock.refresh();
        QCOMPARE(zone.count() + synced.count() + enabled.count() + server.count(), 0);

        // Zone and synchronisation change while the service stays active, and the server goes from
        // "" to ntp.lane.local: one signal each for three properties, none for ntpEnabled.
        m_tmp.writeFile("status", statusText("Europe/Paris", "no", "yes"));
        m_tmp.writeFile("timesyncd.conf", "[Time]\nNTP=ntp.lane.local\n");
        clock.refresh();
        QCOMPARE(zone.count(), 1);
        QCOMPARE(synced.count(), 1);
        QCOMPARE(enabled.count(), 0);
        QCOMPARE(server.count(), 1);

        // A failing status command leaves everything as it was.
        QFile::remove(m_tmp.filePath("status"));
        clock.refresh();
        QCOMPARE(clock.timezone(), QStringLiteral("Europe/Paris"));
        QCOMPARE(zone.count(), 1);
    }

    void configuration_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("server");
        QTest::newRow("commented out, empty") << ConfigText << "";
        QTest::newRow("set") << QByteArray("[Time]\nNTP=ntp.lane.local\n") << "ntp.lane.local";
        // The value counts even behind a comment sign: the first NTP= has nothing after it and is
        // passed over, the second gives pool.example.
        QTest::newRow("empty line skipped") << QByteArray("[Time]\n#NTP=\n#NTP=pool.example\n") << "pool.example";
        // "NTP=" is also found inside "FallbackNTP=", so with an empty NTP line the fallback
        // server is the one reported.
        QTest::newRow("anywhere in a line") << QByteArray("[Time]\nNTP=\nFallbackNTP=10.0.0.1\n") << "10.0.0.1";
    }

    void configuration()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, server);
        m_tmp.writeFile("timesyncd.conf", content);
        Clock clock;
        QCOMPARE(clock.ntpServer(), server);
    }

    void timezoneList()
    {
        {
            Clock clock;
            // The output ends with a line break and is split without dropping empty parts, hence
            // the empty entry after UTC.
            QCOMPARE(clock.timezones(), (QStringList{"Europe/Berlin", "Europe/Paris", "UTC", ""}));
        }
        QFile::remove(m_tmp.filePath("zones"));
        Clock clock;
        // With "zones" gone the command fails and yields an empty string, and splitting that still
        // gives one empty entry, not an empty list.
        QCOMPARE(clock.timezones(), QStringList{QString()});
    }

    void settingTimezone()
    {
        Clock clock;
        // Drops the calls made by the constructor, so that the comparison below sees only what
        // setTimezone() runs.
        QFile::remove(m_tmp.filePath("calls"));
        clock.setTimezone("Europe/Berlin");
        // The zone is the current one, so no command runs at all. No "calls" file exists then, and
        // it reads as empty.
        QCOMPARE(calls(), QByteArray());

        // The status the refresh will read must be in place before the call, as the script's
        // set-timezone only logs.
        m_tmp.writeFile("status", statusText("Europe/Paris", "yes", "yes"));
        QSignalSpy zone(&clock, &Clock::timezoneChanged);
        clock.setTimezone("Europe/Paris");
        QCOMPARE(calls(), QByteArray("timedatectl set-timezone Europe/Paris\ntimedatectl status\n"));
        QCOMPARE(clock.timezone(), QStringLiteral("Europe/Paris"));
        QCOMPARE(zone.count(), 1);

        // A refused zone leaves the property as the system reports it.
        clock.setTimezone("Bad/Zone");
        QCOMPARE(clock.timezone(), QStringLiteral("Europe/Paris"));
    }

    void switchingNtp()
    {
        m_tmp.writeFile("status", statusText("UTC", "no", "no"));
        Clock clock;
        QVERIFY(!clock.ntpEnabled());
        QFile::remove(m_tmp.filePath("calls"));
        clock.setNtpEnabled(false);
        QCOMPARE(calls(), QByteArray());

        // Same preparation as for the zone: set-ntp has no effect in the script, so the status
        // that the following refresh reads already says "yes".
        m_tmp.writeFile("status", statusText("UTC", "no", "yes"));
        clock.ntpSync();
        QVERIFY(clock.ntpEnabled());
        QVERIFY(calls().startsWith("timedatectl set-ntp true\ntimedatectl status\n"));

        // Already on: only a refresh.
        QFile::remove(m_tmp.filePath("calls"));
        clock.ntpSync();
        QVERIFY(!calls().contains("set-ntp"));
        QVERIFY(calls().contains("timedatectl status"));

        // Switched off: the command, then a refresh that shows it off.
        QFile::remove(m_tmp.filePath("calls"));
        m_tmp.writeFile("status", statusText("UTC", "no", "no"));
        QSignalSpy enabled(&clock, &Clock::ntpEnabledChanged);
        clock.setNtpEnabled(false);
        QVERIFY(!clock.ntpEnabled());
        QCOMPARE(enabled.count(), 1);
        QVERIFY(calls().startsWith("timedatectl set-ntp false\ntimedatectl status\n"));
    }

    void refreshInterval()
    {
        Clock clock;
        // The setter takes milliseconds and the getter gives whole seconds: 50 reads back as 0,
        // 10000 as 10. A getter value of 0 therefore does not mean that the refresh is off.
        QCOMPARE(clock.refreshInterval(), 10);
        clock.setRefreshInterval(50);
        QCOMPARE(clock.refreshInterval(), 0);
        QSignalSpy zone(&clock, &Clock::timezoneChanged);
        m_tmp.writeFile("status", statusText("Asia/Tokyo", "yes", "yes"));
        // Nobody calls refresh() here; the signal can only come from the timer, which at 50 ms
        // fires far within the time allowed.
        QVERIFY(zone.wait(10000));
        clock.setRefreshInterval(10000);
        QCOMPARE(clock.refreshInterval(), 10);
        // Zero switches the periodic refresh off. Taken as a timer period it would fire without
        // pause, and the 100 ms wait below would find new calls.
        clock.setRefreshInterval(0);
        QCOMPARE(clock.refreshInterval(), 0);
        const QByteArray before = calls();
        QTest::qWait(100);
        QCOMPARE(calls(), before);
    }

    // The server is written into the configuration through a private copy;
    // only host names and addresses get that far.
    void ntpServer_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("host name") << "ntp.lane.local" << true;
        QTest::newRow("single label") << "timeserver" << true;
        QTest::newRow("ipv4") << "192.168.10.5" << true;
        QTest::newRow("ipv6") << "2001:db8::7" << true;
        QTest::newRow("hyphen inside") << "ntp-1.example.org" << true;
        QTest::newRow("slash") << "ntp/example" << false;
        // This row and the next two hold characters that sed treats specially in a substitution:
        // the slash as the usual delimiter, the ampersand as the matched text, the backslash as an
        // escape. They must be refused, not escaped.
        QTest::newRow("sed command") << "x/;e touch /tmp/pwned;#" << false;
        QTest::newRow("ampersand") << "a&b" << false;
        QTest::newRow("backslash") << "a\\nb" << false;
        QTest::newRow("line break") << "a\nNTP=b" << false;
        QTest::newRow("blank") << "ntp example" << false;
        QTest::newRow("leading hyphen") << "-e" << false;
        QTest::newRow("empty label") << "ntp..example" << false;
        QTest::newRow("scoped address") << "fe80::1%eth0" << false;
        QTest::newRow("empty") << "" << false;
    }

    void ntpServer()
    {
        QFETCH(QString, server);
        QFETCH(bool, accepted);
        // Starts from an active server line, so that a refused value can be told from one that
        // emptied the entry.
        m_tmp.writeFile("timesyncd.conf", "[Time]\nNTP=old.example\n#FallbackNTP=\n");
        Clock clock;
        QCOMPARE(clock.ntpServer(), QStringLiteral("old.example"));
        QFile::remove(m_tmp.filePath("calls"));
        QSignalSpy changed(&clock, &Clock::ntpServerChanged);

        clock.setNtpServer(server);
        // The static check and the setter must agree on each row, since a caller can ask
        // isValidServer() beforehand.
        QCOMPARE(Clock::isValidServer(server), accepted);
        if (accepted) {
            QCOMPARE(m_tmp.readFile("timesyncd.conf"), "[Time]\nNTP=" + server.toUtf8() + "\n#FallbackNTP=\n");
            QCOMPARE(clock.ntpServer(), server);
            QCOMPARE(changed.count(), 1);
            QVERIFY(calls().contains("sync\nsystemctl restart systemd-timesyncd\n")); // flushed first
        } else {
            QCOMPARE(m_tmp.readFile("timesyncd.conf"), QByteArray("[Time]\nNTP=old.example\n#FallbackNTP=\n"));
            QCOMPARE(clock.ntpServer(), QStringLiteral("old.example"));
            QCOMPARE(changed.count(), 0);
            // Refusal comes before the first command, so not even a status query or a sync is
            // logged.
            QCOMPARE(calls(), QByteArray());
        }
        // The working copy is gone either way.
        QCOMPARE(QDir(workPath()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    }

    void uncommentsServerLine()
    {
        Clock clock;
        clock.setNtpServer("ntp.lane.local");
        // The commented line is turned into an active one in place. "#FallbackNTP=" contains the
        // same text but must stay as it is, and so must the other lines.
        QCOMPARE(m_tmp.readFile("timesyncd.conf"),
                 QByteArray("[Time]\nNTP=ntp.lane.local\n#FallbackNTP=\n#RootDistanceMaxSec=5\n"));
        QCOMPARE(clock.ntpServer(), QStringLiteral("ntp.lane.local"));
    }

    // A failing step stops the edit: the system's file stays as it was and
    // nothing left in the temporary folder can take its place.
    void failedStepStopsTheEdit()
    {
        Clock clock;
        const QByteArray original = m_tmp.readFile("timesyncd.conf");
        // A file with the configuration's own name waits in the work folder. An edit that went on
        // after the failure and copied it back would show planted.example in the configuration.
        m_tmp.writeFile("work/timesyncd.conf", "[Time]\nNTP=planted.example\n");
        m_tmp.writeFile("sed-fails", "");
        QFile::remove(m_tmp.filePath("calls"));
        clock.setNtpServer("ntp.lane.local");
        QCOMPARE(m_tmp.readFile("timesyncd.conf"), original);
        // sed was reached, so the copy before it worked and the failure lies in the edit itself;
        // without systemctl in the calls, the service was not restarted.
        QVERIFY(calls().contains("sed"));
        QVERIFY(!calls().contains("systemctl"));
        QCOMPARE(clock.ntpServer(), QString());

        // The configuration file missing: the first copy fails.
        QFile::remove(m_tmp.filePath("sed-fails"));
        QFile::remove(configPath());
        QFile::remove(m_tmp.filePath("calls"));
        clock.setNtpServer("ntp.lane.local");
        QVERIFY(!QFile::exists(configPath()));
        QVERIFY(!calls().contains("sed"));
        QVERIFY(!calls().contains("systemctl"));
        // The planted file is the single entry, so neither failed edit has left a further copy
        // behind.
        QCOMPARE(QDir(workPath()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"timesyncd.conf"});
    }

    void commandFailures()
    {
        Clock clock;
        // An expected message must match exactly, with the blank at its end, and the test fails if
        // it never arrives. The error numbers below are QProcess::ProcessError values: 2 for a
        // time-out, 0 for a program that did not start.
        QTest::ignoreMessage(QtCriticalMsg, "[Clock] ERROR: Command failed 'false' : exitCode=1 ");
        QCOMPARE(clock.executeCmd("false", 1000), QString());
        QCOMPARE(clock.executeCmd("echo a b", 1000), QStringLiteral("a b\n"));
        QTest::ignoreMessage(QtCriticalMsg, "[Clock] ERROR: Could not execute 'sleep 5' : error=2");
        QCOMPARE(clock.executeCmd("sleep 5", 200), QString());
        QTest::ignoreMessage(QtCriticalMsg, "[Clock] ERROR: Could not execute 'no-such-program-here' : error=0");
        QCOMPARE(clock.executeCmd("no-such-program-here", 1000), QString());
        // $$ is the process number of the shell, which kills itself; QProcess reports that as a
        // crash, not as an exit code, so it takes a different message from "false".
        QTest::ignoreMessage(QtCriticalMsg, "[Clock] ERROR: Command crashed 'sh -c \"kill -9 $$\"'");
        QCOMPARE(clock.executeCmd("sh -c \"kill -9 $$\"", 1000), QString());
    }
};

QTEST_GUILESS_MAIN(tst_Clock)
#include "tst_clock.moc"
