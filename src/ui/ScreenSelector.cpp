/*
 * Chooses the screen and messages the driver sees, from lane and session state read through
 * ScreenInputs at the moment of choice. Session, zone and test events pass through the rules below
 * to setScreen() and setMessage(), which store the value and emit a change signal. A timed screen
 * runs on m_screenTimer, whose time-out leads back through reselect(). The class also listens to
 * its own screenChanged() to start the display-off countdown on the out-of-order screen and stop
 * it on others. Once m_held is set, the screen and message setters change nothing.
 */
#include "ScreenSelector.h"

#include "Config.h"

#include <QCoreApplication>
#include <QDebug>

#include <algorithm>
#include <climits>

namespace {

const char *const LogPrefix = "[GUIManager] ";

// The guards below compare m_screen with these exact strings, so a new spelling here must match
// the names that callers pass in.
const QString Busy = QStringLiteral("Busy");
const QString Login = QStringLiteral("Login");
const QString InitPage = QStringLiteral("InitPage");
const QString OutOfOrder = QStringLiteral("OutOfOrder");
const QString Settings = QStringLiteral("Settings");
const QString Success = QStringLiteral("Success");
const QString ErrorScreen = QStringLiteral("ErrorScreen");

// QT_TRANSLATE_NOOP only marks the text for extraction and leaves the source string as it is, so
// one constant serves both translate() and messageTr. Its context must equal the one in
// translate(), or the lookup falls back to the source text.
const char *const PleaseWait = QT_TRANSLATE_NOOP("GUIManager", "Please wait");
const char *const CollectCard = QT_TRANSLATE_NOOP("GUIManager", "Please collect your card");
const char *const ThankYou = QT_TRANSLATE_NOOP("GUIManager", "Thank you");

} // namespace

ScreenSelector::ScreenSelector(Config &config, const ScreenInputs &inputs, QObject *parent)
    : QObject(parent)
    , m_config(config)
    , m_inputs(inputs)
{
    m_screenTimer.setSingleShot(true);
    m_displayOffTimer.setSingleShot(true);
    connect(&m_screenTimer, &QTimer::timeout, this, &ScreenSelector::onScreenTimeout);
    connect(&m_displayOffTimer, &QTimer::timeout, this, &ScreenSelector::armDisplayOffStep);
    // Listening to its own signal lets both setScreen() overloads drive the display-off countdown.
    connect(this, &ScreenSelector::screenChanged, this, &ScreenSelector::onScreenChanged);
}

QString ScreenSelector::translate(const char *source)
{
    return QCoreApplication::translate("GUIManager", source);
}

void ScreenSelector::setScreen(const QString &name)
{
    // An unchanged name emits nothing, so a repeated out-of-order report does not restart the
    // display-off countdown. A running screen time-out also goes on; setIdleScreen() therefore
    // stops it first.
    if (name == m_screen || m_held)
        return;
    qInfo().noquote().nospace() << LogPrefix << "Setting screen : " << name;
    m_screen = name;
    m_screenTimer.stop();
    emit screenChanged();
}

void ScreenSelector::setScreen(const QString &name, int timeout)
{
    // An equal name is not filtered out here: showing the same screen again restarts its time-out
    // and emits screenChanged() once more.
    if (m_held)
        return;
    qInfo().noquote().nospace() << LogPrefix << "Setting screen : " << name << " (timeout=" << timeout << " msec)";
    m_screenTimer.start(timeout);
    m_screen = name;
    emit screenChanged();
}

void ScreenSelector::setMessage(const QString &text)
{
    if (text == m_message || m_held)
        return;
    m_message = text;
    emit messageChanged();
}

void ScreenSelector::setMessageTr(const QString &text)
{
    if (text == m_messageTr || m_held)
        return;
    m_messageTr = text;
    emit messageTrChanged();
}

void ScreenSelector::setPlate(const QString &text)
{
    // Unlike the messages, plate and container still change while the screen is held.
    if (text == m_plate)
        return;
    m_plate = text;
    emit plateChanged();
}

void ScreenSelector::setContainer(const QString &text)
{
    if (text == m_container)
        return;
    m_container = text;
    emit containerChanged();
}

void ScreenSelector::showTimed(const QString &name, int timeout, const char *source)
{
    setScreen(name, timeout);
    setMessage(translate(source));
    setMessageTr(QString::fromUtf8(source));
}

void ScreenSelector::setIdleScreen()
{
    // Stopped before any choice, because setScreen() ignores an unchanged name: a Busy screen from
    // Init would otherwise keep its 30000 ms time-out when a paused lane asks for Busy again.
    m_screenTimer.stop();
    if (m_inputs.maintenanceActive())
        return;
    // A card test holds the lane: the driver's idle screen would ask for a
    // button or a card that nothing takes until the test ends.
    if (m_inputs.lanePaused()) {
        showPleaseWait(true);
        return;
    }

    switch (m_inputs.terminalState()) {
    case Terminal::Init:
        setScreen(Busy, BusyTimeoutMsec);
        break;
    case Terminal::Ready:
        setScreen(m_inputs.terminalType() == QLatin1String("CARD_VENDING_MACHINE") ? QStringLiteral("DispenseScreen")
                                                                                   : QStringLiteral("CollectScreen"));
        break;
    case Terminal::Error:
        if (m_screen == Login)
            return;
        // The reason text decides, case included: one containing "not registered" gives InitPage,
        // any other OutOfOrder.
        setScreen(m_inputs.terminalReason().contains(QLatin1String("not registered")) ? InitPage : OutOfOrder);
        break;
    case Terminal::Busy:
    case Terminal::Stopped:
        break;
    }
}

void ScreenSelector::setOutOfOrderScreen(const QString &message)
{
    // Login, InitPage and a maintenance visit take precedence over a failure report; its message
    // is dropped along with the screen.
    if (m_screen == Login || m_screen == InitPage || m_inputs.maintenanceActive())
        return;
    setScreen(OutOfOrder);
    setMessage(message);
}

void ScreenSelector::setMaintenanceScreen()
{
    if (m_inputs.maintenanceActive())
        setScreen(Settings);
    else if (m_screen == Login)
        reselect();
    else
        setScreen(Login, LoginTimeoutMsec);
}

void ScreenSelector::reselect()
{
    // Relies on the order of Session::State: values after Idle count as a passage. The state is
    // passed as both previous and current because the handler ignores the previous one.
    Session::State state = m_inputs.sessionState();
    if (state > Session::Idle)
        onTerminalSessionStateChanged(state, state);
    else
        setIdleScreen();
}

void ScreenSelector::setTestMessage(const QString &text)
{
    if (m_inputs.maintenanceActive())
        return;
    // Not translated: its source form is the text itself.
    setMessage(text);
    setMessageTr(text);
}

void ScreenSelector::showTestScreen(const QString &name)
{
    if (m_inputs.maintenanceActive())
        return;
    // A result gives way after 5000 ms; other names, such as Busy, get no time-out of their own.
    if (name == Success || name == ErrorScreen)
        setScreen(name, TestResultTimeoutMsec);
    else
        setScreen(name);
}

void ScreenSelector::showPleaseWait(bool withSource)
{
    setMessage(translate(PleaseWait));
    // Without the source form, messageTr keeps its earlier text.
    if (withSource)
        setMessageTr(QString::fromUtf8(PleaseWait));
    setScreen(Busy);
}

void ScreenSelector::onTerminalSessionStateChanged(Session::State, Session::State curr)
{
    const bool zoneFree = !m_inputs.nextZoneOccupied();
    switch (curr) {
    case Session::Idle:
    case Session::WaitUser:
    case Session::DataCollect:
        // With the zone free, DataCollect gives the idle screen until the button is pressed and
        // "Please wait" afterwards. An occupied next zone gives "Please wait" in all three states.
        if (zoneFree && (curr != Session::DataCollect || !m_inputs.buttonPressed())) {
            // Cleared before setIdleScreen(), which sets "Please wait" itself for a paused lane;
            // clearing afterwards would wipe that text.
            setMessage(QString());
            setMessageTr(QString());
            setIdleScreen();
        } else {
            showPleaseWait(true);
        }
        break;
    case Session::Permission:
    case Session::CardProcess:
        showPleaseWait(true);
        break;
    case Session::WaitCollect:
        setMessage(translate(CollectCard));
        setMessageTr(QString::fromUtf8(CollectCard));
        setScreen(Success);
        break;
    case Session::Exit:
    case Session::PostExit:
        setMessage(translate(ThankYou));
        setMessageTr(QString::fromUtf8(ThankYou));
        setScreen(Success);
        break;
    case Session::Error:
        setMessage(m_inputs.sessionError());
        setScreen(ErrorScreen);
        break;
    case Session::Stopped:
        break;
    }
}

void ScreenSelector::onNextZoneOccupancyChanged()
{
    const Session::State state = m_inputs.sessionState();
    // In the other states the screen follows the passage, not the zone, so a zone change leaves it
    // alone.
    if (state != Session::Idle && state != Session::WaitUser && state != Session::DataCollect)
        return;
    const bool zoneFree = !m_inputs.nextZoneOccupied();
    if (zoneFree && (state != Session::DataCollect || !m_inputs.buttonPressed())) {
        setMessage(QString());
        setIdleScreen();
    } else {
        showPleaseWait(false);
    }
}

void ScreenSelector::updatePlate()
{
    // Emptied first so that a repeated plate is announced again: "AB12" after "AB12" emits
    // plateChanged() twice, once for the empty text and once for the plate. The container code
    // emits only on a real change.
    setPlate(QString());
    setPlate(m_inputs.sessionPlate());
    setContainer(m_inputs.sessionContainer());
}

void ScreenSelector::onScreenTimeout()
{
    qInfo().noquote().nospace() << LogPrefix << "Screen timeout : " << m_screen;
    // A passage in progress gets its own screen back, not the idle one.
    reselect();
}

qint64 ScreenSelector::displayOffMsec(qint64 minutes, qint64 msecPerMinute)
{
    return minutes * msecPerMinute;
}

qint64 ScreenSelector::displayOffRemaining() const
{
    // Read from the deadline, since the timer knows only its current step.
    return m_displayOffTimer.isActive() ? m_displayOffDeadline.remainingTime() : -1;
}

void ScreenSelector::onScreenChanged()
{
    // 0 keeps the display on; a negative or huge value gives way to the default.
    const qint64 minutes = m_config.intValue(QStringLiteral("gui/displayOffMin"), 0);
    if (minutes == 0)
        return;
    if (m_screen == OutOfOrder) {
        qInfo().noquote().nospace() << LogPrefix << "Staring Display OFF timer : " << minutes << " min(s)";
        startDisplayOff(displayOffMsec(minutes, m_msecPerMinute));
    } else if (m_displayOffTimer.isActive()) {
        qInfo().noquote().nospace() << LogPrefix << "Stopping Display OFF timer.";
        m_displayOffTimer.stop();
    }
}

void ScreenSelector::startDisplayOff(qint64 msec)
{
    // Clamped at 0 because QDeadlineTimer takes -1 as no deadline at all, and the countdown would
    // then not end.
    m_displayOffDeadline.setRemainingTime(std::max<qint64>(msec, 0));
    m_displayOffTimer.stop();
    // 60 days are 5184000000 ms, above INT_MAX (2147483647). They run as two steps of INT_MAX and
    // a last one of about 889032706 ms.
    const qint64 step = std::min<qint64>(m_displayOffDeadline.remainingTime(), INT_MAX);
    m_displayOffTimer.start(int(std::max<qint64>(step, 0)));
}

void ScreenSelector::armDisplayOffStep()
{
    const qint64 left = m_displayOffDeadline.remainingTime();
    // Time is left when one step of a long wait ends or the timer fires slightly early; either way
    // the remainder is armed again.
    if (left > 0) {
        m_displayOffTimer.start(int(std::min<qint64>(left, INT_MAX)));
        return;
    }
    onDisplayOffTimeout();
}

void ScreenSelector::onDisplayOffTimeout()
{
    qWarning().noquote().nospace() << LogPrefix << "WARN: Turning off Display due to inactivity.";
    emit displayOff();
}
