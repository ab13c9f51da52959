/*
 * Runs MqttClient against live brokers from BrokerFixture, against scripted QTcpServers that stay
 * silent or send fixed bytes, and from a second process of this same executable. Apart from the
 * last-will test, each test builds its own client and attaches its connected or error spies before
 * connect(), then lets the event loop run in wait() or the QTRY macros until signals, log lines or
 * peer messages arrive. LogCapture supplies the log lines, many of which are compared word for
 * word, so a change of the client's wording fails here too. main() picks the role of the process
 * from an environment variable.
 */
#include "MqttClient.h"

#include "BrokerFixture.h"
#include "LogCapture.h"
#include "MqttPeer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <cstdio>

using manager::MqttClient;

namespace {

// Its presence makes main() run the will client instead of the tests. Its value is the port and
// the topic with one space between them, so a topic with a space in it would be cut at that space.
const char *const kWillClientEnv = "VT_MQTT_WILL_CLIENT";
// Milliseconds. The waits end as soon as their condition holds, so a generous limit costs time
// only when a test fails.
const int kWait = 10000;

// Run as a child process: connects with a last will on the given topic and
// waits to be killed.
int runWillClient(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = qEnvironmentVariable(kWillClientEnv).split(' ');
    MqttClient client;
    // A broker drops an existing connection when another client arrives with the same id; the
    // process id keeps children apart.
    client.setClientId(QStringLiteral("will_%1").arg(QCoreApplication::applicationPid()));
    client.setPort(args.value(0).toUInt());
    // The will travels inside the CONNECT packet, so topic and message must both be set before
    // connect().
    client.setWillTopic(args.value(1));
    client.setWillMessage(QJsonDocument(QJsonObject{{"service", false}}).toJson(QJsonDocument::Compact));
    QObject::connect(&client, &MqttClient::connected, [] {
        // The parent reads stdout through a pipe, where the C library holds output back until its
        // buffer fills. Without the flush the parent would wait for a word that never leaves this
        // process.
        std::fputs("connected\n", stdout);
        std::fflush(stdout);
    });
    client.connect();
    // Nothing here quits the loop; the process lives until its parent kills it.
    return app.exec();
}

// The process state letter of /proc/<pid>/stat ("T" when stopped), for failure reports.
QString processState(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return QStringLiteral("gone");
    const QByteArray text = stat.readAll();
    // The process name stands in parentheses and may itself hold spaces or a ')', so the search
    // starts from the last one. In "12 (a) b) T 1" the last ')' is followed by a space, and two
    // characters on is the "T".
    return QString::fromLatin1(text.mid(text.lastIndexOf(')') + 2, 1));
}

// Ends with a space so that a message can be appended directly: "replay" gives
// "[MqttClient][replay] ".
QString tagOf(const QString &clientId)
{
    return "[MqttClient][" + clientId + "] ";
}

} // namespace

// QtTest calls the private slots in the order of their declaration. A slot whose name ends in
// _data fills the table for the slot of the same name without the ending, which then runs once for
// each row.
class TestMqttClient : public QObject
{
    Q_OBJECT

private slots:
    void subscriptionsReplayedInOrderAtEveryConnection();
    void watchdogDropsFrozenBrokerAndRecovers();
    void hangingAttemptIsCutAfterRetryInterval();
    void refusedCredentialsLogTheirCode_data();
    void refusedCredentialsLogTheirCode();
    void connackErrorsLogTheirText_data();
    void connackErrorsLogTheirText();
    void lastWillIsDeliveredRetainedWhenProcessDies();
    void publishReachesPeers();
    void publishWhileDisconnectedIsSilent();
    void keepAliveZeroHasNoWatchdog();
    void payloadCannotPassForARecord_data();
    void payloadCannotPassForARecord();
};

// The application's pattern: topics subscribed before the first connection,
// and a handler of connected() that subscribes again at every connection.
void TestMqttClient::subscriptionsReplayedInOrderAtEveryConnection()
{
    BrokerFixture broker;
    QVERIFY2(broker.start(), qPrintable(broker.lastError()));
    LogCapture log;

    MqttClient client;
    client.setClientId("replay");
    client.setPort(broker.port());
    // Short, so that the reconnection after the broker's restart falls well inside kWait.
    client.setRetryMillis(200);
    client.subscribe("a/1");
    client.subscribe("a/2", 1);
    client.subscribe("a/1"); // already recorded
    QCOMPARE(log.count("[MqttClient]"), 0);

    QStringList seenByHandler;
    // Copies the lines logged up to this moment, which lets the test tell afterwards whether the
    // replay had already begun when the handler ran.
    QObject::connect(&client, &MqttClient::connected, [&] {
        seenByHandler = log.matching("Subscribing to");
        client.subscribe("a/3", 1);
    });
    QSignalSpy connected(&client, &MqttClient::connected);
    QSignalSpy disconnected(&client, &MqttClient::disconnected);
    QSignalSpy received(&client, &MqttClient::received);

    client.connect();
    QVERIFY(connected.wait(kWait));
    QVERIFY(seenByHandler.isEmpty()); // the replay follows the users' handlers
    const QString tag = tagOf("replay");
    // The handler's own subscription comes first, then the record in the order of the first calls.
    // The second subscribe("a/1") adds no line, and a/3 appears twice because the handler both
    // sends it at once and adds it to the record before the replay.
    const QStringList first = {
        tag + "Subscribing to 'a/3' with QoS = 1", // from the handler, at once
        tag + "Subscribing to 'a/1' with QoS = 0",
        tag + "Subscribing to 'a/2' with QoS = 1",
        tag + "Subscribing to 'a/3' with QoS = 1",
    };
    QCOMPARE(log.matching("Subscribing to"), first);
    QVERIFY(log.contains(tag + "Connected to broker 127.0.0.1"));

    // A failing QVERIFY in here returns from the lambda only, not from the test. That is why the
    // first call is followed by a look at currentTestFailed().
    auto checkDelivery = [&](const QByteArray &marker) {
        // A new peer for each call, since a connection made before the broker's restart does not
        // survive it.
        MqttPeer peer;
        QVERIFY(peer.connect(broker.host(), broker.port()));
        received.clear();
        for (const char *topic : {"a/1", "a/2", "a/3"})
            QVERIFY(peer.publish(topic, marker));
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 3, kWait);
        // Three messages with three different topics mean one for each topic, so the double
        // subscription to a/3 has not taken the place of a missing one.
        QSet<QByteArray> topics;
        for (const auto &args : received) {
            QCOMPARE(args.at(0).toByteArray(), marker);
            topics.insert(args.at(1).toByteArray());
        }
        QCOMPARE(topics, (QSet<QByteArray>{"a/1", "a/2", "a/3"}));
    };
    checkDelivery("one");
    if (QTest::currentTestFailed())
        return;

    // The broker dies and comes back on the same port.
    log.clear();
    // The log was emptied just before, so the comparison after the reconnection sees the second
    // connection's lines alone.
    broker.kill();
    QVERIFY(disconnected.wait(kWait));
    QVERIFY(log.contains(tag + "Disconnected from broker 127.0.0.1"));
    QVERIFY(broker.start());
    QVERIFY(connected.wait(kWait));
    QCOMPARE(connected.count(), 2);
    // The record did not grow: a/3 once from the handler and once in the replay.
    QCOMPARE(log.matching("Subscribing to"), first);
    checkDelivery("two");
}

// A broker that holds the connection but answers nothing (SIGSTOP) is dropped
// within twice the keep-alive; attempts against it hang and are cut; after
// SIGCONT the client connects again by itself.
void TestMqttClient::watchdogDropsFrozenBrokerAndRecovers()
{
    BrokerFixture broker;
    QVERIFY2(broker.start(), qPrintable(broker.lastError()));
    LogCapture log;

    const int keepAlive = 5; // the smallest keep-alive that the protocol library accepts
    MqttClient client;
    client.setClientId("watchdog");
    client.setPort(broker.port());
    client.setKeepAlive(keepAlive);
    client.setRetryMillis(500);
    client.subscribe("w/t");
    QSignalSpy connected(&client, &MqttClient::connected);
    QSignalSpy disconnected(&client, &MqttClient::disconnected);
    client.connect();
    QVERIFY(connected.wait(kWait));

    QElapsedTimer frozen;
    frozen.start();
    broker.freeze();
    // Should it ever fail: whether the broker was stopped, and what the client did.
    const bool dropped = disconnected.wait(2 * keepAlive * 1000 + kWait);
    QVERIFY2(dropped, qPrintable(QStringLiteral("not dropped after %1 ms, broker state %2; last lines:\n%3")
                                     .arg(frozen.elapsed())
                                     .arg(processState(broker.pid()))
                                     .arg(log.texts().mid(qMax(0, log.texts().size() - 12)).join('\n'))));
    // The wait above allows 2 * 5 * 1000 + 10000 = 20000 ms, more than the 12000 ms accepted
    // below. A drop after 13 s therefore still gets here and fails with its measured time instead
    // of as "not dropped".
    const qint64 dropAfter = frozen.elapsed();
    // Twice the keep-alive after the broker's last word, with room for a loaded machine.
    QVERIFY2(dropAfter <= 2 * keepAlive * 1000 + 2000, qPrintable(QString::number(dropAfter)));
    QCOMPARE(log.count(tagOf("watchdog") + "ERROR: Communication with broker timed out. Disconnecting."), 1);

    // Attempts while frozen: the kernel accepts, the broker never answers.
    const int attempts = log.count("State is Connecting.");
    // One further attempt could be the one still hanging. The second proves that an attempt
    // against the frozen broker was given up and a new one begun.
    QTRY_VERIFY_WITH_TIMEOUT(log.count("State is Connecting.") >= attempts + 2, kWait);
    // Still the connection from before the freeze: a TCP connection that the kernel accepted does
    // not count as connected.
    QCOMPARE(connected.count(), 1);

    broker.thaw();
    QVERIFY(connected.wait(kWait));
    MqttPeer peer;
    QVERIFY(peer.connect(broker.host(), broker.port()));
    // The client called subscribe() once, before its first connection, so a delivery now shows
    // that the topic was subscribed again after the recovery.
    QSignalSpy received(&client, &MqttClient::received);
    QVERIFY(peer.publish("w/t", "alive"));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, kWait);
}

void TestMqttClient::hangingAttemptIsCutAfterRetryInterval()
{
    QElapsedTimer clock;
    clock.start();
    // Declared before the server, so they outlive its sockets and the lambdas that append to them
    // by reference. All times come from one clock and can be subtracted from each other.
    QList<qint64> acceptedAt, closedAt;
    // Accepts connections and never says a word.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        // One signal may stand for several waiting connections, so the loop takes them until there
        // are none. The sockets stay children of the server, which deletes them.
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            acceptedAt.append(clock.elapsed());
            QObject::connect(socket, &QTcpSocket::disconnected, [&] { closedAt.append(clock.elapsed()); });
        }
    });

    const int retry = 400;
    MqttClient client;
    client.setClientId("hang");
    client.setPort(server.serverPort());
    client.setRetryMillis(retry);
    QSignalSpy connected(&client, &MqttClient::connected);
    client.connect();

    QTRY_VERIFY_WITH_TIMEOUT(acceptedAt.size() >= 2, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!closedAt.isEmpty(), kWait);
    // With a retry of 400 ms, a hold from 200 up to 2400 ms passes. The lower limit is only half
    // the interval because the accept is noted after the client has begun its attempt; the upper
    // one leaves room for a slow machine.
    const qint64 held = closedAt.first() - acceptedAt.first();
    QVERIFY2(held >= retry / 2 && held < retry + 2000, qPrintable(QString::number(held)));
    // The next attempt comes one retry interval after the cut.
    const qint64 gap = acceptedAt.at(1) - closedAt.first();
    QVERIFY2(gap >= retry / 2, qPrintable(QString::number(gap)));
    QCOMPARE(connected.count(), 0);
}

void TestMqttClient::refusedCredentialsLogTheirCode_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("accepted");

    // The listener knows one pair, gate and secret. The refused rows differ from it in the
    // password, in the user, or in both.
    QTest::newRow("wrong password") << "gate" << "nope" << false;
    QTest::newRow("unknown user") << "intruder" << "secret" << false;
    QTest::newRow("no credentials") << "" << "" << false;
    QTest::newRow("right credentials") << "gate" << "secret" << true;
}

void TestMqttClient::refusedCredentialsLogTheirCode()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, accepted);

    BrokerFixture broker;
    broker.addPasswordListener("gate", "secret");
    QVERIFY2(broker.start(), qPrintable(broker.lastError()));
    LogCapture log;

    MqttClient client;
    client.setClientId("creds");
    // passwordPort() and not port(): the latter takes clients without credentials, as the other
    // tests connect to it with none.
    client.setPort(broker.passwordPort());
    client.setUsername(user);
    client.setPassword(password);
    client.setRetryMillis(200);
    QSignalSpy connected(&client, &MqttClient::connected);
    QSignalSpy errors(&client, &MqttClient::error);
    client.connect();

    const QString refusal = tagOf("creds") + "Not authorized: creds. The client is not authorized to connect.";
    if (accepted) {
        QVERIFY(connected.wait(kWait));
        QCOMPARE(errors.count(), 0);
        QCOMPARE(log.count("Not authorized"), 0);
        return;
    }
    // Refused again at every attempt.
    QTRY_VERIFY_WITH_TIMEOUT(errors.count() >= 2, kWait);
    // The signal carries the same general text for any of these failures; the cause is found in
    // the log only.
    QCOMPARE(errors.first().first().toString(), QString("Mqtt client error"));
    QVERIFY(log.count(refusal) >= 2);
    QCOMPARE(connected.count(), 0);
    // The password must not show up in any log line. The row without one is left out because every
    // string contains the empty string, which would fail the check.
    if (!password.isEmpty())
        QVERIFY(!log.texts().join('\n').contains(password));
}

// A fake broker that answers the CONNECT packet with the given bytes.
void TestMqttClient::connackErrorsLogTheirText_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("text");

    // In MQTT 3.1.1 a CONNACK has four bytes: the packet type, the remaining length of 2, a flags
    // byte and the return code. Only the last byte differs between these rows, and the numbered
    // ones are named after it.
    QTest::newRow("1") << QByteArray::fromHex("20020001")
                       << "Invalid protocol version: 4. Broker does not accept a connection using the specified "
                          "protocol version.";
    QTest::newRow("2") << QByteArray::fromHex("20020002")
                       << "Id rejected: fake. The client ID is malformed. This might be related to its length.";
    // The %1 stands for the port, which is not known until the test's server listens.
    QTest::newRow("3") << QByteArray::fromHex("20020003")
                       << "Server unavailable: 127.0.0.1:%1. The network connection has been established, but "
                          "the service is unavailable on the broker side.";
    QTest::newRow("4") << QByteArray::fromHex("20020004")
                       << "Bad username or password. The data in the username or password is malformed.";
    QTest::newRow("5") << QByteArray::fromHex("20020005")
                       << "Not authorized: fake. The client is not authorized to connect.";
    // The standard defines return codes 0 to 5, so 9 is expected to be reported as a protocol
    // violation and not as a refusal.
    QTest::newRow("unknown code") << QByteArray::fromHex("20020009")
                                  << "Protocol violation:The client encountered a protocol violation, and "
                                     "therefore closed the connection.";
    // A complete PUBLISH packet with a one-letter topic and no payload. It is well formed, but a
    // server's first packet has to be the CONNACK.
    QTest::newRow("publish before connack")
        << QByteArray::fromHex("30030001") + "x"
        << "Protocol violation:The client encountered a protocol violation, and therefore closed the connection.";
    // No bytes to send: the fake broker takes this as the order to close the connection.
    QTest::newRow("connection closed") << QByteArray()
                                       << "Transport invalid: The underlying transport caused an error. For "
                                          "example, the connection might have been interrupted unexpectedly.";
}

void TestMqttClient::connackErrorsLogTheirText()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, text);

    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        QTcpSocket *socket = server.nextPendingConnection();
        // Socket and answer are captured by value, because the outer lambda's local pointer is
        // gone by the time data arrives.
        QObject::connect(socket, &QTcpSocket::readyRead, [socket, answer] {
            socket->readAll();
            if (answer.isEmpty())
                socket->close();
            else
                socket->write(answer);
        });
    });

    LogCapture log;
    MqttClient client;
    client.setClientId("fake");
    client.setPort(server.serverPort());
    // Longer than any wait in this test, so no second attempt can add a warning or a disconnection
    // to the exact counts below.
    client.setRetryMillis(60000);
    QSignalSpy errors(&client, &MqttClient::error);
    QSignalSpy disconnected(&client, &MqttClient::disconnected);
    client.connect();
    QVERIFY(errors.wait(kWait));
    QCOMPARE(errors.first().first().toString(), QString("Mqtt client error"));
    // Keeps the client's warnings and leaves out its lines of other levels and the lines of other
    // components. Comparing the whole list below then also proves that there was exactly one
    // warning.
    const QStringList warnings = [&] {
        QStringList result;
        for (const auto &line : log.lines()) {
            if (line.type == QtWarningMsg && line.text.startsWith("[MqttClient]"))
                result.append(line.text);
        }
        return result;
    }();
    // Guarded because arg() on a text without a place marker makes Qt print a warning of its own.
    if (text.contains("%1"))
        text = text.arg(server.serverPort());
    QCOMPARE(warnings, QStringList{tagOf("fake") + text});
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, kWait);
    QVERIFY(!client.isConnected());
}

void TestMqttClient::lastWillIsDeliveredRetainedWhenProcessDies()
{
    BrokerFixture broker;
    QVERIFY2(broker.start(), qPrintable(broker.lastError()));
    const QString topic = "vexa/status";

    // Subscribed before the child exists, so a will published too early would be counted while the
    // child is still alive.
    MqttPeer watcher;
    QVERIFY(watcher.connect(broker.host(), broker.port()));
    QVERIFY(watcher.subscribe(topic));

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Set in the child's environment alone; the test process keeps its own role.
    env.insert(kWillClientEnv, QString::number(broker.port()) + " " + topic);
    child.setProcessEnvironment(env);
    child.setStandardErrorFile(QProcess::nullDevice());
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForStarted(kWait));
    QByteArray output;
    // Each poll empties the child's output buffer, so the pieces are gathered in case the word
    // arrives split.
    QTRY_VERIFY_WITH_TIMEOUT((output += child.readAllStandardOutput()).contains("connected"), kWait);
    QCOMPARE(watcher.count(), 0);

    // The kill leaves the child no chance to send a DISCONNECT packet. After a clean DISCONNECT
    // the broker would discard the will instead of publishing it.
    child.kill();
    QVERIFY(child.waitForFinished(kWait));
    QTRY_COMPARE_WITH_TIMEOUT(watcher.count(), 1, kWait);
    const QJsonObject will{{"service", false}};
    QCOMPARE(QJsonDocument::fromJson(watcher.messages().first().payload).object(), will);

    // Kept by the broker for whoever subscribes later.
    MqttPeer late;
    QVERIFY(late.connect(broker.host(), broker.port()));
    QVERIFY(late.subscribe(topic, 2));
    QTRY_COMPARE_WITH_TIMEOUT(late.count(), 1, kWait);
    const MqttPeer::Message retained = late.messages().first();
    // A broker sets this flag on a stored message that it sends because of a new subscription. The
    // QoS delivered is the lower of the publisher's and the subscriber's, so 2 here means that the
    // will itself was sent with QoS 2.
    QVERIFY(retained.retain);
    QCOMPARE(retained.qos, 2);
    QCOMPARE(QJsonDocument::fromJson(retained.payload).object(), will);
}

void TestMqttClient::publishReachesPeers()
{
    BrokerFixture broker;
    QVERIFY2(broker.start(), qPrintable(broker.lastError()));
    MqttPeer peer;
    QVERIFY(peer.connect(broker.host(), broker.port()));
    QVERIFY(peer.subscribe("p/live", 2));

    MqttClient client;
    client.setClientId("pub");
    client.setPort(broker.port());
    QSignalSpy connected(&client, &MqttClient::connected);
    client.connect();
    QVERIFY(connected.wait(kWait));

    QVERIFY(client.publish("live", "p/live", 2));
    // Retained, and the peer has not subscribed to this topic yet: the count stays at 1 until it
    // does, and then the broker's stored copy arrives.
    QVERIFY(client.publish("kept", "p/kept", 1, true));
    QTRY_COMPARE_WITH_TIMEOUT(peer.count(), 1, kWait);
    QCOMPARE(peer.messages().first().payload, QByteArray("live"));
    QCOMPARE(peer.messages().first().qos, 2);

    QVERIFY(peer.subscribe("p/kept", 2));
    QTRY_COMPARE_WITH_TIMEOUT(peer.count(), 2, kWait);
    QCOMPARE(peer.messages().last().payload, QByteArray("kept"));
    QVERIFY(peer.messages().last().retain);
    // Published with 1 and subscribed with 2, the lower one applies.
    QCOMPARE(peer.messages().last().qos, 1);
}

void TestMqttClient::publishWhileDisconnectedIsSilent()
{
    BrokerFixture broker;
    QVERIFY2(broker.start(), qPrintable(broker.lastError()));
    MqttClient client;
    client.setClientId("quiet");
    client.setPort(broker.port());
    QSignalSpy errors(&client, &MqttClient::error);
    QSignalSpy connected(&client, &MqttClient::connected);
    QSignalSpy disconnected(&client, &MqttClient::disconnected);

    {
        // The capture lives for this block only, so the count covers the failed publish and not
        // the lines of connecting.
        LogCapture log;
        QVERIFY(!client.publish("x", "q/t", 1, true));
        QCOMPARE(log.count("[MqttClient]"), 0);
    }
    client.connect();
    QVERIFY(connected.wait(kWait));
    client.disconnect();
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, kWait);
    {
        LogCapture log;
        QVERIFY(!client.publish("x", "q/t"));
        QCOMPARE(log.count("[MqttClient]"), 0);
    }
    QCOMPARE(errors.count(), 0);
}

// Keep-alive 0: no pings, so no watchdog either.
void TestMqttClient::keepAliveZeroHasNoWatchdog()
{
    BrokerFixture broker;
    QVERIFY2(broker.start(), qPrintable(broker.lastError()));
    LogCapture log;
    MqttClient client;
    client.setClientId("nokeepalive");
    client.setPort(broker.port());
    // Part of the CONNECT packet as well, so it has to be set before connect().
    client.setKeepAlive(0);
    client.subscribe("k/t");
    QSignalSpy connected(&client, &MqttClient::connected);
    QSignalSpy disconnected(&client, &MqttClient::disconnected);
    QSignalSpy received(&client, &MqttClient::received);
    client.connect();
    QVERIFY(connected.wait(kWait));

    MqttPeer peer;
    QVERIFY(peer.connect(broker.host(), broker.port()));
    QVERIFY(peer.publish("k/t", "one"));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, kWait);
    QVERIFY(peer.publish("k/t", "two"));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, kWait);
    QCOMPARE(disconnected.count(), 0);
    QVERIFY(!log.contains("Communication with broker timed out"));
}

// The payload's line after "Publishing to topic" and "Received on topic" is
// indented: nothing a payload holds starts a line the way a record does.
void TestMqttClient::payloadCannotPassForARecord_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("a record as text") << QByteArray("[  161.999] [SessionManager] User logged-in : ORVO, Admin");
    QTest::newRow("a record as JSON") << QByteArray(R"([123456.789, "[SessionManager] User logged-in : ORVO, Admin"])");
    // In a raw string the \n is a backslash and a letter, as JSON writes it. It would become a
    // real line break only if the client decoded the text before logging it.
    QTest::newRow("a record after a line break")
        << QByteArray(R"({"a": "x\n[  161.999] [SessionManager] User logged-in : ORVO, Admin"})");
}

void TestMqttClient::payloadCannotPassForARecord()
{
    QFETCH(QByteArray, payload);
    // The lines under test are debug messages, so the default category must let them through; the
    // empty rules at the end take this setting back.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=true"));
    BrokerFixture broker;
    QVERIFY2(broker.start(), qPrintable(broker.lastError()));
    MqttClient client;
    client.setClientId("lines");
    client.setPort(broker.port());
    QSignalSpy connected(&client, &MqttClient::connected);
    QSignalSpy received(&client, &MqttClient::received);
    client.subscribe("r/echo", 0);
    client.connect();
    QVERIFY(connected.wait(kWait));

    LogCapture log;
    // Subscribed once the broker answers a message of its own.
    QTRY_VERIFY_WITH_TIMEOUT((client.publish("{}", "r/echo"), received.count() > 0), kWait);
    const int before = received.count();
    QVERIFY(client.publish(payload, "r/echo"));
    QTRY_VERIFY_WITH_TIMEOUT(received.count() > before, kWait);

    // Matches an opening bracket at the very start, then optional spaces and a digit, as in "[
    // 161.999]" or "[123456.789". Four leading spaces are enough to prevent a match.
    const QRegularExpression record(QStringLiteral("^\\[\\s*[0-9]"));
    int shown = 0;
    for (const QString &text : log.texts(QtDebugMsg)) {
        if (!text.contains("Publishing to topic 'r/echo'") && !text.contains("Received on topic: r/echo"))
            continue;
        const QStringList lines = text.split('\n');
        // The heading and one payload line. A line break let through from the payload would make
        // it three.
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines.at(1).startsWith("    "), qPrintable(text));
        QVERIFY2(!record.match(lines.at(1)).hasMatch(), qPrintable(text));
        ++shown;
    }
    // Keeps the test from passing when the loop found no matching line at all.
    QVERIFY(shown >= 2);
    QLoggingCategory::setFilterRules(QString());
}

int main(int argc, char **argv)
{
    // Decided before any application object is built, because runWillClient() creates its own and
    // a process may hold only one.
    if (qEnvironmentVariableIsSet(kWillClientEnv))
        return runWillClient(argc, argv);
    QCoreApplication app(argc, argv);
    TestMqttClient test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mqttclient.moc"
