#include "Session.h"
#include "SignalRecorder.h"

#include <QMetaProperty>
#include <QSignalSpy>
#include <QtTest>

namespace {

using ReadingPtr = QSharedPointer<ZIVReading>;

ReadingPtr reading(const QString &containerCode = QString())
{
    ReadingPtr r = ZIVReading::create(nullptr);
    r->setContainerCode(containerCode);
    return r;
}

// Readings named in a compact form: "alpr1", "ccr1=NONE" (container code), "ccr2=-" (null pointer).
Session::Readings readingsOf(const QStringList &entries)
{
    Session::Readings map;
    for (const QString &entry : entries) {
        const QString name = entry.section('=', 0, 0);
        const QString code = entry.section('=', 1);
        map.insert(name, code == "-" ? ReadingPtr() : reading(code));
    }
    return map;
}

} // namespace

Q_DECLARE_METATYPE(Session::Readings)

class TestSession : public QObject
{
    Q_OBJECT

private slots:
    void fields_data()
    {
        QTest::addColumn<QByteArray>("property");
        QTest::addColumn<QVariant>("initial");
        QTest::addColumn<QVariant>("changed");

        const QDateTime when(QDate(2026, 3, 1), QTime(8, 15));
        QTest::newRow("state") << QByteArray("state") << QVariant::fromValue(Session::Stopped)
                               << QVariant::fromValue(Session::Idle);
        QTest::newRow("result") << QByteArray("result") << QVariant(false) << QVariant(true);
        QTest::newRow("error") << QByteArray("error") << QVariant(QString()) << QVariant(QString("Card error"));
        QTest::newRow("start") << QByteArray("start") << QVariant(QDateTime()) << QVariant(when);
        QTest::newRow("end") << QByteArray("end") << QVariant(QDateTime()) << QVariant(when);
        QTest::newRow("uuid") << QByteArray("uuid") << QVariant(QString())
                              << QVariant(QString("0f8fad5b-d9cb-469f-a165-70867728950e"));
        QTest::newRow("type") << QByteArray("type") << QVariant(QString())
                              << QVariant(QString("CARD_VENDING_MACHINE"));
        QTest::newRow("deviceId") << QByteArray("deviceId") << QVariant(QString()) << QVariant(QString("SN1"));
        QTest::newRow("customsId") << QByteArray("customsId") << QVariant(QString()) << QVariant(QString("12"));
        QTest::newRow("locationId") << QByteArray("locationId") << QVariant(QString()) << QVariant(QString("4"));
        QTest::newRow("cardId") << QByteArray("cardId") << QVariant(QString()) << QVariant(QString("04A1B2"));
        QTest::newRow("cardReturned") << QByteArray("cardReturned") << QVariant(false) << QVariant(true);
        QTest::newRow("buttonPressed") << QByteArray("buttonPressed") << QVariant(false) << QVariant(true);
    }

    // Initial value; a change emits the field's signal once; the same value again emits nothing.
    void fields()
    {
        QFETCH(QByteArray, property);
        QFETCH(QVariant, initial);
        QFETCH(QVariant, changed);

        Session session;
        const QMetaProperty meta =
            session.metaObject()->property(session.metaObject()->indexOfProperty(property.constData()));
        QVERIFY(meta.isValid() && meta.isWritable() && meta.hasNotifySignal());
        QCOMPARE(meta.read(&session), initial);

        SignalRecorder recorder(&session);
        QVERIFY(meta.write(&session, changed));
        QCOMPARE(meta.read(&session), changed);
        QCOMPARE(recorder.names(), QByteArrayList{meta.notifySignal().name()});
        QVERIFY(meta.write(&session, changed));
        QCOMPARE(recorder.names().size(), 1);
        QVERIFY(meta.write(&session, initial));
        QCOMPARE(recorder.names().size(), 2);
    }

    void readingsAndCard()
    {
        Session session;
        QVERIFY(session.readings().isEmpty());
        QVERIFY(!session.card());
        SignalRecorder recorder(&session);

        const Session::Readings first = readingsOf({"alpr1", "ccr1=MSKU1234565"});
        session.setReadings(first);
        QCOMPARE(recorder.names(), QByteArrayList{"readingsChanged"});
        session.setReadings(Session::Readings(first)); // same names, same readings
        QCOMPARE(recorder.count("readingsChanged"), 1);
        Session::Readings other = first;
        other.insert("ccr1", reading("MSKU1234565")); // same name, another reading
        session.setReadings(other);
        QCOMPARE(recorder.count("readingsChanged"), 2);
        QCOMPARE(session.readings().value("ccr1"), other.value("ccr1"));

        const QSharedPointer<VEXAv1Card> card(new VEXAv1Card);
        session.setCard(card);
        QCOMPARE(session.card(), card);
        session.setCard(nullptr);
        QVERIFY(!session.card());
        QCOMPARE(recorder.names().size(), 2); // the card has no signal
    }

    void stateSignal()
    {
        Session session;
        QSignalSpy direct(&session, &Session::stateChanged);
        // Delivered across a queued connection, with both states.
        QList<QPair<Session::State, Session::State>> queued;
        connect(&session, &Session::stateChanged, this,
                [&queued](Session::State prev, Session::State curr) { queued.append({prev, curr}); },
                Qt::QueuedConnection);

        session.setState(Session::Idle);
        session.setState(Session::Idle);
        session.setState(Session::DataCollect);
        QCOMPARE(direct.count(), 2);
        QCOMPARE(direct.at(0).at(0).value<Session::State>(), Session::Stopped);
        QCOMPARE(direct.at(0).at(1).value<Session::State>(), Session::Idle);
        QTRY_COMPARE(queued.size(), 2);
        QCOMPARE(queued.at(1), qMakePair(Session::Idle, Session::DataCollect));
    }

    void states_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("inProgress");

        const QStringList keys{"Stopped",     "Idle",        "DataCollect", "WaitUser", "Permission",
                               "CardProcess", "WaitCollect", "Exit",        "PostExit", "Error"};
        for (int i = 0; i < keys.size(); ++i) {
            QTest::addRow("%d", i) << i << keys.at(i) << (i > 1);
            // The table agrees with the enumeration's own keys.
            QCOMPARE(QLatin1String(QMetaEnum::fromType<Session::State>().valueToKey(i)), keys.at(i));
        }
        QTest::newRow("10") << 10 << "Unknown" << true;
        QTest::newRow("-1") << -1 << "Unknown" << false;
    }

    void states()
    {
        QFETCH(int, state);
        QFETCH(QString, text);
        QFETCH(bool, inProgress);

        QCOMPARE(Session::stateToStr(Session::State(state)), text);
        if (state < 0 || state > 9)
            return;
        Session session;
        session.setState(Session::State(state));
        QCOMPARE(session.inProgress(), inProgress);
    }

    void readingHelpers_data()
    {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QString>("alprAny");  // which entry alprReading("") returns ("" for null)
        QTest::addColumn<QString>("ccrAny");   // which entry ccrReading("") returns
        QTest::addColumn<QStringList>("ccrs"); // ccrReadings() in order ("-" for a null pointer)

        QTest::newRow("empty") << QStringList() << "" << "" << QStringList();
        QTest::newRow("alpr1 first") << QStringList{"alpr1", "alpr2"} << "alpr1" << "" << QStringList();
        QTest::newRow("alpr1 null") << QStringList{"alpr1=-", "alpr2"} << "alpr2" << "" << QStringList();
        QTest::newRow("alpr2 only") << QStringList{"alpr2"} << "alpr2" << "" << QStringList();
        QTest::newRow("alpr1 null, no alpr2") << QStringList{"alpr1=-"} << "" << "" << QStringList();
        QTest::newRow("ccr1 with code") << QStringList{"ccr1=MSKU1234565", "ccr2=TGHU7654321"} << ""
                                        << "ccr1" << QStringList{"ccr1", "ccr2"};
        QTest::newRow("ccr1 NONE") << QStringList{"ccr1=NONE", "ccr2=TGHU7654321"} << "" << "ccr2"
                                   << QStringList{"ccr1", "ccr2"};
        QTest::newRow("ccr1 none in lower case") << QStringList{"ccr1=none", "ccr2"} << "" << "ccr1"
                                                 << QStringList{"ccr1", "ccr2"};
        QTest::newRow("ccr1 empty code") << QStringList{"ccr1=", "ccr2"} << "" << "ccr2"
                                         << QStringList{"ccr1", "ccr2"};
        QTest::newRow("ccr1 absent") << QStringList{"ccr2=X"} << "" << "ccr2" << QStringList{"ccr2"};
        QTest::newRow("ccr1 NONE, ccr2 absent") << QStringList{"ccr1=NONE"} << "" << "" << QStringList{"ccr1"};
        QTest::newRow("mixed, null ccr kept") << QStringList{"alpr1", "ccr2=-", "ccr1=A"} << "alpr1" << "ccr1"
                                              << QStringList{"ccr1", "-"};
    }

    void readingHelpers()
    {
        QFETCH(QStringList, entries);
        QFETCH(QString, alprAny);
        QFETCH(QString, ccrAny);
        QFETCH(QStringList, ccrs);

        Session session;
        session.setReadings(readingsOf(entries));
        const Session::Readings map = session.readings();
        QCOMPARE(session.alprReading(), alprAny.isEmpty() ? ReadingPtr() : map.value(alprAny));
        QCOMPARE(session.ccrReading(), ccrAny.isEmpty() ? ReadingPtr() : map.value(ccrAny));
        QList<ReadingPtr> expected;
        for (const QString &name : ccrs)
            expected << (name == "-" ? ReadingPtr() : map.value(name));
        QCOMPARE(session.ccrReadings(), expected);
        // By name: exactly that entry, whatever it holds.
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            QCOMPARE(session.alprReading(it.key()), it.value());
            QCOMPARE(session.ccrReading(it.key()), it.value());
        }
        QVERIFY(!session.alprReading("alpr9"));
        QVERIFY(!session.ccrReading("ccr9"));
    }
};

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
