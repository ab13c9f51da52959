#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

class QTcpServer;
class QTcpSocket;

// One network camera with its reader application, for tests and the simulated
// lane: an HTTP endpoint on its own loopback address (127.0.0.N) that answers
// the device-information, trigger and configuration requests, and pushes its
// readings to the terminal's camera server from that same address.
//
// A plate camera serves "/local/Vaxreader/", a container camera
// "/local/Vaxcontainer/"; both answer POST "/axis-cgi/basicdeviceinfo.cgi".
// With credentials set, every request without the right Basic authorization
// gets 401 with a Basic challenge.
//
// When triggered it pushes the messages of setTriggerPushes() (by default one
// plate message, or one container message) to the push target: the one set by
// setPushTarget(), or else the "url" attribute that the last uploaded
// configuration carries.
class CameraSimulator : public QObject
{
    Q_OBJECT

public:
    enum Kind { PlateCamera, ContainerCamera };

    struct Request
    {
        QByteArray method;
        QString path;      // without the query
        QUrlQuery query;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;

        QByteArray header(const QByteArray &name) const; // case-insensitive; empty when absent
    };

    // How to answer the requests of one path.
    struct Answer
    {
        int status = 0;       // 0: the normal answer
        bool silent = false;  // never answer (the connection stays open)
        int delayMs = 0;
    };

    struct Push
    {
        QString path;   // e.g. "/plate", "/container", "/heartbeat"
        QByteArray body;
        int delayMs = 0; // after the previous push (or the trigger)
    };

    CameraSimulator(Kind kind, const QHostAddress &address, QObject *parent = nullptr);
    ~CameraSimulator() override;

    // Listens on the camera's address; a port of 0 picks a free one.
    bool listen(quint16 port = 0);
    void close();
    QHostAddress address() const { return m_address; }
    quint16 port() const;
    // "http://[user:password@]address:port".
    QUrl url() const;
    QString folder() const;

    void setCredentials(const QString &user, const QString &password);
    void setDeviceInfo(const QString &model, const QString &firmware, const QString &serial);
    void setConfiguration(const QByteArray &xml);
    QByteArray configuration() const { return m_configuration; }
    int uploads() const { return m_uploads; }

    // Standing answer for a path ("trigger.cgi", "alpr.cgi" or the full path);
    // queued answers come first, one per request.
    void setAnswer(const QString &path, const Answer &answer);
    void queueAnswer(const QString &path, const Answer &answer);

    void setPushTarget(const QHostAddress &host, quint16 port);
    QUrl pushTarget() const { return m_pushTarget; }
    void setTriggerPushes(const QList<Push> &pushes);

    // Pushes now, from the camera's own address, or from another one.
    void push(const QString &path, const QByteArray &body);
    void pushFrom(const QHostAddress &from, const QString &path, const QByteArray &body);
    // Pushes answered by the server so far.
    int pushesAnswered() const { return m_pushesAnswered; }
    int pushesFailed() const { return m_pushesFailed; }

    // Connections that the camera's clients hold open.
    int openConnections() const { return m_buffers.size(); }
    // Answers written so far (401 challenges included).
    int answersSent() const { return m_answersSent; }
    QList<Request> requests() const { return m_requests; }
    QList<Request> requests(const QString &pathEnd) const;
    void clearRequests() { m_requests.clear(); }
    // What it was asked and what it sent, a line a request: what a failing test shows.
    QString describe() const;

    // Message bodies as the reader applications send them, with small images.
    static QByteArray plateMessage(const QString &plate, double confidence = 0.9,
                                   const QDateTime &timestamp = QDateTime(), const QString &country = QStringLiteral("Greece"));
    static QByteArray hazardMessage(const QString &code, double confidence = 0.8,
                                    const QDateTime &timestamp = QDateTime());
    static QByteArray containerMessage(const QString &code, double confidence = 0.9,
                                       const QDateTime &timestamp = QDateTime());
    static QByteArray heartbeatMessage(const QString &serial, const QString &firmware, const QDateTime &date);
    // A small image as the applications send it: base64 JPEG-like text of about that many bytes.
    static QByteArray image(int bytes = 512, char seed = 'A');

signals:
    void requestReceived(const CameraSimulator::Request &request);
    void pushAnswered(int status);
    void pushFailed();

private:
    void onConnection();
    void onReadyRead(QTcpSocket *socket);
    void handle(QTcpSocket *socket, const Request &request);
    void reply(QTcpSocket *socket, const Request &request);
    void write(QTcpSocket *socket, int status, const QByteArray &body, const QByteArray &contentType,
               const QByteArray &extraHeader = QByteArray());
    Answer takeAnswer(const QString &path);
    void adoptPushTarget(const QByteArray &xml);
    void sendPushes(const QList<Push> &pushes, int index);

    Kind m_kind;
    QHostAddress m_address;
    QTcpServer *m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QString m_user;
    QString m_password;
    QString m_model = QStringLiteral("Simulated camera");
    QString m_firmware = QStringLiteral("1.0.0");
    QString m_serial = QStringLiteral("SIM0001");
    QByteArray m_configuration;
    int m_uploads = 0;
    QHash<QString, Answer> m_answers;
    QHash<QString, QList<Answer>> m_queued;
    QUrl m_pushTarget;
    bool m_pushTargetFixed = false;
    QList<Push> m_triggerPushes;
    bool m_triggerPushesSet = false;
    int m_answersSent = 0;
    int m_pushesAnswered = 0;
    int m_pushesFailed = 0;
    QList<Request> m_requests;
};

Q_DECLARE_METATYPE(CameraSimulator::Request)
Q_DECLARE_METATYPE(CameraSimulator::Push)
