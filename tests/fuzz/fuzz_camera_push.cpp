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
#include <QJsonObject>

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

namespace {

// A reading delivered earlier, held on across a rebuild of the cameras as
// the session holds one until the passage record is built.
struct Kept
{
    QSharedPointer<ZIVReading> reading;
    QString key;
    bool plateForm = false;

    void keep(const QSharedPointer<ZIVReading> &r)
    {
        reading = r;
        key = r->cameraKey();
        plateForm = r->toJson().contains(QStringLiteral("plate"));
    }

    // Its form does not depend on its camera still existing. (Its content may
    // have changed since: a best-reading choice copies hazard plates into it.)
    void use() const
    {
        if (!reading)
            return;
        check(reading->cameraKey() == key);
        check(reading->type() == key);
        const QJsonObject json = reading->toJson();
        check(json.contains(QStringLiteral("plate")) == plateForm);
        check(json.value(QStringLiteral("type")).toString() == key);
        check(!reading->toString().isEmpty());
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Cameras cameras;
    static Kept kept;
    if (size < 1)
        return 0;
    // The upper bits all set: the configuration changed, every camera is rebuilt.
    if (++cameras.uses > 2000 || (data[0] & 0xF0) == 0xF0) {
        cameras.rebuild();
        kept.use();
        check(!kept.reading || !kept.reading->camera());
        // No event loop runs here: what the cameras left to be deleted later
        // goes now, or it piles up over the run until the memory limit.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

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
        check(delivered->cameraKey() == camera.type());
        kept.keep(delivered);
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
