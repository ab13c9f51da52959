#pragma once

#include "Deferred.h"
#include "HttpServer.h"
#include "ZIVCamera.h"
#include "ZIVReading.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

class Config;
class IPv4;

namespace manager {

class MqttClient;
class Network;

// Owns the terminal's cameras (keys "alpr1", "alpr2", "ccr1", "ccr2"): builds
// them from the configuration and again on every "cameras/" change, runs the
// server the cameras push their results to and routes each push to the camera
// whose address sent it, keeps the cameras' push address in step with the
// Ethernet address, and runs captures.
//
// A capture keeps its own id and readings; each camera runs the captures
// asked of it one after the other. A capture always settles: a camera that
// a rebuild deletes mid-capture simply contributes nothing.
class CameraManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantList camerasIPsList READ camerasIPsList NOTIFY camerasIPsChanged)

public:
    using ReadingsMap = QMap<QString, QSharedPointer<ZIVReading>>;

    static const QStringList CAMERA_TYPES;
    // The wait for a signalled camera's pushed result when
    // "cameras/responseTimeoutMsec" is absent and so is "cameras/cameraPostTimeoutMsec".
    static constexpr int DefaultPostTimeoutMsec = 10000;

    CameraManager(Config &config, MqttClient &mqtt, Network &network, QObject *parent = nullptr);
    ~CameraManager() override;

    // One capture over the cameras of those keys (all when empty) under that
    // id (a fresh UUID when empty). Never rejected.
    Deferred<ReadingsMap> cameraProcess(const QString &id, const QStringList &keys);
    // The trigger stage of a capture, under the id of the latest capture.
    Deferred<QList<ZIVCamera::Result>> cameraTriggerReceived(const QStringList &keys);
    // Merges results into the readings map of the latest capture.
    void parseCameraResults(const QList<ZIVCamera::Result> &results);

    void initCameras();
    void setPort(int port);
    int port() const { return m_port; }

    QList<ZIVCamera *> list() const;
    ZIVCamera *find(const QString &key) const;
    QVariantList camerasIPsList() const;

    const QString &terminalAddress() const { return m_terminalAddress; }
    const QString &captureId() const { return m_captureId; }
    ReadingsMap readingsMap() const { return m_readingsMap; }
    HttpServer &server() { return m_server; }

    // The wait given to a signalled camera for its pushed result.
    int postWaitMsec() const;

public slots:
    void cameraDiagnosticsTrigger();

signals:
    void camerasResultsChanged(QList<ZIVCamera::Result> results);
    void portChanged(int port);
    void camerasIPsChanged();
    void cameraStatusChanged();
    void diagnosticsTrigger(QString type, QString res);

private slots:
    void onConfigChanged(const QMap<QString, QVariant> &changes);

private:
    Deferred<QList<ZIVCamera::Result>> triggerStage(const QStringList &keys, const QString &captureId);
    void runStage(const QStringList &keys, const QString &captureId,
                  const Deferred<QList<ZIVCamera::Result>> &stage);
    static void merge(const QList<ZIVCamera::Result> &results, ReadingsMap &map);
    void acceptCameraPushes();
    void onRequest(const QHostAddress &peer, const HttpServer::Request &request);
    void onAddressChanged();
    QString settingsFile() const;

    Config &m_config;
    QPointer<IPv4> m_ipv4;
    MqttClient &m_mqtt;
    Network &m_network;
    int m_port = 0;
    QList<ZIVCamera *> m_list;            // every camera, in key order
    QHash<quint32, ZIVCamera *> m_cameras; // cameras by their literal IPv4 address
    ReadingsMap m_readingsMap;
    QString m_terminalAddress;
    QString m_captureId;
    HttpServer m_server;
};

} // namespace manager
