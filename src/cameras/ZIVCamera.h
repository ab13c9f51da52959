#pragma once

#include "Deferred.h"
#include "HttpClient.h"
#include "ReadingFields.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <initializer_list>
#include <optional>

class ZIVReading;

// Client of one network camera running the licence-plate (ALPR) or the
// container-code (CCR) reader application. It polls the camera's device
// information, triggers it and waits for the result it pushes to the
// terminal's server (signalled mode), keeps the recent readings of a
// free-flow camera, and rewrites and uploads the camera's XML configuration.
//
// Captures on one camera run one after the other: each has its own trigger
// id, re-send budget and reading, and a capture always starts from an empty
// current reading. Configuration updates run one after the other too; while
// one runs, only the latest request is kept for afterwards.
class ZIVCamera : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString firmwareVersion READ firmwareVersion NOTIFY firmwareVersionChanged)
    Q_PROPERTY(QString zoradId READ zoradId NOTIFY zoradIdChanged)
    Q_PROPERTY(QString lastPlate READ lastPlate NOTIFY lastReadingChanged)
    Q_PROPERTY(QString model READ model NOTIFY modelChanged)
    Q_PROPERTY(QString serialNumber READ serialNumber NOTIFY serialNumberChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString type READ type NOTIFY typeChanged)
    Q_PROPERTY(QString title READ title NOTIFY titleChanged)
    Q_PROPERTY(QDateTime lastCommunication READ lastCommunication NOTIFY statusChanged)
    Q_PROPERTY(QDateTime lastTrigger READ lastTrigger NOTIFY lastTriggerChanged)

public:
    enum Type { ALPR = 0, CCR = 1 };
    Q_ENUM(Type)

    // The outcome of one capture or one pushed reading.
    struct Result
    {
        QString message; // "" on success, else the error text
        QSharedPointer<ZIVReading> reading;
    };

    // Pushed bodies above this size are dropped unread.
    static constexpr int MaxMessageSize = 8 * 1024 * 1024;
    // A free-flow reading stamped further ahead of the terminal's clock than
    // this never counts as fresh: the camera's clock is wrong.
    static constexpr qint64 MaxStampAheadMsec = 5000;
    // Captures that may wait behind the running one; more are refused at once.
    static constexpr int MaxWaitingCaptures = 4;
    // A capture ends at the latest this long after its own limits (every
    // trigger attempt's time-out, then the wait for the pushed result).
    static constexpr int CaptureDeadlineGraceMsec = 1000;

    ZIVCamera(Type kind, const QUrl &url, QObject *parent = nullptr);
    ~ZIVCamera() override;

    const QString &type() const { return m_type; }
    Type type2() const { return m_kind; }
    const QString &mode() const { return m_mode; }
    const QString &title() const { return m_title; }
    const QUrl &url() const { return m_url; }
    const QString &status() const { return m_status; }
    const QString &model() const { return m_model; }
    const QString &firmwareVersion() const { return m_firmwareVersion; }
    const QString &serialNumber() const { return m_serialNumber; }
    const QString &zoradId() const { return m_zoradId; }
    const QDateTime &lastCommunication() const { return m_lastCommunication; }
    const QDateTime &lastTrigger() const { return m_lastTrigger; }
    int freeFlowSec() const { return m_freeFlowSec; }
    int responseTimeoutMsec() const { return m_responseTimeoutMsec; }
    int statusIntervalMsec() const { return m_statusIntervalMsec; }
    const QString &triggerId() const { return m_triggerId; }
    QSharedPointer<ZIVReading> bestReading() const { return m_bestReading; }
    QSharedPointer<ZIVReading> currentReading() const { return m_currentReading; }
    const QList<QSharedPointer<ZIVReading>> &readings() const { return m_readings; }
    // The best reading's plate (ALPR) or container code (CCR); "" without one.
    QString lastPlate() const;
    // The camera's HTTP client, whose headers persist between requests.
    const HttpClient &httpClient() const { return m_http; }

    void setMode(const QString &mode);
    void setType(const QString &type);
    void setTitle(const QString &title);
    void setUrl(const QUrl &url);
    void setFreeFlowSec(int seconds);
    void setResponseTimeoutMsec(int msec);
    void setStatusIntervalMsec(int msec);

    void stop();

    // One capture in signalled mode: trigger (re-sent up to `retries` times
    // while it fails), then wait up to waitMsec for the pushed result. Queued
    // behind a capture that is still running on this camera; refused at once
    // when MaxWaitingCaptures already wait. A capture that has not ended by
    // (retries + 1) x the request time-out + waitMsec (+ a grace) ends as its
    // wait's time-out ends it.
    Deferred<ZIVCamera::Result> startCameraProcess(const QString &id, int retries, int waitMsec);

    // One message pushed by this camera to the terminal's server.
    void handleTCPMessage(const QString &path, const QByteArray &body);
    virtual bool processData(const QByteArray &body, const QSharedPointer<ZIVReading> &reading) = 0;
    void processHeartbeatMessage(const QByteArray &body);

    void retrieveCameraInfo();
    void parseCameraInfo(const QByteArray &answer);

    // Free-flow readings. The list holds only the readings that arrived
    // within the retention period (by the terminal's clock) and are not
    // stamped ahead of it by more than MaxStampAheadMsec.
    void addReading(const QSharedPointer<ZIVReading> &reading);
    void removeOldReadings(qint64 nowMsecsSinceEpoch);
    // How far ahead of its arrival the last reading dropped for its stamp was
    // stamped, in msec, when it arrived within the retention period before
    // `nowMsecsSinceEpoch`; 0 when none did.
    qint64 stampAheadWithin(qint64 nowMsecsSinceEpoch) const;
    bool isFresh(const ZIVReading &reading, qint64 nowMsecsSinceEpoch) const;
    void calcBestReading();

    // Downloads the camera's XML configuration, rewrites it from the settings
    // file and the terminal's address and port, and uploads it. While the
    // terminal's address is unknown (empty) the push address ("url") is left
    // as downloaded and everything else is written.
    void updateCameraConfiguration(const QString &settingsFile, const QString &terminalAddress, int serverPort);
    Deferred<int, QJsonValue> downloadConfiguration(const QUrl &url, const QString &settingsFile,
                                                    const QString &terminalAddress, int serverPort);
    QByteArray parseCameraXMLData(const QByteArray &document, const QString &settingsFile,
                                  const QString &terminalAddress, int serverPort);
    Deferred<int, QJsonValue> uploadConfiguration(const QUrl &url, const QJsonValue &document);

    // The camera application's folder: "/local/Vaxreader/", "/local/Vaxcontainer/" or "".
    QString folder() const;
    // The settings file's place: always under the program's directory.
    static QString settingsFilePath(const QString &settingsFile);

signals:
    void retrieveTriggerDataSignal(const QString &type, const ZIVReading *cameraData);
    void typeChanged();
    void modeChanged();
    void titleChanged();
    void urlChanged();
    void modelChanged();
    void firmwareVersionChanged();
    void zoradIdChanged();
    void serialNumberChanged();
    void statusChanged();
    void processDataFinished(ZIVCamera::Result result);
    void lastTriggerChanged();
    void lastReadingChanged();

protected:
    void setStatus(const QString &status);
    void setModel(const QString &model);
    void setFirmwareVersion(const QString &version);
    void setSerialNumber(const QString &serial);
    void setZoradId(const QString &id);
    void setLastCommunication(const QDateTime &time);

    // "[ZIVCamera] [<key>] " for log lines.
    QString prefix() const;

    // The body as a JSON object whose members fit the tables' field types;
    // false (and a warning) for anything else.
    bool parseMessage(const QByteArray &body, std::initializer_list<ReadingFields::Table> tables,
                      QJsonObject *message) const;

private:
    struct Capture
    {
        QString id;
        int retries = 0;
        int waitMsec = 0;
        Deferred<ZIVCamera::Result> result;
    };
    struct ConfigRequest
    {
        QString settingsFile;
        QString terminalAddress;
        int serverPort = 0;
    };

    QUrl requestUrl(const QString &path) const;
    void startNextCapture();
    void sendCameraTrigger(const QUrl &url, quint64 capture);
    void onTriggerAnswered(quint64 capture);
    void finishCapture(quint64 capture, bool success, const ZIVCamera::Result &result);
    Deferred<ZIVCamera::Result> waitTCPDataMessage(int waitMsec, quint64 capture);
    void onCaptureDeadline();
    // Ends the wait for a pushed result: the plate in hand for a plate camera, else a time-out.
    ZIVCamera::Result expire(bool *success);
    void onProcessDataFinished(const ZIVCamera::Result &result);
    void runConfigurationUpdate(const ConfigRequest &request);
    void endConfigurationUpdate();

    QString m_type;
    Type m_kind;
    QString m_mode;
    QUrl m_url;
    HttpClient m_http;
    int m_freeFlowSec = 0;
    int m_retriesLeft = 0;
    int m_responseTimeoutMsec = 0;
    int m_statusIntervalMsec = 0;
    QDateTime m_lastCommunication;
    QString m_firmwareVersion;
    QString m_zoradId;
    QString m_model;
    QString m_serialNumber;
    QString m_status = QStringLiteral("OFF");
    QString m_title;
    QString m_triggerId;
    QTimer m_statusTimer;
    QDateTime m_lastTrigger;
    QList<QSharedPointer<ZIVReading>> m_readings;
    // The last free-flow reading dropped for a stamp ahead: its arrival and
    // how far ahead it was stamped; when that was last logged.
    qint64 m_stampAheadArrival = 0;
    qint64 m_stampAheadMsec = 0;
    QElapsedTimer m_stampAheadLogged;
    QSharedPointer<ZIVReading> m_currentReading;
    QSharedPointer<ZIVReading> m_bestReading;

    // Captures: the front one runs; the others wait their turn.
    QList<Capture> m_captures;
    quint64 m_captureSerial = 0; // number of the running capture; late answers compare it
    bool m_captureRunning = false;
    QTimer m_captureDeadline;
    bool m_waiting = false;                       // the running capture's trigger went through
    std::optional<ZIVCamera::Result> m_early;     // a result pushed before the trigger's answer

    bool m_configUpdating = false;
    std::optional<ConfigRequest> m_nextConfig;
};

Q_DECLARE_METATYPE(ZIVCamera::Result)
