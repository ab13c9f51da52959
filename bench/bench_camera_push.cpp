// Camera pushes handled by the terminal, on one core: a pushed request of a
// 300 KiB reading with its image, parsed as HTTP, routed by the sender's
// address to its camera, and parsed into a reading that completes the
// camera's signalled capture state. No sockets: the bytes go straight to the
// server's request parser, and the parsed request to the manager's routing.
// Log lines are formatted (as in service) and then dropped.

#include "BenchRun.h"
#include "CameraManager.h"
#include "CameraSimulator.h"
#include "Config.h"
#include "HttpRequestParser.h"
#include "MqttClient.h"
#include "Network.h"
#include "TempFolder.h"
#include "ZIVReading.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

const QHostAddress PlateAddress(QStringLiteral("127.0.0.61"));
const QHostAddress ContainerAddress(QStringLiteral("127.0.0.62"));

// A manager with one signalled plate camera and one signalled container
// camera, whose addresses nothing listens on.
struct Terminal
{
    TempFolder folder;
    std::unique_ptr<Config> config;
    manager::MqttClient mqtt;
    std::unique_ptr<manager::Network> network;
    std::unique_ptr<manager::CameraManager> cameras;

    Terminal()
    {
        const QMap<QString, QVariant> defaults{
            {"cameras/alpr1", "http://127.0.0.61:9"},
            {"cameras/alpr1Mode", "signaled"},
            {"cameras/ccr1", "http://127.0.0.62:9"},
            {"cameras/ccr1Mode", "signaled"},
            {"cameras/serverPort", 0},
            {"cameras/triggerRespTimeoutMsec", 5000},
            {"cameras/statusIntervalMsec", 0},
        };
        config.reset(new Config(folder.filePath("terminal.ini"), defaults));
        network.reset(new manager::Network(mqtt, QStringLiteral("topics/network")));
        cameras.reset(new manager::CameraManager(*config, mqtt, *network));
    }
};

QByteArray request(const QString &path, const QByteArray &body)
{
    return "POST " + path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A message of about `size` bytes, most of it the scene image.
QByteArray withImage(const QByteArray &message, int size)
{
    QJsonObject object = QJsonDocument::fromJson(message).object();
    const int room = size - message.size() + int(object.value(QStringLiteral("image")).toString().size());
    object.insert(QStringLiteral("image"), QString::fromLatin1(CameraSimulator::image(room * 3 / 4)));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Feeds one raw request through the parser and hands it to the manager.
bool deliver(Terminal &terminal, const QHostAddress &peer, const QByteArray &raw)
{
    HttpRequestParser parser;
    if (parser.feed(raw) != HttpRequestParser::Complete)
        return false;
    HttpServer::Request request{parser.method(), parser.path(), parser.body()};
    emit terminal.cameras->server().requestReceived(peer, request);
    return true;
}

void BM_ContainerPush(benchmark::State &state)
{
    Terminal terminal;
    ZIVCamera *camera = terminal.cameras->find(QStringLiteral("ccr1"));
    const QByteArray raw = request(QStringLiteral("/container"),
                                   withImage(CameraSimulator::containerMessage(QStringLiteral("MSCU1234565")),
                                             int(state.range(0))));
    for (auto _ : state) {
        if (!deliver(terminal, ContainerAddress, raw) || !camera->bestReading())
            state.SkipWithError("push not delivered");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * raw.size());
}
BENCHMARK(BM_ContainerPush)->Arg(300 * 1024)->Unit(benchmark::kMicrosecond);

// A plate reading is completed by its plate message (with the 300 KiB image)
// and its hazard-plate message; each push counts.
void BM_PlatePush(benchmark::State &state)
{
    Terminal terminal;
    ZIVCamera *camera = terminal.cameras->find(QStringLiteral("alpr1"));
    const QByteArray plate = request(QStringLiteral("/plate"),
                                     withImage(CameraSimulator::plateMessage(QStringLiteral("ABC1234")),
                                               int(state.range(0))));
    const QByteArray hazard = request(QStringLiteral("/plate"), CameraSimulator::hazardMessage(QStringLiteral("33/1203")));
    bool first = true;
    for (auto _ : state) {
        if (!deliver(terminal, PlateAddress, first ? plate : hazard))
            state.SkipWithError("push not delivered");
        first = !first;
    }
    if (!camera->bestReading() || camera->bestReading()->plate() != QLatin1String("ABC1234"))
        state.SkipWithError("no reading");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlatePush)->Arg(300 * 1024)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    if (!benchrun::takeFlags(argc, argv))
        return 2;
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quiet);
    return benchrun::runCases();
}
