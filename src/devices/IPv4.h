#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

// IPv4 settings of one network interface: address, netmask, gateway and two
// name servers, all kept as text in one map whose keys are those of the
// network service's "ipv4" objects.
class IPv4 : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString address READ address WRITE setAddress NOTIFY addressChanged)
    Q_PROPERTY(QString gateway READ gateway WRITE setGateway NOTIFY gatewayChanged)
    Q_PROPERTY(QString mask READ mask WRITE setMask NOTIFY maskChanged)
    Q_PROPERTY(QString dns0 READ dns0 WRITE setDns0 NOTIFY dns0Changed)
    Q_PROPERTY(QString dns1 READ dns1 WRITE setDns1 NOTIFY dns1Changed)

public:
    explicit IPv4(QObject *parent = nullptr);

    QString address() const;
    QString gateway() const;
    QString mask() const;
    QString dns0() const;
    QString dns1() const;

    void setAddress(const QString &value);
    void setGateway(const QString &value);
    void setMask(const QString &value);
    void setDns0(const QString &value);
    void setDns1(const QString &value);

    // Takes the five values from a map with the keys "address", "netmask",
    // "gateway", "dns0" and "dns1"; a missing key gives an empty text.
    void fromMap(const QVariantMap &map);
    const QVariantMap &toMap() const;

signals:
    void addressChanged();
    void maskChanged();
    void gatewayChanged();
    void dns0Changed();
    void dns1Changed();

private:
    // Stores value under key; true when it differed from the stored text.
    bool store(const QString &key, const QString &value);

    QVariantMap m_map;
};
