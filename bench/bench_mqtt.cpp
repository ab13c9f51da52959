// Request/response round trip over a local broker, against one responder:
//  - executeRpc of the MQTT client, driven by the Qt event loop;
//  - the same exchange made by a bare libmosquitto client in a blocking loop
//    (subscribe the response topic, publish the request with QoS 1, wait for
//    the answer, unsubscribe).
// Prints the median of each and their ratio. Log lines are dropped while measuring.

#include "BenchRun.h"
#include "BrokerFixture.h"
#include "MqttClient.h"
#include "MqttPeer.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Base of the topics: call 7 is asked on bench/card/read/request/7 and answered on
// bench/card/read/response/7.
const QString kService = QStringLiteral("bench/card/read");
const QJsonObject kRequest{{"slot", 1}, {"timeout", 2000}};

// Points at the broker that lives in main, which sets it before the cases run.
BrokerFixture *g_broker = nullptr;
// Each case clears its own list when it starts, since the library may run it several times with
// growing iteration counts. What main reads afterwards belongs to the last run.
std::vector<double> g_rpcSamples;
std::vector<double> g_bareSamples;

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

// Takes a copy because sorting reorders it. For an even count it returns the upper of the two
// middle values: 1, 2, 3, 10 gives 3.
double median(std::vector<double> samples)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

double microseconds(Clock::time_point from)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - from).count();
}

void BM_ExecuteRpc(benchmark::State &state)
{
    manager::MqttClient client;
    client.setClientId("bench_rpc");
    client.setPort(g_broker->port());
    bool up = false;
    QObject::connect(&client, &manager::MqttClient::connected, [&] { up = true; });
    client.connect();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // The connected signal is awaited by running the event loop here, for 10 s at most.
    while (!up && Clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    if (!up) {
        state.SkipWithError("not connected");
        return;
    }

    g_rpcSamples.clear();
    int id = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        bool settled = false;
        bool ok = false;
        client.executeRpc(kService, QString::number(++id), kRequest)
            .done([&](QJsonValue) { settled = ok = true; })
            .fail([&](QJsonValue) { settled = true; });
        // No deadline here: the loop ends only when done or fail is called. Both callbacks write
        // to locals of this iteration, so it must not be left before one of them has run.
        while (!settled)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        g_rpcSamples.push_back(microseconds(start));
        if (!ok) {
            state.SkipWithError("call failed");
            break;
        }
    }
}
BENCHMARK(BM_ExecuteRpc)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Shared by the loop below and the message callback. The callback runs inside mosquitto_loop on
// the same thread, so no lock is needed.
struct Bare
{
    QByteArray expected;
    bool answered = false;
};

void BM_BareRoundTrip(benchmark::State &state)
{
    Bare bare;
    mosquitto *mosq = mosquitto_new("bench_bare", true, &bare);
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_message_callback_set(mosq, [](mosquitto *, void *self, const mosquitto_message *message) {
        auto *b = static_cast<Bare *>(self);
        // Compares the text of the topics, so a late answer to an earlier request does not count
        // for the current one.
        if (b->expected == message->topic)
            b->answered = true;
    });
    // Success means that the connection is open and the CONNECT packet is on its way. The broker's
    // reply to it is read by the first mosquitto_loop calls, within the first iteration.
    if (mosquitto_connect(mosq, "127.0.0.1", g_broker->port(), 60) != MOSQ_ERR_SUCCESS) {
        state.SkipWithError("not connected");
        mosquitto_destroy(mosq);
        return;
    }
    const QByteArray payload = R"({"slot":1,"timeout":2000})";

    g_bareSamples.clear();
    int id = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const QByteArray n = QByteArray::number(++id);
        const QByteArray request = kService.toUtf8() + "/request/" + n;
        bare.expected = kService.toUtf8() + "/response/" + n;
        bare.answered = false;
        // Subscribing comes before publishing on the same connection, so the broker knows the
        // response topic before it sees the request; otherwise the answer could be lost. The
        // subscription's acknowledgement is not waited for.
        mosquitto_subscribe(mosq, nullptr, bare.expected.constData(), 1);
        mosquitto_publish(mosq, nullptr, request.constData(), payload.size(), payload.constData(), 1, false);
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        // Sending, receiving and the message callback are all driven from this call, which waits
        // up to 100 ms for traffic. The deadline ends the wait after 3 s without an answer.
        while (!bare.answered && Clock::now() < deadline)
            mosquitto_loop(mosq, 100, 1);
        // Keeps subscriptions from piling up over the iterations, and counts in the sample as part
        // of the exchange.
        mosquitto_unsubscribe(mosq, nullptr, bare.expected.constData());
        g_bareSamples.push_back(microseconds(start));
        if (!bare.answered) {
            state.SkipWithError("no answer");
            break;
        }
    }
    mosquitto_disconnect(mosq);
    mosquitto_destroy(mosq);
}
BENCHMARK(BM_BareRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

// A median of a case that did not run is none.
QString medianText(const std::vector<double> &samples)
{
    return samples.empty() ? QStringLiteral("not measured") : QString::asprintf("%.1f us", median(samples));
}

int main(int argc, char **argv)
{
    if (!benchrun::takeFlags(argc, argv))
        return 2;
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quiet);

    // Without it the broker holds back small packets behind unacknowledged
    // ones and both round trips measure the peers' delayed acknowledgements.
    BrokerFixture broker;
    broker.setTcpNoDelay(true);
    if (!broker.start()) {
        std::fprintf(stderr, "broker: %s\n", qPrintable(broker.lastError()));
        return 1;
    }
    g_broker = &broker;

    // Answers every request on its response topic with a small object.
    MqttPeer responder("bench_responder");
    // The + matches exactly one topic level, here the request number, so one subscription covers
    // every call of both cases.
    if (!responder.connect(broker.host(), broker.port()) || !responder.subscribe(kService + "/request/+", 1)) {
        std::fprintf(stderr, "responder did not start\n");
        return 1;
    }
    // Has to be in place before the cases run, since both wait for its answers. Only the middle of
    // the topic changes, so the number at the end still tells the caller which request was
    // answered.
    responder.setResponder([](const MqttPeer::Message &m) {
        QString topic = m.topic;
        topic.replace("/request/", "/response/");
        return QList<QPair<QString, QByteArray>>{{topic, R"({"code":0,"uid":"04A1B2C3D4E5F6"})"}};
    });

    const int code = benchrun::runCases();

    // A filter may have left one case out, and a bare median of 0 would be a division by zero.
    // Medians of 300 and 200 us give 1.50.
    const bool both = !g_rpcSamples.empty() && !g_bareSamples.empty() && median(g_bareSamples) > 0;
    const QString ratio = both ? QString::asprintf("%.2f", median(g_rpcSamples) / median(g_bareSamples))
                               : QStringLiteral("not measured");
    // Printed even when no case ran. The ratio is for the reader only: a value above the target
    // does not change the exit code.
    std::printf("median round trip: executeRpc %s, bare libmosquitto %s, ratio %s (target <= 1.5)\n",
                qPrintable(medianText(g_rpcSamples)), qPrintable(medianText(g_bareSamples)), qPrintable(ratio));
    return code;
}
