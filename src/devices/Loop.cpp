/*
 * Turns level changes of one GPIO line into occupied, present and left signals. The board polls
 * the line and signals each change, and this object filters them by pin.
 */
#include "Loop.h"

#include "MIOBoard.h"

#include <QDebug>

namespace manager {

Loop::Loop(MIOBoard &board, int gpio, QObject *parent)
    : QObject(parent)
    , m_board(board)
    , m_gpio(gpio)
{
    init();
}

void Loop::init()
{
    connect(&m_board, &MIOBoard::gpioStateChanged, this, &Loop::onGpioStateChanged);
    m_board.setGpioDir(m_gpio, 1);
    // Sets the starting state without a signal or a time; a failed read gives -1 and counts as not
    // occupied.
    m_isOccupied = m_board.gpioState(m_gpio) > 0;
}

void Loop::onGpioStateChanged(int pin, int state)
{
    if (pin != m_gpio)
        return;
    qInfo().noquote().nospace() << "[Loop] Magnetic Loop state changed : " << (state ? "occupied" : "not-occupied");
    m_lastChange = QDateTime::currentDateTime();
    if (state) {
        m_isOccupied = true;
        emit isOccupiedChanged();
        emit vehiclePresent();
    } else {
        m_isOccupied = false;
        emit isOccupiedChanged();
        emit vehicleLeft();
    }
}

} // namespace manager
