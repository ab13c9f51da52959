#pragma once

#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QUrl>

class ZIVReading;

// Client of one network camera running the licence-plate (ALPR) or the
// container-code (CCR) reader application.
class ZIVCamera : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString type READ type NOTIFY typeChanged)
    Q_PROPERTY(QString title READ title NOTIFY titleChanged)

public:
    enum Type { ALPR = 0, CCR = 1 };
    Q_ENUM(Type)

    // The outcome of one capture or one pushed reading.
    struct Result
    {
        QString message; // "" on success, else the error text
        QSharedPointer<ZIVReading> reading;
    };

    ZIVCamera(Type kind, const QUrl &url, QObject *parent = nullptr);
    ~ZIVCamera() override;

    const QString &type() const { return m_type; }
    Type type2() const { return m_kind; }
    const QString &title() const { return m_title; }
    const QUrl &url() const { return m_url; }

    void setType(const QString &type);
    void setTitle(const QString &title);

signals:
    void typeChanged();
    void titleChanged();

private:
    QString m_type;
    Type m_kind;
    QUrl m_url;
    QString m_title;
};

Q_DECLARE_METATYPE(ZIVCamera::Result)
