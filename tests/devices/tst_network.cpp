/*
 * Runs a Network proxy against a real broker and a simulated service and checks what each MQTT
 * message does to its properties, signals and log lines. The broker, client and simulator are
 * started once and shared; init() then builds a new proxy on the connected client before every
 * test function and data row, and cleanup() removes it. The table-driven test delivers optional
 * earlier documents, attaches its recorders, delivers one payload and compares a flat snapshot of
 * the proxy with the expected one. The remaining tests cover construction, polling, status logging
 * and the return of subscriptions after a broker restart.
 */
#include "Network.h"
#include "NetworkSimulator.h"
#include "ProxyFixture.h"
#include "SignalRecorder.h"

#include <QtTest>

using manager::Network;
using sim::NetworkSimulator;

namespace {

// Given to both the simulator and the proxy, so the two agree on topics such as
// "orvo/network/status".
const QString Root = QStringLiteral("orvo/network");

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// QJsonObject::value() returns copies, so the changed ipv4 has to be written back into primary and
// primary into status; without both steps the new dns1 would be lost. The status parameter is
// itself a copy, so the caller's document stays as it was.
QJsonObject withDns1(QJsonObject status, const QString &dns1)
{
    QJsonObject primary = status.value("primaryConnection").toObject();
    QJsonObject ipv4 = primary.value("ipv4").toObject();
    ipv4["dns1"] = dns1;
    primary["ipv4"] = ipv4;
    status["primaryConnection"] = primary;
    return status;
}

} // namespace

// Qt Test runs the private slots in declaration order, and a slot named with the suffix _data
// fills the table for the slot it is named after.
class TestNetwork : public QObject
{
    Q_OBJECT

private:
    // One broker, client and simulator for the whole test case; each test
    // function gets a proxy of its own.
    ProxyFixture *fx = nullptr;
    NetworkSimulator *netSim = nullptr;
    // Points to a proxy only between init() and cleanup().
    Network *network = nullptr;

    // Flattens the proxy and its nested objects into one map, so a single QCOMPARE covers all
    // values. The nested pointers are used unchecked: primaryConnection() and its ipv4() must
    // exist even before the first status message. The keys must match those in emptySnapshot() and
    // fullSnapshot(), as map equality compares keys too.
    QVariantMap snapshot()
    {
        manager::Connection *primary = network->primaryConnection();
        return {{"connectionState", network->connectionState()},
                {"connectivity", network->connectivity()},
                {"hostname", network->hostname()},
                {"interface", primary->interface()},
                {"state", primary->state()},
                {"type", primary->type()},
                {"address", primary->ipv4()->address()},
                {"netmask", primary->ipv4()->mask()},
                {"gateway", primary->ipv4()->gateway()},
                {"dns0", primary->ipv4()->dns0()},
                {"dns1", primary->ipv4()->dns1()}};
    }

    // State of a proxy without data. Qt treats a null and an empty QString as equal, so a getter
    // may return either one and still match.
    static QVariantMap emptySnapshot()
    {
        QVariantMap map;
        for (const char *key : {"connectionState", "connectivity", "hostname", "interface", "state", "type",
                                "address", "netmask", "gateway", "dns0", "dns1"})
            map.insert(key, QString());
        return map;
    }

    // The values NetworkSimulator::defaultStatus() must produce once the proxy has read it; a
    // change to that document has to be repeated here.
    static QVariantMap fullSnapshot()
    {
        return {{"connectionState", "Connected"}, {"connectivity", "Full"}, {"hostname", "vexa-lane"},
                {"interface", "eth0"},           {"state", "Activated"},  {"type", "Ethernet"},
                {"address", "127.0.0.10"},       {"netmask", "255.0.0.0"}, {"gateway", "127.0.0.1"},
                {"dns0", "127.0.0.53"},          {"dns1", "127.0.0.54"}};
    }

private slots:
    void initTestCase()
    {
        fx = new ProxyFixture;
        netSim = new NetworkSimulator(Root);
        QVERIFY(fx->start(*netSim));
        // Other proxies share the client: their subscriptions bring foreign
        // topics and topics that merely contain the root.
        fx->client.subscribe("other/#", 0);
        // The + stands for exactly one topic level, so this brings in "orvo/network/status/extra"
        // but not "orvo/network/status". The next pattern brings in "lane/orvo/network/status" in
        // the same way.
        fx->client.subscribe(Root + "/status/+", 0);
        fx->client.subscribe("+/" + Root + "/status", 0);
        QVERIFY(fx->connectClient());
    }

    void cleanupTestCase()
    {
        // The fixture was started with a reference to the simulator, so the simulator is deleted
        // after it.
        delete fx;
        delete netSim;
    }

    void init()
    {
        network = new Network(fx->client, Root);
        QVERIFY(fx->settleNewProbe());
        // Compared after settling, so a document that reached the new proxy on its own
        // subscription would fail here rather than distort the test that follows.
        QCOMPARE(snapshot(), emptySnapshot());
    }

    // Removing the proxy before the next init() keeps a single Network alive at a time, which the
    // exact log counts below depend on.
    void cleanup()
    {
        delete network;
        network = nullptr;
    }

    void constructionSubscribesAndSendsNothing()
    {
        // The proxy only listens: apart from the Ethernet proxy's requests,
        // nothing was published under the root.
        for (const sim::MqttMessage &m : netSim->requests())
            QVERIFY2(m.topic.startsWith(Root + "/ethernet/"), qPrintable(m.topic));
        // The MQTT client is connected by now, but isConnected() must still be false as no status
        // document has been delivered.
        QVERIFY(!network->isConnected());
        QVERIFY(network->ethernet());
        // As a QObject child, the Ethernet proxy is deleted together with network.
        QCOMPARE(network->ethernet()->parent(), network);
    }

    // The three signal columns are compared as whole lists, so order and repetition count, not
    // just which signals occur.
    void statusMessages_data()
    {
        QTest::addColumn<QByteArrayList>("before"); // payloads delivered first on root + "/status"
        QTest::addColumn<QString>("topic");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QVariantMap>("expected");
        QTest::addColumn<QByteArrayList>("networkSignals");
        QTest::addColumn<QByteArrayList>("connectionSignals");
        QTest::addColumn<QByteArrayList>("ipv4Signals");

        const QByteArray full = compact(NetworkSimulator::defaultStatus());
        const QByteArrayList allNetwork{"connectionStateChanged", "connectivityChanged", "hostnameChanged",
                                        "primaryConnectionChanged"};
        const QByteArrayList allConnection{"interfaceChanged", "stateChanged", "typeChanged", "ipv4Changed"};
        const QByteArrayList allIpv4{"addressChanged", "maskChanged", "gatewayChanged", "dns0Changed", "dns1Changed"};
        const QByteArrayList none;
        const QString status = Root + "/status";

        QTest::newRow("full status") << none << status << full << fullSnapshot() << allNetwork << allConnection
                                     << allIpv4;
        // Each status document that parses announces primaryConnectionChanged, even when no value
        // differs; the other signals need a real change.
        QTest::newRow("identical status") << QByteArrayList{full} << status << full << fullSnapshot()
                                          << QByteArrayList{"primaryConnectionChanged"} << none << none;

        // An empty dns1 never held text: its invalid stored value differs from
        // the received empty text on every message.
        const QByteArray emptyDns1 = compact(withDns1(NetworkSimulator::defaultStatus(), ""));
        QVariantMap noDns1 = fullSnapshot();
        noDns1["dns1"] = "";
        // The difference shows up only in ipv4Changed; dns1Changed stays silent because the text
        // is empty before and after.
        QTest::newRow("identical status, empty dns1")
            << QByteArrayList{emptyDns1} << status << emptyDns1 << noDns1
            << QByteArrayList{"primaryConnectionChanged"} << QByteArrayList{"ipv4Changed"} << none;

        QJsonObject noHost = NetworkSimulator::defaultStatus();
        noHost.remove("hostname");
        QVariantMap noHostExpected = fullSnapshot();
        noHostExpected["hostname"] = "";
        // A missing member clears its property instead of keeping the old value: the hostname goes
        // from "vexa-lane" to empty.
        QTest::newRow("hostname missing") << QByteArrayList{full} << status << compact(noHost) << noHostExpected
                                          << QByteArrayList{"hostnameChanged", "primaryConnectionChanged"} << none
                                          << none;

        QJsonObject noPrimary = NetworkSimulator::defaultStatus();
        noPrimary.remove("primaryConnection");
        QVariantMap noPrimaryExpected = emptySnapshot();
        noPrimaryExpected["connectionState"] = "Connected";
        noPrimaryExpected["connectivity"] = "Full";
        noPrimaryExpected["hostname"] = "vexa-lane";
        // Without the nested object everything below it is cleared with its signals, while the
        // three top-level values stay and so emit nothing.
        QTest::newRow("primary connection missing")
            << QByteArrayList{full} << status << compact(noPrimary) << noPrimaryExpected
            << QByteArrayList{"primaryConnectionChanged"} << allConnection << allIpv4;

        // No payload counts as an empty document, not as a parse error: values are cleared and
        // statusMessages() expects no critical log line. The array in the next row is valid JSON
        // without being an object and has the same effect.
        QTest::newRow("empty payload clears") << QByteArrayList{full} << status << QByteArray() << emptySnapshot()
                                              << allNetwork << allConnection << allIpv4;
        QTest::newRow("array document clears") << QByteArrayList{full} << status << QByteArray("[1, 2]")
                                               << emptySnapshot() << allNetwork << allConnection << allIpv4;
        // Unparsable text leaves the earlier values in place and emits nothing; the one trace is a
        // critical log line.
        QTest::newRow("malformed") << QByteArrayList{full} << status << QByteArray("{\"stateStr\": ")
                                   << fullSnapshot() << none << none << none;
        // Values of the wrong type are read as missing, without conversion: the number 5 does not
        // become the text "5".
        QTest::newRow("mistyped fields")
            << QByteArrayList{full} << status
            << QByteArray(R"({"stateStr": 5, "connectivityStr": null, "hostname": ["h"], "primaryConnection": "eth0"})")
            << emptySnapshot() << allNetwork << allConnection << allIpv4;

        // The info topic is recognised and logged, but its "stateStr" must not reach the
        // connection state.
        QTest::newRow("info topic") << QByteArrayList{full} << Root + "/info"
                                    << QByteArray(R"({"service": {"version": "2.0"}, "stateStr": "X"})")
                                    << fullSnapshot() << none << none << none;
        // These last rows start from an empty proxy and send the full document, so any topic
        // accepted by mistake would fill the snapshot.
        QTest::newRow("foreign topic") << none << "other/status" << full << emptySnapshot() << none << none << none;
        QTest::newRow("deeper topic") << none << Root + "/status/extra" << full << emptySnapshot() << none << none
                                      << none;
        QTest::newRow("prefix before the root")
            << none << "lane/" + Root + "/status" << full << emptySnapshot() << none << none << none;
    }

    void statusMessages()
    {
        QFETCH(QByteArrayList, before);
        QFETCH(QString, topic);
        QFETCH(QByteArray, payload);
        QFETCH(QVariantMap, expected);
        QFETCH(QByteArrayList, networkSignals);
        QFETCH(QByteArrayList, connectionSignals);
        QFETCH(QByteArrayList, ipv4Signals);

        // Delivered before the log capture and recorders exist, so only the effects of the tested
        // payload are counted.
        for (const QByteArray &doc : before)
            QVERIFY(fx->deliver(Root + "/status", doc));

        LogCapture log;
        SignalRecorder netRec(network);
        // The recorders are attached to the nested objects before the message arrives, so the
        // proxy has to update those objects in place; signals from replacements would not be seen.
        SignalRecorder connRec(network->primaryConnection());
        SignalRecorder ipRec(network->primaryConnection()->ipv4());
        QVERIFY(fx->deliver(topic, payload));

        QCOMPARE(snapshot(), expected);
        QCOMPARE(netRec.names(), networkSignals);
        QCOMPARE(connRec.names(), connectionSignals);
        QCOMPARE(ipRec.names(), ipv4Signals);

        const bool malformed = QTest::currentDataTag() == QLatin1String("malformed");
        QCOMPARE(logCount(log, "critical: [Network] Failed to parse JSON message: "), malformed ? 1 : 0);
        // A topic containing the root logs one line if it is exactly the info or status topic.
        // "orvo/network/status/extra" and "lane/orvo/network/status" also contain the root but
        // give an empty line here, and then no "Processing" entry may appear at all.
        if (topic.contains(Root) && !malformed) {
            const QString line = topic == Root + "/info"     ? "debug: [Network] Processing info topic " + topic
                                 : topic == Root + "/status" ? "debug: [Network] Processing status topic " + topic
                                                             : QString();
            if (!line.isEmpty())
                QCOMPARE(logCount(log, line), 1);
            else
                QCOMPARE(logCount(log, "[Network] Processing"), 0);
        }
    }

    // A broken Ethernet message is reported by both proxies, each with its own tag.
    void malformedEthernetMessageLoggedTwice()
    {
        LogCapture log;
        QVERIFY(fx->deliver(Root + "/ethernet/state", "{oops"));
        // The text "[Network] Failed" does not occur in "[Network][Ethernet] Failed", so the two
        // counts stay separate.
        QCOMPARE(logCount(log, "critical: [Network] Failed to parse JSON message: "), 1);
        QCOMPARE(logCount(log, "critical: [Network][Ethernet] Failed to parse JSON message: "), 1);
    }

    void monitor()
    {
        LogCapture log;
        network->monitor(20);
        QCOMPARE(logCount(log, "info: [Network] Monitor started : 20 msec(s)"), 1);
        // Control has not returned to the event loop since monitor(20), so this one refresh comes
        // from the call itself. The four awaited next are that one plus at least three ticks.
        QCOMPARE(logCount(log, "info: [Network] Refreshing data"), 1); // at once
        QTRY_VERIFY_WITH_TIMEOUT(logCount(log, "info: [Network] Refreshing data") >= 4, ProxyFixture::Timeout);

        network->monitor(0);
        QCOMPARE(logCount(log, "info: [Network] Monitor stopped"), 1);
        const int ticks = logCount(log, "info: [Network] Refreshing data");
        QTest::qWait(150); // several intervals: no tick may follow
        QCOMPARE(logCount(log, "info: [Network] Refreshing data"), ticks);
    }

    void setStatusLogsOnlyChanges()
    {
        LogCapture log;
        network->setStatus("Up");
        network->setStatus("Up");
        // Of the three calls only the first and last change the value, so the repeated "Up" leaves
        // no line.
        network->setStatus("Down");
        QCOMPARE(logMatching(log, "[Network] Status changed"),
                 (QStringList{"info: [Network] Status changed : Up", "info: [Network] Status changed : Down"}));
    }

    // A reconnection refreshes (a log line only) and the subscriptions come back.
    void reconnection()
    {
        LogCapture log;
        // The spy is created before the restart so that it cannot miss the new connection.
        QSignalSpy connected(&fx->client, &manager::MqttClient::connected);
        QVERIFY(fx->broker.restart());
        QVERIFY(netSim->start(fx->broker.host(), fx->broker.port()));
        QVERIFY(connected.wait(ProxyFixture::Timeout));
        QVERIFY(logCount(log, "info: [Network] Refreshing data") >= 1);
        QVERIFY(fx->settleNewProbe());
        QVERIFY(fx->deliver(Root + "/status", compact(NetworkSimulator::defaultStatus())));
        // init() left this proxy empty, so a full snapshot can only come from a message received
        // after the reconnection.
        QCOMPARE(snapshot(), fullSnapshot());
    }
};

// Provides a QCoreApplication, whose event loop the sockets and timers need, without a GUI. The
// .moc include below is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestNetwork)
#include "tst_network.moc"
