/*
 * Builds the status document as one JSON object from the current values of the terminal's devices,
 * its back-office links and the maintenance login. build() collects the cameras and the card
 * back-office first, then reads the other devices and assembles the result; publishing is left to
 * the caller. The caller's StoreReads carries the store's values from one call to the next, so
 * that a locked database need not hold up later documents. The device pointers are used without a
 * null check, so the terminal must have its devices before build() is called.
 */
#include "StatusDocument.h"

#include "Barrier.h"
#include "Button.h"
#include "CameraManager.h"
#include "CardBO.h"
#include "Database.h"
#include "ESB.h"
#include "Loop.h"
#include "SessionManager.h"
#include "StorageBox.h"
#include "Terminal.h"
#include "Utils.h"
#include "ZIVCamera.h"
#include "Zone.h"

#include <QJsonArray>
#include <QMetaEnum>

// Uses the same "service" key that build() sets to true, so a reader can tell the two documents
// apart by that key alone.
const QByteArray StatusDocument::Will = QByteArrayLiteral("{\"service\": false}");

namespace {

// Gives the enumerator's name as declared, so renaming one changes the published text. The enum
// must be registered with Qt's meta-object system, and a value without an enumerator gives an
// empty string.
template<class Enum>
QString enumKey(Enum value)
{
    return QString::fromLatin1(QMetaEnum::fromType<Enum>().valueToKey(int(value)));
}

QJsonValue optionalText(const QString &text)
{
    return Utils::strToJson(text, QStringList());
}

QJsonObject cardBoObject(Terminal &terminal, StatusDocument::StoreReads *last)
{
    Backend::CardBO *bo = terminal.cardBO();
    Backend::Database *db = terminal.database();
    // Each read that would wait on the lock, or waited it out, gives the
    // value of the last publication instead; the first lock met stops the
    // reads that follow.
    const bool keep = last && last->valid;
    // Starts from the last values, so a skipped read needs no further handling. Without valid
    // earlier values there is nothing to fall back on, and each read runs even if it has to wait.
    StatusDocument::StoreReads reads = keep ? *last : StatusDocument::StoreReads();
    const auto read = [&](auto &value, const auto &readValue) {
        if (keep && db->isLocked())
            return;
        const auto fresh = readValue();
        // Checked again because the lock may have been taken since the first check. If the last
        // pending count was 3 and the database is locked now, 3 is published again, while a
        // blacklist version read before the lock stays fresh.
        if (!(keep && db->isLocked()))
            value = fresh;
    };
    read(reads.blacklist, [bo] { return bo->blacklistVer(); });
    read(reads.pending, [bo] { return bo->pendingCount(); });
    read(reads.failed, [db] { return db->transCount(QStringLiteral("FAILED")); });
    // Kept and fresh values are stored together and become the fallback for the next call. A null
    // last means that nothing is remembered.
    reads.valid = true;
    if (last)
        *last = reads;
    return QJsonObject{
        {"state", enumKey(bo->state())},
        {"reason", optionalText(bo->reason())},
        {"lastComms", Utils::dateToJson(bo->lastComms())},
        {"blacklist", reads.blacklist},
        {"pending", reads.pending},
        {"failed", reads.failed},
    };
}

QJsonArray camerasArray(Terminal &terminal)
{
    QJsonArray cameras;
    for (ZIVCamera *camera : terminal.cameras()->list()) {
        const QString plate = camera->lastPlate();
        // An empty plate becomes JSON null instead of "", so the key is present for each camera.
        // Without cameras the array is empty.
        cameras.append(QJsonObject{
            {"name", camera->type().toLower()},
            {"type", enumKey(camera->type2()).toLower()},
            {"state", camera->status().toLower()},
            {"lastTrigger", Utils::dateToJson(camera->lastTrigger())},
            {"lastPlate", plate.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(plate)},
        });
    }
    return cameras;
}

} // namespace

QJsonObject StatusDocument::build(Terminal &terminal, const SessionManager *sessions, StoreReads *last)
{
    const QJsonArray cameras = camerasArray(terminal);
    const QJsonObject cardBo = cardBoObject(terminal, last);

    const manager::Barrier *barrier = terminal.barrier();
    const QJsonObject barrierObject{
        {"state", enumKey(barrier->state())},
        {"isOpen", barrier->isOpen()},
        {"isPriority", barrier->isPriority()},
        {"lastChange", Utils::dateToJson(barrier->lastChange())},
    };
    const manager::Button *button = terminal.button();
    const QJsonObject buttonObject{
        {"isPressed", button->isPressed()},
        {"lastChange", Utils::dateToJson(button->lastPress())},
    };
    const manager::Loop *loop = terminal.loop();
    const QJsonObject loopObject{
        {"isOccupied", loop->isOccupied()},
        {"lastChange", Utils::dateToJson(loop->lastChange())},
    };
    const StorageBox *box = terminal.storageBox();
    const QJsonObject boxObject{
        {"capacity", box->capacity()},
        {"count", box->count()},
        {"level", box->level()},
        {"percent", box->levelPercent()},
    };
    const Backend::ESB *esb = terminal.esb();
    const QJsonObject esbObject{
        {"state", enumKey(esb->state())},
        {"reason", optionalText(esb->reason())},
        {"lastComms", Utils::dateToJson(esb->lastComms())},
        {"version", optionalText(esb->version())},
    };
    const Zone *zone = terminal.zone();
    const QJsonObject zoneObject{
        {"isEnabled", zone->isEnabled()},
        {"isOccupied", zone->isOccupied()},
        {"lastChange", Utils::dateToJson(zone->lastChange())},
    };

    // "technician" is false when no session manager was given. "error" carries the terminal's
    // reason as plain text, without the optionalText() conversion used for the back-office
    // reasons. JSON numbers are held as doubles here, so the uptime is converted explicitly; whole
    // numbers stay exact up to 2^53.
    return QJsonObject{
        {"cardBo", cardBo},
        {"cameras", cameras},
        {"barrier", barrierObject},
        {"button", buttonObject},
        {"loop", loopObject},
        {"box", boxObject},
        {"esb", esbObject},
        {"zone", zoneObject},
        {"cardLevel", terminal.cardLevel()},
        {"cardLevel%", terminal.cardLevelPercent()},
        {"uptime", double(terminal.uptime())},
        {"state", enumKey(terminal.state())},
        {"error", terminal.reason()},
        {"occupied", terminal.isOccupied()},
        {"technician", sessions && sessions->sessionActive()},
        {"service", true},
    };
}
