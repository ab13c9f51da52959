// libFuzzer target for the parsing of the messages that cameras push.
//
// The first input byte picks the camera (plate or container, signalled or
// free-flow) and the path word; the rest is the pushed body. Every body is
// handed to the camera as the manager would hand it over, and whatever the
// camera then holds is written out in its JSON and text forms. A camera must
// never complete a reading when the body was not a JSON object, and never
// keep a half-filled reading of a body it dropped.

#include "Container.h"
#include "Plate.h"
#include "ZIVReading.h"

#include <QCoreApplication>
#include <QJsonDocument>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

struct Cameras
{
    std::unique_ptr<ZIVCamera> all[4];
    int uses = 0;

    Cameras() { rebuild(); }

    // Fresh cameras now and then, so that free-flow lists stay small.
    void rebuild()
    {
        const char *keys[] = {"alpr1", "alpr2", "ccr1", "ccr2"};
        const char *modes[] = {"signaled", "freeFlow", "signaled", ""};
        for (int i = 0; i < 4; ++i) {
            if (i < 2)
                all[i].reset(new Plate(ZIVCamera::ALPR, QUrl()));
            else
                all[i].reset(new Container(ZIVCamera::CCR, QUrl()));
            all[i]->setType(QString::fromLatin1(keys[i]));
            all[i]->setMode(QString::fromLatin1(modes[i]));
            all[i]->setFreeFlowSec(60);
        }
        uses = 0;
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    qInstallMessageHandler(quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Cameras cameras;
    if (size < 1)
        return 0;
    if (++cameras.uses > 2000)
        cameras.rebuild();

    static const char *paths[] = {"/plate", "/container", "/heartbeat", "/other"};
    ZIVCamera &camera = *cameras.all[data[0] & 3];
    const QString path = QString::fromLatin1(paths[(data[0] >> 2) & 3]);
    const QByteArray body(reinterpret_cast<const char *>(data + 1), int(size - 1));

    bool completed = false;
    QSharedPointer<ZIVReading> delivered;
    QObject::connect(&camera, &ZIVCamera::processDataFinished, &camera,
                     [&](const ZIVCamera::Result &result) {
                         completed = true;
                         delivered = result.reading;
                     });
    camera.handleTCPMessage(path, body);
    QObject::disconnect(&camera, &ZIVCamera::processDataFinished, &camera, nullptr);

    const bool isObject = QJsonDocument::fromJson(body).isObject();
    if (delivered) {
        check(isObject);
        check(delivered->type() == camera.type());
        delivered->toJson();
        delivered->toString();
    }
    if (completed && !delivered)
        check(!camera.currentReading()); // a dropped body leaves nothing half-filled

    camera.calcBestReading();
    if (const QSharedPointer<ZIVReading> best = camera.bestReading()) {
        QJsonDocument(best->toJson()).toJson();
        best->toString();
        camera.lastPlate();
    }
    return 0;
}
