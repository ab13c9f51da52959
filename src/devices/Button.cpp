/*
 * Turns level changes on one GPIO line into press and release signals. init connects to the board
 * first and then reads the starting level; after that, onGpioStateChanged filters the board's
 * changes by pin and by the enabled flag. waitPress builds on the pressed signal, so while the
 * button is disabled a press does not resolve a wait, though its time limit keeps running.
 */
#include "Button.h"

#include "MIOBoard.h"
#include "Utils.h"

#include <QDebug>
#include <QSharedPointer>
#include <QTimer>

namespace manager {

Button::Button(MIOBoard &board, int gpio, QObject *parent)
    : QObject(parent)
    , m_board(board)
    , m_gpio(gpio)
{
    init();
}

void Button::init()
{
    connect(&m_board, &MIOBoard::gpioStateChanged, this, &Button::onGpioStateChanged);
    m_board.setGpioDir(m_gpio, 1);
    m_isPressed = m_board.gpioState(m_gpio) > 0;
}

void Button::onGpioStateChanged(int pin, int state)
{
    if (pin != m_gpio || !m_isEnabled)
        return;
    qInfo().noquote().nospace() << "[Button] User button state changed : " << (state ? "pressed" : "released");
    if (state) {
        // State and time are stored before the signals go out, so a directly connected slot
        // already reads the new values.
        m_isPressed = true;
        m_lastPress = QDateTime::currentDateTime();
        emit lastPressChanged();
        emit isPressedChanged();
        emit pressed();
    } else {
        m_isPressed = false;
        emit isPressedChanged();
        emit released();
    }
}

void Button::enable()
{
    if (m_isEnabled)
        return;
    qInfo().noquote().nospace() << "[Button] User button enabled";
    m_isEnabled = true;
    emit isEnabledChanged();
}

void Button::disable()
{
    if (!m_isEnabled)
        return;
    qInfo().noquote().nospace() << "[Button] User button disabled";
    m_isEnabled = false;
    emit isEnabledChanged();
}

Deferred<> Button::waitPress()
{
    return waitPress(300);
}

Deferred<> Button::waitPress(int sec)
{
    Deferred<> result;
    auto *timer = new QTimer(this);
    // Each wait ends only its own press connection, so overlapping waits
    // settle independently.
    auto connection = QSharedPointer<QMetaObject::Connection>::create();

    *connection = connect(this, &Button::pressed, this, [result, timer, connection]() {
        QObject::disconnect(*connection);
        // deleteLater leaves the timer alive until control returns to the event loop; stopping it
        // first keeps a late timeout from rejecting a settled wait.
        timer->stop();
        timer->deleteLater();
        result.resolve();
    });
    connect(timer, &QTimer::timeout, this, [result, timer, connection]() {
        QObject::disconnect(*connection);
        timer->stop();
        timer->deleteLater();
        result.reject();
    });

    // Without a limit the timer is never started, and the press handler is what deletes it.
    if (sec < 1)
        return result;
    timer->setSingleShot(true);
    timer->setInterval(Utils::secondsToMsec(sec));
    timer->start();
    return result;
}

} // namespace manager
