#pragma once

#include "SimCard.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

namespace manager {
class MqttClient;
}

// The card issuing machine of a lane, played on the broker: the RFID reader
// service and the card dispenser service, with one card moving between the
// cartridge, the RF position over the antenna, the mouth, the driver and the
// storage box. What the reader sees follows from where the dispenser put the card.
//
// Order of publications, which the terminal's proxies rely on:
// - reader calls: the new reader status, then the reply, then card events
//   (card found on the antenna after the field was switched on);
// - dispenser commands: the reply, then the new sensor status, then card events
//   (disposed) and the reader's view of the card arriving or leaving.
// Information and status go out retained, so a late subscriber sees them.
class CardMachineSimulator : public QObject
{
    Q_OBJECT

public:
    enum class Service { Rfid, Dispenser };
    // Where the card last taken from the cartridge (or inserted) is.
    enum class Place { Cartridge, RfPosition, Mouth, Taken, Box };
    // Reader states on the wire.
    enum ReaderState { ReaderInit = 0, ReaderIdle = 1, ReaderSearching = 2, ReaderCardFound = 3,
                       ReaderUpdating = 4, ReaderError = 5 };
    // Error codes of the simulated dispenser.
    enum DispenserError { ErrNoCard = 1, ErrCartridgeEmpty = 2, ErrJammed = 3, ErrDoorOpen = 4,
                          ErrCardInMouth = 5, ErrBadCommand = 9, ErrCardAlreadyInRf = 14 };

    struct Request
    {
        Service service = Service::Rfid;
        QString method;     // e.g. "/card/write", "/accept/enable"
        QString id;         // call id; empty for one-way messages
        QJsonObject params; // the request object
        QByteArray payload; // as received
    };

    static const QString ModelIssue;   // entry lane dispenser
    static const QString ModelCollect; // exit lane dispenser
    static constexpr int BlankCardType = 4;

    CardMachineSimulator(manager::MqttClient &mqtt, const QString &rfidRoot, const QString &dispenserRoot,
                         QObject *parent = nullptr);

    // ---- controls ----
    void setModel(const QString &model);
    void setCartridge(int count, int capacity = 100);
    void setJammed(bool jammed);
    void setDoorOpen(bool open);
    // A broken mouth sensor never reports a card in the mouth.
    void setMouthSensorBroken(bool broken);
    // A service that is down publishes {"service": false} and answers nothing.
    void setServiceUp(Service service, bool up);
    // Forces the reader's state (e.g. updating, error) until cleared; its calls fail with the text.
    void setReaderFault(int state, const QString &error);
    void clearReaderFault();
    // The next call of that method is answered with an error (RFID: "what" = text);
    // with performAnyway the machine still does what was asked.
    void refuseNext(Service service, const QString &method, int code, const QString &text,
                    bool performAnyway = false);
    // The next call of that method gets no answer.
    void leaveNextUnanswered(Service service, const QString &method);
    // The next call of that method is carried out and answered msec later.
    void answerNextLate(Service service, const QString &method, int msec);
    // The next retract (mouth to RF position) stops short: the card lies over
    // the antenna, which reads it, and the sensors report it there, but its end
    // still sticks out of the mouth, where the driver can pull it out.
    void retractNextShort() { m_retractShort = true; }
    // The driver pulls the card out of the mouth (or one a retract left within
    // reach). False when no card is there.
    bool driverTakesCard();
    // A technician takes a card left on the RF position or in the mouth out of
    // the transport by hand and drops it into the storage box. False when none is there.
    bool technicianBoxesCard();
    // The driver pushes a card into the mouth; the dispenser takes it onto the RF
    // position when acceptance is on and the transport is free. A document without
    // "template" is a blank card.
    bool driverInsertsCard(const QJsonObject &document);
    // The next publication of that service's topic (root + suffix, e.g.
    // "/card/inserted") is lost on its way: the machine acts, nobody hears it.
    void loseNext(Service service, const QString &suffix);
    // A card lies on the RF position, as one left there after a jam or put in
    // while the terminal was down: only the status tells of it. False when the
    // transport is not free.
    bool leaveCardOnAntenna(const QJsonObject &document);

    // ---- observation ----
    Place cardPlace() const { return m_place; }
    // The card last taken from the cartridge or inserted, with its whole log.
    SimCard card() const { return m_card; }
    QList<SimCard> boxCards() const { return m_box; }
    int cartridgeCount() const { return m_cartridgeCount; }
    bool acceptEnabled() const { return m_acceptEnabled; }
    bool jammed() const { return m_jammed; }
    bool doorOpen() const { return m_doorOpen; }
    bool rfOn() const { return m_rfOn; }
    int readerState() const;
    bool serviceUp(Service service) const;
    QList<Request> requests() const { return m_requests; }
    QList<Request> requests(Service service, const QString &method) const;
    void clearRequests() { m_requests.clear(); }

    // Publishes information and status of both services again (done on every connection).
    void publishAll();

signals:
    void requestReceived(const CardMachineSimulator::Request &request);

private slots:
    void onReceived(const QByteArray &payload, const QByteArray &from);

private:
    struct Refusal
    {
        int code = 0;
        QString text;
        bool performAnyway = false;
        bool unanswered = false;
        int lateMsec = 0;
    };

    QString root(Service service) const { return service == Service::Rfid ? m_rfidRoot : m_dispenserRoot; }
    static QString key(Service service, const QString &method);
    void handle(const Request &request);

    void rfidCall(const Request &request, const QJsonObject *replyOverride);
    void dispenserCall(const Request &request, const QJsonObject *replyOverride);
    void respond(const Request &request, const QJsonObject &natural, const QJsonObject *replyOverride);
    static QJsonObject rfidOk(const QJsonObject &data = QJsonObject());
    static QJsonObject rfidError(const QString &what);
    static QJsonObject dispenserOk();
    static QJsonObject dispenserError(int code, const QString &description);

    // The card arrived at or left the antenna: what the reader reports.
    void readerSeesCard(bool wasOnRf);
    void announceCardFound();

    void publish(Service service, const QString &suffix, const QJsonObject &payload, bool retain = false);
    void publishRfidInfo();
    void publishRfidStatus(int state);
    void publishDispenserInfo();
    void publishDispenserStatus();
    QString cartridgeText() const;
    QString nextUid();

    manager::MqttClient &m_mqtt;
    QString m_rfidRoot;
    QString m_dispenserRoot;

    // Machine
    QString m_model = ModelIssue;
    int m_cartridgeCount = 100;
    int m_cartridgeCapacity = 100;
    bool m_jammed = false;
    bool m_doorOpen = false;
    bool m_mouthSensorBroken = false;
    bool m_acceptEnabled = false;
    Place m_place = Place::Cartridge;
    bool m_retractShort = false;
    // The card on the RF position can still be pulled out of the mouth.
    bool m_withinReach = false;
    SimCard m_card;
    QList<SimCard> m_box;
    quint64 m_uidCounter = 0;

    // Reader
    bool m_rfOn = false;
    bool m_autoread = false;
    int m_faultState = -1;
    QString m_faultError;

    bool m_rfidUp = true;
    bool m_dispenserUp = true;

    QHash<QString, QList<Refusal>> m_refusals;
    QHash<QString, int> m_losses;
    QList<Request> m_requests;
};

Q_DECLARE_METATYPE(CardMachineSimulator::Request)
