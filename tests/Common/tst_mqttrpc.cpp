#include "MqttClient.h"

#include "BrokerFixture.h"
#include "LogCapture.h"
#include "MqttPeer.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using manager::MqttClient;

namespace {

const int kWait = 10000;

// What became of one deferred result.
struct Outcome
{
    int done = 0;
    int failed = 0;
    QJsonValue value;

    bool settled() const { return done + failed > 0; }
};

std::shared_ptr<Outcome> follow(const Deferred<QJsonValue> &deferred)
{
    auto outcome = std::make_shared<Outcome>();
    deferred
        .done([outcome](QJsonValue value) {
            ++outcome->done;
            outcome->value = value;
        })
        .fail([outcome](QJsonValue value) {
            ++outcome->failed;
            outcome->value = value;
        });
    return outcome;
}

} // namespace

class TestMqttRpc : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void executeRpc_data();
    void executeRpc();
    void callsFailingAtTheStartPublishNothing();
    void waitTopicWithAndWithoutTimeLimit();
    void endOfWaitKeepsTopicsOthersHold_data();
    void endOfWaitKeepsTopicsOthersHold();
    void secretsStayOutOfTheLog();

private:
    // Returns once the broker has handled everything the client sent before:
    // the client's own message comes back to it through the broker.
    bool sync();

    BrokerFixture m_broker;
    std::unique_ptr<MqttClient> m_client;
    std::unique_ptr<MqttPeer> m_peer;
    int m_syncs = 0;
};

void TestMqttRpc::initTestCase()
{
    QVERIFY2(m_broker.start(), qPrintable(m_broker.lastError()));
}

void TestMqttRpc::init()
{
    m_client = std::make_unique<MqttClient>();
    m_client->setClientId("rpc");
    m_client->setPort(m_broker.port());
    m_client->setRetryMillis(200);
    m_client->subscribe("sync/rpc");
    QSignalSpy connected(m_client.get(), &MqttClient::connected);
    m_client->connect();
    QVERIFY(connected.wait(kWait));

    m_peer = std::make_unique<MqttPeer>();
    QVERIFY(m_peer->connect(m_broker.host(), m_broker.port()));
    QVERIFY(m_peer->subscribe("svc/+/request/+"));
}

void TestMqttRpc::cleanup()
{
    m_peer.reset();
    m_client.reset();
}

bool TestMqttRpc::sync()
{
    QSignalSpy received(m_client.get(), &MqttClient::received);
    const QByteArray marker = QByteArray::number(++m_syncs);
    if (!m_client->publish(marker, "sync/rpc", 1))
        return false;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kWait) {
        for (const auto &args : received) {
            if (args.at(1).toByteArray() == "sync/rpc" && args.at(0).toByteArray() == marker)
                return true;
        }
        received.wait(100);
    }
    return false;
}

void TestMqttRpc::executeRpc_data()
{
    QTest::addColumn<QByteArrayList>("replies"); // published on the response topic, in order
    QTest::addColumn<QString>("replyId");
    QTest::addColumn<int>("msec");
    QTest::addColumn<bool>("resolves");
    QTest::addColumn<QJsonValue>("value");

    const QJsonValue timeout("Timeout");
    const QJsonValue invalid("Invalid response");
    QTest::newRow("object") << QByteArrayList{R"({"code":0,"text":"ok"})"} << "7" << 3000 << true
                            << QJsonValue(QJsonObject{{"code", 0}, {"text", "ok"}});
    QTest::newRow("empty payload") << QByteArrayList{""} << "7" << 3000 << true << QJsonValue(QJsonObject());
    QTest::newRow("bytes after a zero byte are ignored")
        << QByteArrayList{QByteArray(R"({"a":1})") + '\0' + "junk"} << "7" << 3000 << true
        << QJsonValue(QJsonObject{{"a", 1}});
    QTest::newRow("array") << QByteArrayList{"[1,2]"} << "7" << 3000 << false << invalid;
    QTest::newRow("not json") << QByteArrayList{"ready"} << "7" << 3000 << false << invalid;
    QTest::newRow("no reply") << QByteArrayList{} << "7" << 300 << false << timeout;
    QTest::newRow("reply to another call") << QByteArrayList{R"({"a":1})"} << "8" << 300 << false << timeout;
    QTest::newRow("two replies") << QByteArrayList{R"({"n":1})", R"({"n":2})"} << "7" << 3000 << true
                                 << QJsonValue(QJsonObject{{"n", 1}});
}

void TestMqttRpc::executeRpc()
{
    QFETCH(QByteArrayList, replies);
    QFETCH(QString, replyId);
    QFETCH(int, msec);
    QFETCH(bool, resolves);
    QFETCH(QJsonValue, value);

    LogCapture log;
    QSignalSpy received(m_client.get(), &MqttClient::received);
    const QJsonObject request{{"slot", 2}, {"text", "a b"}};
    const auto outcome = follow(m_client->executeRpc("svc/card", "7", request, msec));
    QVERIFY(!outcome->settled());

    // The request: compact JSON, QoS 1, not retained, on the call's own topic.
    QTRY_COMPARE_WITH_TIMEOUT(m_peer->count(), 1, kWait);
    const MqttPeer::Message sent = m_peer->messages().first();
    QCOMPARE(sent.topic, QString("svc/card/request/7"));
    QCOMPARE(sent.payload, QByteArray(R"({"slot":2,"text":"a b"})"));
    QCOMPARE(sent.qos, 1);
    QVERIFY(!sent.retain);

    for (const QByteArray &reply : replies)
        QVERIFY(m_peer->publish("svc/card/response/" + replyId, reply));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->settled(), kWait);
    QCOMPARE(outcome->done, resolves ? 1 : 0);
    QCOMPARE(outcome->failed, resolves ? 0 : 1);
    QCOMPARE(outcome->value, value);
    if (!resolves)
        QCOMPARE(log.count("[MqttClient][rpc] [RPC] ERROR : " + value.toString()), 1);

    // A reply after the end of the call changes nothing, and the response
    // topic is no longer subscribed.
    QVERIFY(sync());
    received.clear();
    QVERIFY(m_peer->publish("svc/card/response/7", R"({"late":true})"));
    QVERIFY(m_peer->publish("sync/rpc", "after"));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, kWait);
    QCOMPARE(received.first().at(1).toByteArray(), QByteArray("sync/rpc"));
    QCOMPARE(outcome->done + outcome->failed, 1);
    QCOMPARE(outcome->value, value);
    QVERIFY(!log.contains("already processed"));
}

// Rejected before it starts: the request is not sent, so the service does not
// carry out what its caller was told had failed.
void TestMqttRpc::callsFailingAtTheStartPublishNothing()
{
    LogCapture log;
    const auto refused = follow(m_client->executeRpc("svc/a#", "1", QJsonObject{{"x", 1}}));
    QCOMPARE(refused->failed, 1);
    QCOMPARE(refused->value, QJsonValue("Subscription failed"));
    QCOMPARE(log.count("[MqttClient][rpc] [RPC] ERROR : Subscription failed"), 1);
    QCOMPARE(log.count("[RPC] Sending"), 0);

    MqttClient offline;
    offline.setClientId("offline");
    const Deferred<QJsonValue> call = offline.executeRpc("svc/card", "1", QJsonObject{{"x", 1}});
    // Already rejected: a handler registered now runs at once.
    const auto notConnected = follow(call);
    QCOMPARE(notConnected->failed, 1);
    QCOMPARE(notConnected->value, QJsonValue("Not connected"));
    QCOMPARE(log.count("[MqttClient][offline] [RPC] ERROR : Not connected"), 1);
    QCOMPARE(log.count("[RPC] Sending"), 0);

    const auto wait = follow(offline.waitTopic("svc/card/event"));
    QCOMPARE(wait->value, QJsonValue("Not connected"));
}

void TestMqttRpc::waitTopicWithAndWithoutTimeLimit()
{
    QElapsedTimer clock;
    clock.start();
    const auto limited = follow(m_client->waitTopic("dev/found", 300));
    const auto unlimited = follow(m_client->waitTopic("dev/removed", 0));

    QTRY_VERIFY_WITH_TIMEOUT(limited->settled(), kWait);
    QVERIFY(clock.elapsed() >= 250);
    QCOMPARE(limited->value, QJsonValue("Timeout"));
    QVERIFY(!unlimited->settled());

    // Each wait's subscription is in force at the broker before the peer publishes.
    QVERIFY(sync());
    QVERIFY(m_peer->publish("dev/removed", R"({"slot":1})"));
    QTRY_VERIFY_WITH_TIMEOUT(unlimited->settled(), kWait);
    QCOMPARE(unlimited->done, 1);
    QCOMPARE(unlimited->value, QJsonValue(QJsonObject{{"slot", 1}}));

    // Ended by the first message after the call: a second wait gets the next one.
    const auto next = follow(m_client->waitTopic("dev/removed", 3000));
    QVERIFY(sync());
    QVERIFY(m_peer->publish("dev/removed", R"({"slot":2})"));
    QTRY_VERIFY_WITH_TIMEOUT(next->settled(), kWait);
    QCOMPARE(next->value, QJsonValue(QJsonObject{{"slot", 2}}));
}

void TestMqttRpc::endOfWaitKeepsTopicsOthersHold_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QString>("holder");
    QTest::addColumn<bool>("laterDelivered");

    QTest::newRow("nothing else") << "ev/removed" << "ev/removed" << "" << false;
    QTest::newRow("wildcard filter") << "ev/+" << "ev/removed" << "" << false;
    QTest::newRow("recorded subscription") << "ev/removed" << "ev/removed" << "subscription" << true;
    QTest::newRow("another wait") << "ev/removed" << "ev/removed" << "wait" << true;
}

void TestMqttRpc::endOfWaitKeepsTopicsOthersHold()
{
    QFETCH(QString, filter);
    QFETCH(QString, topic);
    QFETCH(QString, holder);
    QFETCH(bool, laterDelivered);

    if (holder == "subscription") {
        m_client->subscribe(filter, 1);
        QVERIFY(sync());
    }
    std::shared_ptr<Outcome> other;
    if (holder == "wait")
        other = follow(m_client->waitTopic(filter, 0));

    // The wait ends by a message (or, with another wait pending, by its time-out).
    const auto first = follow(m_client->waitTopic(filter, holder == "wait" ? 200 : 3000));
    if (holder != "wait") {
        // The wait's subscription must be in force at the broker before the peer publishes.
        QVERIFY(sync());
        QVERIFY(m_peer->publish(topic, R"({"n":1})"));
    }
    QTRY_VERIFY_WITH_TIMEOUT(first->settled(), kWait);
    QCOMPARE(first->value, holder == "wait" ? QJsonValue("Timeout") : QJsonValue(QJsonObject{{"n", 1}}));

    QVERIFY(sync());
    QSignalSpy received(m_client.get(), &MqttClient::received);
    QVERIFY(m_peer->publish(topic, R"({"n":2})"));
    QVERIFY(m_peer->publish("sync/rpc", "after"));
    QTRY_VERIFY_WITH_TIMEOUT(!received.isEmpty() && received.last().at(1).toByteArray() == "sync/rpc", kWait);
    QCOMPARE(received.count(), laterDelivered ? 2 : 1);
    if (other) {
        QCOMPARE(other->done, 1);
        QCOMPARE(other->value, QJsonValue(QJsonObject{{"n", 2}}));
    }
}

// Payloads sent and received, calls and their answers, and the connection's
// settings reach the log (debug level included) with their secrets masked.
void TestMqttRpc::secretsStayOutOfTheLog()
{
    const QByteArray secrets = R"({"mqtt":{"password":"hunter2"},"gui/settingsPin":"4711",)"
                               R"("cameras/front":"rtsp://cam:pa55@10.0.0.5/live"})";
    const QStringList leaks{"hunter2", "4711", "pa55"};
    LogCapture log;

    MqttClient other;
    other.setClientId("secrets");
    other.setPort(m_broker.port());
    other.setWillTopic("wills/secrets");
    other.setWillMessage(secrets);
    QSignalSpy connected(&other, &MqttClient::connected);
    other.connect();
    QVERIFY(connected.wait(kWait));

    // Sent and received again through the client's own subscription.
    QSignalSpy received(m_client.get(), &MqttClient::received);
    QVERIFY(m_client->publish(secrets, "sync/rpc"));
    QTRY_VERIFY_WITH_TIMEOUT(!received.isEmpty(), kWait);

    m_peer->setResponder([secrets](const MqttPeer::Message &request) {
        return QList<QPair<QString, QByteArray>>{{QString(request.topic).replace("/request/", "/response/"), secrets}};
    });
    const QJsonObject request = QJsonDocument::fromJson(secrets).object();
    const auto call = follow(m_client->executeRpc("svc/card", "9", request));
    QTRY_VERIFY_WITH_TIMEOUT(call->settled(), kWait);
    QCOMPARE(call->done, 1);

    QVERIFY(log.contains("[MqttClient][rpc] [RPC] Data    : "));
    QVERIFY(log.contains("[MqttClient][rpc] [RPC] Data     : "));
    QVERIFY(log.contains("[MqttClient][secrets] Will Message: "));
    QVERIFY(log.count("****") >= 5);
    for (const QString &line : log.texts()) {
        for (const QString &leak : leaks)
            QVERIFY2(!line.contains(leak), qPrintable(line));
    }
}

QTEST_GUILESS_MAIN(TestMqttRpc)

#include "tst_mqttrpc.moc"
