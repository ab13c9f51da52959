/*
 * Tests the Ethernet proxy of manager::Network over MQTT: the fixture holds the broker and the
 * proxy's client, and a simulator plays the network service at the other end. Messages delivered
 * on the state and config topics must end up in the proxy's properties with the right signals in
 * the right order, while reset() and save() must publish the right requests. Broker, client and
 * simulator are shared by all tests; most tests build a fresh proxy with makeProxy(), since what
 * an earlier test delivered would stay in the old one. Recorders and log captures are attached
 * after the preparation, so they see just the step under test.
 */
#include "Network.h"
#include "NetworkSimulator.h"
#include "ProxyFixture.h"
#include "SignalRecorder.h"

#include <QtTest>

using manager::Ethernet;
using manager::Network;
using sim::NetworkSimulator;

namespace {

// The topic prefix given to both the proxy and the simulator. They have to agree on it, or neither
// would see the other's messages.
const QString Root = QStringLiteral("orvo/network");
const QString EthRoot = Root + QStringLiteral("/ethernet");

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A complete configuration as the service sends it. The tests use it both as a message and as the
// expected result, and its addresses are all loopback ones.
QJsonObject manualConfig()
{
    return {{"interface", "eth0"},        {"method", "manual"},    {"address", "127.0.0.20"},
            {"netmask", "255.255.255.0"}, {"gateway", "127.0.0.1"}, {"dns0", "127.0.0.53"},
            {"dns1", "127.0.0.54"}};
}

} // namespace

class TestEthernet : public QObject
{
    Q_OBJECT

private:
    // fx, netSim and the client inside fx live for the whole run, while network is replaced by
    // many tests. eth belongs to the current network, so it must be fetched again each time
    // network is rebuilt.
    ProxyFixture *fx = nullptr;
    NetworkSimulator *netSim = nullptr;
    Network *network = nullptr;
    Ethernet *eth = nullptr;

    // Flattens the proxy and its ipv4 object into one map, so that a single comparison covers ten
    // properties and a failure shows them together. The keys must stay the same as those of
    // stateOf().
    QVariantMap stateSnapshot()
    {
        return {{"interface", eth->interface()}, {"type", eth->type()},      {"state", eth->state()},
                {"reason", eth->reason()},       {"mac", eth->mac()},        {"address", eth->ipv4()->address()},
                {"netmask", eth->ipv4()->mask()}, {"gateway", eth->ipv4()->gateway()},
                {"dns0", eth->ipv4()->dns0()},   {"dns1", eth->ipv4()->dns1()}};
    }

    // The counterpart for the editable configuration, with the keys of configOf(). It reads
    // eth->config(), which is a separate object from the eth->ipv4() of the state.
    QVariantMap configSnapshot()
    {
        return {{"method", eth->method()},           {"address", eth->config()->address()},
                {"netmask", eth->config()->mask()},  {"gateway", eth->config()->gateway()},
                {"dns0", eth->config()->dns0()},     {"dns1", eth->config()->dns1()}};
    }

    // Turns a state message into the snapshot expected from it. The texts come from "typeStr",
    // "stateStr" and "reasonStr". A missing key gives an empty string, so stateOf({}) describes a
    // proxy that has received nothing.
    static QVariantMap stateOf(const QJsonObject &state)
    {
        const QJsonObject ipv4 = state.value("ipv4").toObject();
        return {{"interface", state.value("interface").toString()},
                {"type", state.value("typeStr").toString()},
                {"state", state.value("stateStr").toString()},
                {"reason", state.value("reasonStr").toString()},
                {"mac", state.value("mac").toString()},
                {"address", ipv4.value("address").toString()},
                {"netmask", ipv4.value("netmask").toString()},
                {"gateway", ipv4.value("gateway").toString()},
                {"dns0", ipv4.value("dns0").toString()},
                {"dns1", ipv4.value("dns1").toString()}};
    }

    // Missing keys become empty strings here too. "interface" is left out because the
    // configuration snapshot has no such entry.
    static QVariantMap configOf(const QJsonObject &config)
    {
        QVariantMap map;
        for (const char *key : {"method", "address", "netmask", "gateway", "dns0", "dns1"})
            map.insert(key, config.value(key).toString());
        return map;
    }

    // A fresh proxy on the connected client; the simulator does not answer
    // unless told to, so the proxy starts empty.
    void makeProxy()
    {
        QVERIFY(fx->settleNewProbe()); // what the simulator sent before has arrived
        // The old proxy goes first, so that two never listen on the same client. On the first call
        // network is null, which delete accepts.
        delete network;
        network = new Network(fx->client, Root);
        eth = network->ethernet();
        // Waits until the new proxy's subscriptions are in effect; a message delivered earlier
        // could pass it by. A QVERIFY that fails in this helper returns from the helper alone, and
        // the calling test goes on.
        QVERIFY(fx->settleNewProbe());
    }

    // Waits until exactly count configuration requests have reached the simulator. The result goes
    // through a pointer because the QTRY macros return without a value on failure, which needs a
    // void function.
    void publishedSets(QList<sim::MqttMessage> *out, int count)
    {
        QTRY_COMPARE_WITH_TIMEOUT(netSim->requests("/ethernet/config/set").size(), count, ProxyFixture::Timeout);
        *out = netSim->requests("/ethernet/config/set");
    }

private slots:
    void initTestCase()
    {
        fx = new ProxyFixture;
        netSim = new NetworkSimulator(Root);
        QVERIFY(fx->start(*netSim));
        // Makes the client receive topics outside the proxy's root. Without this the "foreign
        // topic" row would pass simply because the message never came.
        fx->client.subscribe("other/#", 0);
    }

    void cleanupTestCase()
    {
        // The proxy works on the client inside fx, so it has to go before the fixture does.
        delete network;
        delete fx;
        delete netSim;
    }

    // Runs before each test and each data row. The simulator is silenced and set back to its
    // defaults, and earlier requests are dropped, because the tests count requests from zero.
    void init()
    {
        netSim->setAnswering(false);
        netSim->setEthernetState(NetworkSimulator::defaultEthernetState());
        netSim->setEthernetConfig(NetworkSimulator::defaultEthernetConfig());
        netSim->clearRequests();
    }

    // On every connection the proxy asks for state, then configuration, and
    // takes what the service answers.
    void requestsOnConnection()
    {
        netSim->setAnswering(true);
        // The new proxy is built before connectClient(), so that it is there when the connection
        // comes up and sends its requests.
        delete network;
        network = new Network(fx->client, Root);
        eth = network->ethernet();
        QVERIFY(fx->connectClient());

        // Exactly two requests, and their order matters: state first, then configuration.
        QTRY_COMPARE_WITH_TIMEOUT(netSim->requests().size(), 2, ProxyFixture::Timeout);
        const QList<sim::MqttMessage> requests = netSim->requests();
        QCOMPARE(requests.at(0).topic, EthRoot + "/state/get");
        QCOMPARE(requests.at(1).topic, EthRoot + "/config/get");
        for (const sim::MqttMessage &m : requests) {
            QCOMPARE(m.payload, QByteArray("{}"));
            QCOMPARE(m.qos, 0);
            QCOMPARE(m.retain, false);
        }
        // The answers to the requests made on connection may come before the
        // subscriptions are renewed: ask again once they are.
        QVERIFY(fx->settleNewProbe());
        // reset() sends the same two requests again, this time with the subscriptions in place, so
        // the answers are sure to be seen.
        eth->reset();
        QTRY_COMPARE_WITH_TIMEOUT(stateSnapshot(), stateOf(NetworkSimulator::defaultEthernetState()),
                                  ProxyFixture::Timeout);
        QTRY_COMPARE_WITH_TIMEOUT(eth->method(), QString("auto"), ProxyFixture::Timeout);
        // From here on just the requests count; answers arriving later would disturb the next
        // test.
        netSim->setAnswering(false);

        // Again after the broker comes back.
        netSim->clearRequests();
        // The spy is set up before the restart, because the client may reconnect while the
        // simulator is still being started.
        QSignalSpy connected(&fx->client, &manager::MqttClient::connected);
        QVERIFY(fx->broker.restart());
        // The simulator lost its connection with the old broker. It must be subscribed again
        // before the proxy asks, since a request with QoS 0 and no retain flag is not kept for a
        // late subscriber.
        QVERIFY(netSim->start(fx->broker.host(), fx->broker.port()));
        QVERIFY(connected.wait(ProxyFixture::Timeout));
        QTRY_COMPARE_WITH_TIMEOUT(netSim->requests("/ethernet/state/get").size(), 1, ProxyFixture::Timeout);
        QTRY_COMPARE_WITH_TIMEOUT(netSim->requests("/ethernet/config/get").size(), 1, ProxyFixture::Timeout);
        QVERIFY(fx->settleNewProbe());
    }

    void stateMessages_data()
    {
        // The documents in "before" are delivered first and not recorded. The signal lists hold
        // what the tested message alone must cause, in the order of emission.
        QTest::addColumn<QByteArrayList>("before");
        QTest::addColumn<QString>("topic");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QVariantMap>("expected");
        QTest::addColumn<QByteArrayList>("ethSignals");
        QTest::addColumn<QByteArrayList>("ipv4Signals");

        const QJsonObject fullState = NetworkSimulator::defaultEthernetState();
        const QByteArray full = compact(fullState);
        const QVariantMap empty = stateOf({});
        // The order is part of the test: recorded names are compared as a list, with ipv4Changed
        // after the plain properties.
        const QByteArrayList allEth{"interfaceChanged", "typeChanged", "stateChanged", "reasonChanged",
                                    "macChanged", "ipv4Changed"};
        const QByteArrayList allIpv4{"addressChanged", "maskChanged", "gatewayChanged", "dns0Changed", "dns1Changed"};
        const QByteArrayList none;
        const QString state = EthRoot + "/state";

        QTest::newRow("full state") << none << state << full << stateOf(fullState) << allEth << allIpv4;
        QTest::newRow("identical state") << QByteArrayList{full} << state << full << stateOf(fullState) << none
                                         << none;

        // Messages for usb0 are ignored as a whole. The next row holds eth0 with another state
        // text and must keep it, and the row after that must leave a fresh proxy empty.
        QJsonObject usb = fullState;
        usb["interface"] = "usb0";
        usb["stateStr"] = "Disconnected";
        QTest::newRow("usb0 while holding eth0")
            << QByteArrayList{full} << state << compact(usb) << stateOf(fullState) << none << none;
        QTest::newRow("usb0 on a fresh proxy") << none << state << compact(usb) << empty << none << none;

        // Only usb0 is special: wlan0 takes the place of eth0. State, reason and the other
        // addresses are equal in both messages, so their signals stay out; of the five address
        // fields just "address" differs.
        QJsonObject wlan = fullState;
        wlan["interface"] = "wlan0";
        wlan["typeStr"] = "Wifi";
        wlan["mac"] = "02:00:00:00:00:02";
        QJsonObject wlanIp = wlan["ipv4"].toObject();
        wlanIp["address"] = "127.0.0.30";
        wlan["ipv4"] = wlanIp;
        QTest::newRow("another interface replaces")
            << QByteArrayList{full} << state << compact(wlan) << stateOf(wlan)
            << QByteArrayList{"interfaceChanged", "typeChanged", "macChanged", "ipv4Changed"}
            << QByteArrayList{"addressChanged"};

        // A state without "ipv4" does not keep the old addresses: the five fields are emptied and
        // each signals its change.
        QJsonObject noIp = fullState;
        noIp.remove("ipv4");
        QTest::newRow("state without ipv4") << QByteArrayList{full} << state << compact(noIp) << stateOf(noIp)
                                            << QByteArrayList{"ipv4Changed"} << allIpv4;

        // An empty dns1 makes the repeated message count as different, so ipv4Changed is emitted
        // although no address field changes. With all fields filled the repeat above is silent.
        QJsonObject emptyDns1 = fullState;
        QJsonObject ip = emptyDns1["ipv4"].toObject();
        ip["dns1"] = "";
        emptyDns1["ipv4"] = ip;
        QTest::newRow("identical state, empty dns1")
            << QByteArrayList{compact(emptyDns1)} << state << compact(emptyDns1) << stateOf(emptyDns1)
            << QByteArrayList{"ipv4Changed"} << none;

        // An empty payload is a valid message, not a parse error: it resets the proxy to its
        // initial values. The malformed row below must instead keep what was there and log an
        // error.
        QTest::newRow("empty payload clears") << QByteArrayList{full} << state << QByteArray() << empty << allEth
                                              << allIpv4;
        QTest::newRow("malformed") << QByteArrayList{full} << state << QByteArray("{\"interface\"")
                                   << stateOf(fullState) << none << none;
        QTest::newRow("state on the network status")
            << none << Root + "/status" << full << empty << none << none;
        QTest::newRow("foreign topic") << none << "other/ethernet/state" << full << empty << none << none;
    }

    void stateMessages()
    {
        QFETCH(QByteArrayList, before);
        QFETCH(QString, topic);
        QFETCH(QByteArray, payload);
        QFETCH(QVariantMap, expected);
        QFETCH(QByteArrayList, ethSignals);
        QFETCH(QByteArrayList, ipv4Signals);

        // A new proxy for each row, otherwise the state of the previous row would decide which
        // signals appear.
        makeProxy();
        for (const QByteArray &doc : before)
            QVERIFY(fx->deliver(EthRoot + "/state", doc));

        // Capture and recorders start after the "before" documents, so their signals and log lines
        // are not counted.
        LogCapture log;
        SignalRecorder ethRec(eth);
        SignalRecorder ipRec(eth->ipv4());
        QVERIFY(fx->deliver(topic, payload));

        QCOMPARE(stateSnapshot(), expected);
        QCOMPARE(ethRec.names(), ethSignals);
        QCOMPARE(ipRec.names(), ipv4Signals);
        // currentDataTag() returns a plain char pointer; wrapping the name in QLatin1String
        // compares the text and not two addresses.
        QCOMPARE(logCount(log, "critical: [Network][Ethernet] Failed to parse JSON message: "),
                 QTest::currentDataTag() == QLatin1String("malformed") ? 1 : 0);
        // Left out are the malformed row, which logs its error as well, and the rows on other
        // topics, which the state handler must not touch. The full list is compared, so an
        // additional line fails the test.
        if (topic == EthRoot + "/state" && QTest::currentDataTag() != QLatin1String("malformed")) {
            // usb0 messages too get their debug line, and nothing else.
            QCOMPARE(logMatching(log, "[Network][Ethernet]"),
                     QStringList{"debug: [Network][Ethernet] Processing state topic " + topic});
        }
    }

    void configMessages_data()
    {
        QTest::addColumn<QByteArrayList>("before");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QVariantMap>("expected");
        QTest::addColumn<QByteArrayList>("ethSignals");
        QTest::addColumn<QByteArrayList>("configSignals");

        const QByteArray manual = compact(manualConfig());
        const QByteArrayList allConfig{"addressChanged", "maskChanged", "gatewayChanged", "dns0Changed",
                                       "dns1Changed"};
        const QByteArrayList none;

        // On a fresh proxy the method goes from empty to "manual" and the five fields are filled,
        // with methodChanged ahead of configChanged.
        QTest::newRow("manual config") << none << manual << configOf(manualConfig())
                                       << QByteArrayList{"methodChanged", "configChanged"} << allConfig;
        // Unlike a repeated state, a repeated configuration still emits configChanged, while the
        // method and the address fields stay quiet.
        QTest::newRow("identical config") << QByteArrayList{manual} << manual << configOf(manualConfig())
                                          << QByteArrayList{"configChanged"} << none;

        // Method and address differ from the configuration held, so a usb0 message that slipped
        // through would show up in both the snapshot and the signals.
        QJsonObject usb = manualConfig();
        usb["interface"] = "usb0";
        usb["method"] = "auto";
        usb["address"] = "127.0.0.99";
        QTest::newRow("usb0 config") << QByteArrayList{manual} << compact(usb) << configOf(manualConfig()) << none
                                     << none;

        // Going from manual to automatic must not leave old addresses behind: the five fields
        // change to those of the automatic configuration.
        const QJsonObject autoConfig = NetworkSimulator::defaultEthernetConfig();
        QTest::newRow("auto config clears fields")
            << QByteArrayList{manual} << compact(autoConfig) << configOf(autoConfig)
            << QByteArrayList{"methodChanged", "configChanged"} << allConfig;

        // Only the five address keys at the top level: nothing else to compare.
        const QJsonObject bare{{"address", "127.0.0.40"}, {"netmask", "255.0.0.0"}, {"gateway", "127.0.0.1"},
                               {"dns0", "127.0.0.53"},    {"dns1", "127.0.0.54"}};
        // Without "interface" and "method" the repeat does not even give configChanged, in
        // contrast to the identical configuration above.
        QTest::newRow("address keys only, twice")
            << QByteArrayList{compact(bare)} << compact(bare) << configOf(bare) << none << none;

        // The proxy is empty already, so clearing it changes nothing and emits nothing.
        QTest::newRow("empty payload on a fresh proxy") << none << QByteArray() << configOf({}) << none << none;
        QTest::newRow("malformed") << QByteArrayList{manual} << QByteArray("{]") << configOf(manualConfig())
                                   << none << none;
    }

    void configMessages()
    {
        QFETCH(QByteArrayList, before);
        QFETCH(QByteArray, payload);
        QFETCH(QVariantMap, expected);
        QFETCH(QByteArrayList, ethSignals);
        QFETCH(QByteArrayList, configSignals);

        makeProxy();
        for (const QByteArray &doc : before)
            QVERIFY(fx->deliver(EthRoot + "/config", doc));

        LogCapture log;
        SignalRecorder ethRec(eth);
        SignalRecorder cfgRec(eth->config());
        QVERIFY(fx->deliver(EthRoot + "/config", payload));

        QCOMPARE(configSnapshot(), expected);
        QCOMPARE(ethRec.names(), ethSignals);
        QCOMPARE(cfgRec.names(), configSignals);
        // The "Method changed" line belongs to setMethod(). A method that arrives in a message
        // changes the property without it, also in the rows that expect methodChanged.
        QCOMPARE(logCount(log, "[Network][Ethernet] Method changed"), 0);
    }

    void setMethod()
    {
        makeProxy();
        LogCapture log;
        SignalRecorder rec(eth);
        // Three writes give two signals: the first goes from empty to "manual", the repeat is
        // ignored, and the write through the property system goes to "auto". setProperty() returns
        // true only if the property is declared and takes the value.
        eth->setMethod("manual");
        eth->setMethod("manual");
        QVERIFY(eth->setProperty("method", "auto"));
        QCOMPARE(rec.names(), (QByteArrayList{"methodChanged", "methodChanged"}));
        QCOMPARE(logMatching(log, "[Network][Ethernet] Method"),
                 (QStringList{"info: [Network][Ethernet] Method changed : manual",
                              "info: [Network][Ethernet] Method changed : auto"}));
    }

    void save_data()
    {
        QTest::addColumn<QString>("configMethod"); // method of the configuration message
        QTest::addColumn<QString>("screenMethod"); // then set through setMethod, when not empty
        QTest::addColumn<QJsonObject>("sent");

        // The addresses are the ones save() writes into the fields below and differ from
        // manualConfig(), so sending the service's values instead of the edited ones would be
        // noticed.
        const QJsonObject edited{{"interface", "eth0"},        {"method", "manual"},    {"address", "127.0.0.77"},
                                 {"netmask", "255.255.0.0"},   {"gateway", "127.0.0.2"}, {"dns0", "127.0.0.3"},
                                 {"dns1", "127.0.0.4"}};
        // For other methods the address keys are still sent, but with empty strings; a document
        // without them would not compare equal.
        auto blank = [](const QString &method) {
            return QJsonObject{{"interface", "eth0"}, {"method", method}, {"address", ""}, {"netmask", ""},
                               {"gateway", ""},       {"dns0", ""},       {"dns1", ""}};
        };
        QTest::newRow("manual sends the fields") << "manual" << "" << edited;
        QTest::newRow("auto sends empty fields") << "manual" << "auto" << blank("auto");
        // The comparison with "manual" is case-sensitive: "Manual" is sent as it stands, and the
        // fields go out empty.
        QTest::newRow("Manual is not manual") << "manual" << "Manual" << blank("Manual");
        QTest::newRow("screen picks manual") << "auto" << "manual" << edited;
    }

    void save()
    {
        QFETCH(QString, configMethod);
        QFETCH(QString, screenMethod);
        QFETCH(QJsonObject, sent);

        makeProxy();
        // The state comes first because it supplies the interface name, without which save()
        // refuses to send.
        QVERIFY(fx->deliver(EthRoot + "/state", compact(NetworkSimulator::defaultEthernetState())));
        QJsonObject config = manualConfig();
        config["method"] = configMethod;
        QVERIFY(fx->deliver(EthRoot + "/config", compact(config)));
        // An empty screenMethod leaves the method from the message in place. Otherwise this is the
        // user's choice made after the configuration came.
        if (!screenMethod.isEmpty())
            eth->setMethod(screenMethod);
        // The screen writes the edited fields, then saves.
        IPv4 *cfg = eth->config();
        cfg->setAddress("127.0.0.77");
        cfg->setMask("255.255.0.0");
        cfg->setGateway("127.0.0.2");
        cfg->setDns0("127.0.0.3");
        cfg->setDns1("127.0.0.4");

        LogCapture log;
        SignalRecorder rec(eth);
        eth->save();

        QList<sim::MqttMessage> sets;
        // The request travels through the broker, so it has to be waited for; a count other than
        // one fails here.
        publishedSets(&sets, 1);
        const sim::MqttMessage &m = sets.first();
        QCOMPARE(m.qos, 0);
        QCOMPARE(m.retain, false);
        QVERIFY2(m.payload.contains('\n'), "an indented document");
        QCOMPARE(jsonObject(m.payload), sent);
        QVERIFY(rec.names().isEmpty()); // save changes nothing of its own
        QCOMPARE(eth->method(), sent.value("method").toString());

        // The log shows the fields as edited, whatever is sent. In the "auto" row the payload has
        // an empty address while the log line still reads 127.0.0.77.
        const QString rule = "info: [Network][Ethernet] -------------------------";
        QCOMPARE(logMatching(log, "[Network][Ethernet]"),
                 (QStringList{"info: [Network][Ethernet] Saving configuration", rule,
                              "info: [Network][Ethernet] Method  : " + sent.value("method").toString(),
                              "info: [Network][Ethernet] Address : 127.0.0.77",
                              "info: [Network][Ethernet] Netmask : 255.255.0.0",
                              "info: [Network][Ethernet] Gateway : 127.0.0.2",
                              "info: [Network][Ethernet] DNS     : 127.0.0.3, 127.0.0.4", rule}));
    }

    // Before the service told the interface and a method is known, a save
    // would configure no interface: it is refused and nothing is sent.
    void saveRefusedUntilInterfaceAndMethodKnown_data()
    {
        QTest::addColumn<bool>("stateKnown");
        QTest::addColumn<QString>("method");
        QTest::addColumn<bool>("sent");
        // The four combinations of state and method: just the one with both known may send.
        QTest::newRow("nothing known") << false << "" << false;
        QTest::newRow("state only") << true << "" << false;
        QTest::newRow("method only") << false << "manual" << false;
        QTest::newRow("both") << true << "manual" << true;
    }

    void saveRefusedUntilInterfaceAndMethodKnown()
    {
        QFETCH(bool, stateKnown);
        QFETCH(QString, method);
        QFETCH(bool, sent);

        makeProxy();
        if (stateKnown)
            QVERIFY(fx->deliver(EthRoot + "/state", compact(NetworkSimulator::defaultEthernetState())));
        // usb0 messages do not make anything known.
        QJsonObject usb = NetworkSimulator::defaultEthernetState();
        // Delivered in each row, also after a valid eth0 state. In "method only" it must not
        // supply an interface, and in "both" it must not disturb the one already known.
        usb["interface"] = "usb0";
        QVERIFY(fx->deliver(EthRoot + "/state", compact(usb)));
        if (!method.isEmpty())
            eth->setMethod(method);
        // An edited address alone is no reason to send: the refusal depends on interface and
        // method.
        eth->config()->setAddress("127.0.0.77");

        LogCapture log;
        eth->save();
        // A marker request after the save: once it arrived, so would the save have.
        netSim->publishTopic("other/marker", "x");
        eth->reset();
        // That nothing was sent cannot be waited for directly. reset() publishes after save() on
        // the same client, so once its config/get is here, a configuration sent before it would
        // have been counted too.
        QTRY_COMPARE_WITH_TIMEOUT(netSim->requests("/ethernet/config/get").size(), 1, ProxyFixture::Timeout);
        QCOMPARE(netSim->requests("/ethernet/config/set").size(), sent ? 1 : 0);
        QCOMPARE(logCount(log, "warning: [Network][Ethernet] WARN: Cannot save configuration"), sent ? 0 : 1);
        QCOMPARE(logCount(log, "[Network][Ethernet] Saving configuration"), sent ? 1 : 0);
    }

    // The simulated service applies a set and sends the configuration back.
    void savedConfigurationComesBack()
    {
        makeProxy();
        // Switched on after makeProxy(), so the proxy starts empty and reset() is what fetches the
        // values waited for below.
        netSim->setAnswering(true);
        netSim->setEthernetConfig(NetworkSimulator::defaultEthernetConfig());
        eth->reset();
        QTRY_COMPARE_WITH_TIMEOUT(eth->interface(), QString("eth0"), ProxyFixture::Timeout);
        QTRY_COMPARE_WITH_TIMEOUT(eth->method(), QString("auto"), ProxyFixture::Timeout);

        QSignalSpy addressChanged(eth->ipv4(), &IPv4::addressChanged);
        eth->setMethod("manual");
        eth->config()->fromMap(manualConfig().toVariantMap());
        eth->save();
        QVERIFY(addressChanged.wait(ProxyFixture::Timeout));
        QCOMPARE(eth->ipv4()->address(), QString("127.0.0.20"));
        QCOMPARE(eth->config()->address(), QString("127.0.0.20"));
        // The document the simulator received must equal the original in all seven keys, with the
        // interface taken from the state and the method from setMethod().
        QCOMPARE(netSim->configSets().last(), manualConfig());
    }

    void resetRequests()
    {
        makeProxy();
        LogCapture log;
        eth->reset();
        // The simulator does not answer here, so the two requests are due to reset() alone. They
        // follow the order used on connection, and one log line covers both.
        QTRY_COMPARE_WITH_TIMEOUT(netSim->requests().size(), 2, ProxyFixture::Timeout);
        QCOMPARE(netSim->requests().at(0).topic, EthRoot + "/state/get");
        QCOMPARE(netSim->requests().at(1).topic, EthRoot + "/config/get");
        QCOMPARE(logCount(log, "info: [Network][Ethernet] Refreshing data"), 1);
    }
};

QTEST_GUILESS_MAIN(TestEthernet)
#include "tst_ethernet.moc"
