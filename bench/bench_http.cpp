// HTTP throughput on loopback:
//  - the server taking pushes of 300 KiB bodies, one connection each, as a
//    camera sends them (pushes per second);
//  - the client's request round trip against a keep-alive server, plain and
//    with TLS and a client certificate (files read for every request).
// Log lines are dropped while measuring.

#include "BenchRun.h"
#include "FakeHttpServer.h"
#include "HttpClient.h"
#include "HttpServer.h"
#include "Net.h"
#include "TlsFixture.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTimer>

#include <benchmark/benchmark.h>

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

// Runs the event loop until finish() is called (or 10 s pass).
class Waiter
{
public:
    // The flag is set before the quit because quitting a loop that is not running yet has no
    // lasting effect. If finish() comes first, wait() sees the flag and returns at once.
    void finish()
    {
        m_done = true;
        m_loop.quit();
    }
    bool wait()
    {
        if (!m_done) {
            // The loop is the timer's context object, so a timeout still pending when the Waiter
            // goes away is dropped with it. A timeout quits the loop without setting m_done, and
            // wait() then returns false.
            QTimer::singleShot(10000, &m_loop, &QEventLoop::quit);
            m_loop.exec();
        }
        return m_done;
    }

private:
    QEventLoop m_loop;
    bool m_done = false;
};

void BM_ServerPush(benchmark::State &state)
{
    const int size = int(state.range(0));
    HttpServer server;
    const quint16 port = Net::freePort();
    server.listen(port);
    int received = 0;
    qint64 bodyBytes = 0;
    QObject::connect(&server, &HttpServer::requestReceived, [&](QHostAddress, HttpServer::Request r) {
        ++received;
        bodyBytes += r.body.size();
    });
    const QByteArray push = "POST /plate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + QByteArray::number(size) + "\r\n\r\n" + QByteArray(size, 'p');

    for (auto _ : state) {
        QTcpSocket client;
        // An iteration lasts until the socket disconnects, so its time covers connecting, sending
        // the push and the server closing the connection.
        Waiter closed;
        QObject::connect(&client, &QTcpSocket::disconnected, [&] { closed.finish(); });
        QObject::connect(&client, &QTcpSocket::connected, [&] { client.write(push); });
        client.connectToHost(QHostAddress::LocalHost, port);
        if (!closed.wait()) {
            state.SkipWithError("push not answered");
            break;
        }
    }
    // Checks the count and the bytes, so a push cut short is noticed too. With bodies of 307,200
    // bytes the product passes the range of a 32-bit int at 6,991 pushes, hence the qint64.
    if (received != int(state.iterations()) || bodyBytes != qint64(received) * size)
        state.SkipWithError("pushes lost or cut");
    state.SetItemsProcessed(received);
    state.SetBytesProcessed(bodyBytes);
}
// Wall time, because time spent waiting in the event loop does not show up as CPU time.
BENCHMARK(BM_ServerPush)->Arg(300 * 1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Shared by the plain and the TLS case. One client and one server serve all iterations, so a
// kept-alive connection can be used again.
void roundTrips(benchmark::State &state, FakeHttpServer &server, HttpClient &client)
{
    int done = 0;
    for (auto _ : state) {
        Waiter settled;
        client.get(server.url("/status"))
            .done([&](int, QJsonValue) {
                ++done;
                settled.finish();
            })
            .fail([&](int, QJsonValue) { settled.finish(); });
        // Both callbacks finish the waiter, so a failed request ends its iteration at once instead
        // of after 10 s. Only done raises the count, and the comparison after the loop reports the
        // failures.
        if (!settled.wait()) {
            state.SkipWithError("request not answered");
            break;
        }
    }
    if (done != int(state.iterations()))
        state.SkipWithError("requests failed");
    state.SetItemsProcessed(done);
}

void BM_ClientRoundTrip(benchmark::State &state)
{
    FakeHttpServer server;
    server.on("GET", "/status", FakeHttpServer::Reply::json(200, QJsonObject{{"state", "ok"}, {"n", 1}}));
    server.listen();
    HttpClient client;
    client.setHeader("Content-Type", "application/json");
    roundTrips(state, server, client);
}
BENCHMARK(BM_ClientRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ClientRoundTripTls(benchmark::State &state)
{
    static TlsFixture tls;
    // The library may call this function several times while it looks for an iteration count; the
    // statics create the certificates once per process. The client gets only file paths, so the
    // fixture has to outlast the round trips.
    static const bool created = tls.create();
    if (!created) {
        state.SkipWithError("no TLS material");
        return;
    }
    FakeHttpServer server;
    server.setTls(tls.serverConfiguration(true));
    server.on("GET", "/status", FakeHttpServer::Reply::json(200, QJsonObject{{"state", "ok"}, {"n", 1}}));
    server.listen();
    HttpClient client;
    client.setHeader("Content-Type", "application/json");
    client.setTLSRootCA(tls.caCertPath());
    client.setTLSCert(tls.clientCertPath());
    client.setTLSKey(tls.clientKeyPath());
    roundTrips(state, server, client);
}
BENCHMARK(BM_ClientRoundTripTls)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    if (!benchrun::takeFlags(argc, argv))
        return 2;
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quiet);
    return benchrun::runCases();
}
