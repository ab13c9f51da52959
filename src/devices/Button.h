#pragma once

#include "Deferred.h"

#include <QDateTime>
#include <QObject>

namespace manager {

class MIOBoard;

// The driver's push button on one GPIO input line: any level other than 0
// means pressed.
class Button : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isEnabled READ isEnabled NOTIFY isEnabledChanged)
    Q_PROPERTY(bool isPressed READ isPressed NOTIFY isPressedChanged)
    Q_PROPERTY(QDateTime lastPress READ lastPress NOTIFY lastPressChanged)

public:
    Button(MIOBoard &board, int gpio, QObject *parent = nullptr);

    bool isEnabled() const { return m_isEnabled; }
    bool isPressed() const { return m_isPressed; }
    QDateTime lastPress() const { return m_lastPress; }

public slots:
    void onGpioStateChanged(int pin, int state);
    void enable();
    void disable();
    // Resolved by the next press, rejected when sec seconds pass first
    // (sec below 1: no time limit).
    Deferred<> waitPress(int sec);
    Deferred<> waitPress();

signals:
    void isEnabledChanged();
    void isPressedChanged();
    void lastPressChanged();
    void pressed();
    void released();

private:
    void init();

    MIOBoard &m_board;
    int m_gpio;
    bool m_isEnabled = true;
    bool m_isPressed = false;
    QDateTime m_lastPress;
};

} // namespace manager
