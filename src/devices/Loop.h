#pragma once

#include <QDateTime>
#include <QObject>

namespace manager {

class MIOBoard;

// The induction loop of the lane on one GPIO input line: a vehicle on the
// loop drives the line active (any level other than 0).
class Loop : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isOccupied READ isOccupied NOTIFY isOccupiedChanged)
    Q_PROPERTY(QDateTime lastChange READ lastChange NOTIFY isOccupiedChanged)

public:
    Loop(MIOBoard &board, int gpio, QObject *parent = nullptr);

    bool isOccupied() const { return m_isOccupied; }
    QDateTime lastChange() const { return m_lastChange; }

public slots:
    void onGpioStateChanged(int pin, int state);

signals:
    void isOccupiedChanged();
    void vehiclePresent();
    void vehicleLeft();

private:
    void init();

    MIOBoard &m_board;
    int m_gpio;
    bool m_isOccupied = false;
    QDateTime m_lastChange;
};

} // namespace manager
