#pragma once

#include "MqttServiceSimulator.h"

#include <QJsonObject>
#include <QString>

namespace sim {

// Another terminal's application as its peer sees it: publishes the "/info"
// and "/status" documents, retained, under the terminal's base topic. Every
// control changes the status and publishes it again, as the application
// publishes at every change.
class PeerTerminalSimulator : public MqttServiceSimulator
{
    Q_OBJECT

public:
    // Under which key the status carries the card level percentage: terminals
    // write "cardLevel%"; "cardLevelPercent" is the other spelling.
    enum class CardLevelKey { Percent, Word, Both };

    explicit PeerTerminalSimulator(const QString &baseTopic = QStringLiteral("orvo/ui"), QObject *parent = nullptr);

    // Identity of the "/info" document's "terminal" object.
    void setIdentity(const QString &type, const QString &serialNum, const QString &customsId,
                     const QString &customsName, const QString &locationId, const QString &locationName);
    bool publishInfo();

    bool setOccupied(bool occupied);
    bool setState(const QString &state, const QString &error = QString());
    bool setBarrierOpen(bool open);
    bool setUptime(int seconds);
    // Level word and percentage, under the chosen key(s).
    bool setCardLevel(const QString &level, int percent, CardLevelKey key = CardLevelKey::Percent);
    // Publishes the last will's document, {"service": false}: the application is gone.
    bool setServiceDown();
    // Back up: the full status with "service" true.
    bool setServiceUp();

    // Publishes any payload on base + suffix ("/status", "/info"), retained like the documents.
    bool publishRaw(const QString &suffix, const QByteArray &payload);
    // Removes the retained documents from the broker.
    bool clearRetained();

    QJsonObject info() const;
    QJsonObject status() const;
    bool publishStatus();

protected:
    void handle(const QString &suffix, const MqttMessage &message) override;

private:
    QJsonObject m_terminal;
    bool m_service = true;
    bool m_occupied = false;
    QString m_state = QStringLiteral("Ready");
    QString m_error;
    bool m_barrierOpen = false;
    int m_uptime = 0;
    QString m_cardLevel = QStringLiteral("EMPTY");
    int m_cardLevelPercent = 0;
    CardLevelKey m_cardLevelKey = CardLevelKey::Percent;
};

} // namespace sim
