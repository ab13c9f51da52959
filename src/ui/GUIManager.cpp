/*
 * Joins the screens to the terminal: it exposes the managers to QML, wires their signals to screen
 * choice, status publishing and the event log, and passes requests from the screens on. The
 * constructor prepares all this and starts the terminal as its last step; load() then opens the
 * window. A settings change makes a round trip: a setter writes to the configuration, whose change
 * signal leads to onConfigChanged(), which applies the value and notifies QML. An exit closes the
 * terminal first and then waits for the card machine, within a limit.
 */
#include "GUIManager.h"

#include "CardBO.h"
#include "Config.h"
#include "Connection.h"
#include "EventLogin.h"
#include "EventLogout.h"
#include "IPv4.h"
#include "LogText.h"
#include "Logger.h"
#include "Test.h"
#include "ZIVReading.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QPointer>
#include <QQmlContext>
#include <QQuickStyle>
#include <QTimer>
#include <QtQml>

#include <functional>

namespace {

const char *const LogPrefix = "[GUIManager] ";

// The macro only marks these texts for the translation tools under the context "GUIManager"; the
// constants hold the untranslated source text.
const char *const Initializing = QT_TRANSLATE_NOOP("GUIManager", "Initializing");
const char *const Rebooting = QT_TRANSLATE_NOOP("GUIManager", "Rebooting");
const char *const ShuttingDown = QT_TRANSLATE_NOOP("GUIManager", "Shutting down");
const char *const Exiting = QT_TRANSLATE_NOOP("GUIManager", "Exiting");

// The getters, the setters and the table in onConfigChanged() share these keys, so a setter's
// change finds its reaction.
const QString ShowCursor = QStringLiteral("gui/showCursor");
const QString DisplayOffMin = QStringLiteral("gui/displayOffMin");
const QString ShutdownDelaySec = QStringLiteral("gui/shutdownDelaySec");
const QString Locale = QStringLiteral("gui/locale");
const QString ShowErrorDesc = QStringLiteral("gui/showErrorDesc");
const QString ScreenSaverBg = QStringLiteral("gui/screenSaverBg");
const QString ScreenSaverImg = QStringLiteral("gui/screenSaverImg");

// Returned by value: the message is written when the last copy goes, at the end of the caller's
// statement.
QDebug info()
{
    return qInfo().noquote().nospace() << LogPrefix;
}

} // namespace

const QString GUIManager::TranslationFile = QStringLiteral(":/qml/translations/vexa-terminal-ui_el_GR.qm");

GUIManager::GUIManager(Config &config)
    : QObject(nullptr)
    , m_engine(nullptr)
    , m_rootContext(m_engine.rootContext())
    , m_config(config)
    , m_inspector(m_mqtt, config.textValue(QStringLiteral("topics/inspector")))
    , m_terminal(config, m_mqtt)
    , m_diagnostics(*this)
    , m_selector(config, *this)
    , m_sessionManager(config)
    , m_eventManager(config)
    , m_remote(config, m_mqtt, m_terminal, m_remoteSide)
{
    // Handed over before initMqtt() sets up the remote side.
    m_remote.setSessionManager(&m_sessionManager);
    // Logging comes first so that the later steps already log with the configured level and
    // targets. The terminal starts at the end of initManagers(), when the QML context and the
    // broker set-up are in place.
    initLog();
    initConfig();
    initQml();
    initMqtt();
    initManagers();
}

GUIManager::~GUIManager()
{
    // The members go one by one: nothing they emit while going may reach us.
    for (const QMetaObject::Connection &connection : qAsConst(m_connections))
        disconnect(connection);
    // initQml() connects the screen model without keeping handles in m_connections, so these are
    // cut by sender and receiver.
    disconnect(&m_selector, nullptr, this, nullptr);
    // The window goes first: its bindings read the terminal and the other
    // members, which go before the engine that owns it.
    const QList<QObject *> windows = m_engine.rootObjects();
    qDeleteAll(windows);
}

void GUIManager::initLog()
{
    // The logger is one shared instance, so this can run again when a log setting changes. A
    // missing key falls back to the default given here: syslog on, stderr and colour off.
    manager::Logger *logger = manager::Logger::instance();
    logger->setLevel(m_config.intValue(QStringLiteral("log/level"), 2));
    logger->setStderr(m_config.boolValue(QStringLiteral("log/stderr"), false));
    logger->setSyslog(m_config.boolValue(QStringLiteral("log/syslog"), true));
    logger->setColor(m_config.boolValue(QStringLiteral("log/color"), false));
}

void GUIManager::initConfig()
{
    wire(&m_config, &Config::configChanged, &GUIManager::onConfigChanged);
    wire(&m_config, &Config::configFileChanged, &GUIManager::onConfigFileChanged);
    m_config.print();
}

void GUIManager::initQml()
{
    // Has to precede the loading of any QML that imports Qt Quick Controls; a later call has no
    // effect.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    info() << "QtQuick Style name is : " << QQuickStyle::name();

    const char *const notCreatable = "Not creatable in QML";
    qmlRegisterType<manager::Connection>("com.orvo.network.connection", 1, 0, "Connection");
    qmlRegisterType<IPv4>("com.orvo.network.ipv4", 1, 0, "IPv4");
    // Uncreatable types let QML use their properties and enums while the instances come from C++
    // alone.
    qmlRegisterUncreatableType<Session>("com.orvo.terminal.session", 1, 0, "Session", notCreatable);
    qmlRegisterUncreatableType<Test>("com.orvo.diagnostics.test", 1, 0, "Test", notCreatable);
    qRegisterMetaType<Test>("Test");

    // Set before load(), because bindings look these names up as the window is created. The engine
    // does not own the objects; they are the manager itself, its members and parts of the
    // terminal.
    m_rootContext->setContextProperty(QStringLiteral("manager"), this);
    m_rootContext->setContextProperty(QStringLiteral("board"), m_terminal.board());
    m_rootContext->setContextProperty(QStringLiteral("inspector"), &m_inspector);
    m_rootContext->setContextProperty(QStringLiteral("eventLogManager"), &m_eventManager);
    m_rootContext->setContextProperty(QStringLiteral("network"), m_terminal.network());
    m_rootContext->setContextProperty(QStringLiteral("terminal"), &m_terminal);

    // The screen model's own signals are ours.
    connect(&m_selector, &ScreenSelector::screenChanged, this, &GUIManager::screenChanged);
    connect(&m_selector, &ScreenSelector::messageChanged, this, &GUIManager::messageChanged);
    connect(&m_selector, &ScreenSelector::messageTrChanged, this, &GUIManager::messageTrChanged);
    connect(&m_selector, &ScreenSelector::plateChanged, this, &GUIManager::plateChanged);
    connect(&m_selector, &ScreenSelector::containerChanged, this, &GUIManager::containerChanged);

    // Chosen before any window exists, so the first screen drawn is already the busy one.
    m_selector.showTimed(QStringLiteral("Busy"), ScreenSelector::InitTimeoutMsec, Initializing);
}

// The remote interface owns the broker connection's set-up: client id, last
// will, topics and documents.
void GUIManager::initMqtt()
{
    // Runs at construction and again after a change of any "mqtt/" key, so the call has to bear
    // repetition.
    m_remote.initMqtt();
}

// Connects everything before the terminal starts. Changes of the lane's devices, such as loop,
// barrier, cameras and card back office, lead to publishStatus(), so a remote listener is told
// without polling. Changes of type and state also choose the idle screen anew.
void GUIManager::initManagers()
{
    wire(&m_sessionManager, &SessionManager::accessGranted, &GUIManager::settingsAccessGranted);
    wire(&m_sessionManager, &SessionManager::accessDenied, &GUIManager::settingsAccessDenied);
    // A passage in progress keeps its own screen when the login runs out.
    m_connections << connect(&m_sessionManager, &SessionManager::expired, &m_selector, &ScreenSelector::reselect);
    wire(&m_sessionManager, &SessionManager::sessionActiveChanged, &GUIManager::onSessionActiveChanged);
    // The display-off timer and the reaction to our own screen changes live in the screen model.
    m_connections << connect(&m_inspector, &manager::Inspector::systemRebootStarted, this,
                             [this] { m_selector.showTimed(QStringLiteral("Busy"), ScreenSelector::BusyTimeoutMsec, Rebooting); });
    m_connections << connect(&m_inspector, &manager::Inspector::systemShutdownStarted, this, [this] {
        m_selector.showTimed(QStringLiteral("Busy"), ScreenSelector::BusyTimeoutMsec, ShuttingDown);
    });
    wire(&m_terminal, &Terminal::serialNumChanged, &GUIManager::deviceIdChanged);
    wire(&m_terminal, &Terminal::typeChanged, &GUIManager::setIdleScreen);
    wire(&m_terminal, &Terminal::typeChanged, &GUIManager::publishInfo);
    wire(&m_terminal, &Terminal::stateChanged, &GUIManager::setIdleScreen);
    wire(&m_terminal, &Terminal::stateChanged, &GUIManager::publishStatus);
    wire(&m_terminal, &Terminal::isOccupiedChanged, &GUIManager::publishStatus);
    wire(&m_terminal, &Terminal::cardLevelPercentChanged, &GUIManager::publishStatus);
    wire(m_terminal.button(), &manager::Button::isPressedChanged, &GUIManager::publishStatus);
    wire(m_terminal.loop(), &manager::Loop::isOccupiedChanged, &GUIManager::publishStatus);
    wire(m_terminal.barrier(), &manager::Barrier::isOpenChanged, &GUIManager::publishStatus);
    wire(m_terminal.barrier(), &manager::Barrier::isPriorityChanged, &GUIManager::publishStatus);
    wire(m_terminal.barrier(), &manager::Barrier::stateChanged, &GUIManager::publishStatus);
    wire(m_terminal.esb(), &Backend::ESB::stateChanged, &GUIManager::publishStatus);
    wire(m_terminal.cardBO(), &Backend::CardBO::stateChanged, &GUIManager::publishStatus);
    // Goes straight to the remote interface, so that a command from the card back office takes the
    // same path as a remote one.
    m_connections << connect(m_terminal.cardBO(), &Backend::CardBO::commandReceived, &m_remote,
                             &RemoteInterface::onCommandReceived);
    wire(m_terminal.cameras(), &manager::CameraManager::cameraStatusChanged, &GUIManager::publishStatus);
    wire(m_terminal.storageBox(), &StorageBox::countChanged, &GUIManager::publishStatus);
    wire(m_terminal.session(), &Session::stateChanged, &GUIManager::onTerminalSessionStateChanged);
    wire(m_terminal.session(), &Session::readingsChanged, &GUIManager::updatePlate);
    wire(m_terminal.zone(), &Zone::isOccupiedChanged, &GUIManager::onNextZoneOccupancyChanged);
    wire(m_terminal.zone(), &Zone::isOccupiedChanged, &GUIManager::publishStatus);

    // Last, so that the first signals of the terminal already find their receivers.
    m_terminal.start();
}

void GUIManager::load()
{
    m_engine.load(m_mainQml);
    // load() returns nothing: an empty list of root objects is the sign that the QML failed.
    if (m_engine.rootObjects().isEmpty()) {
        // The terminal still runs and answers remotely; only the window is missing.
        qCritical().noquote().nospace() << LogPrefix << "ERROR: Failed to load user interface : " << m_mainQml.toString();
    }
    setLanguage(m_config.textValue(Locale));
    // Created without a parent; push() takes ownership and saves it at once.
    m_eventManager.push(new Event(QStringLiteral("General"), QStringLiteral("Application started"), QString(),
                                  QDateTime::currentDateTime()));
}

void GUIManager::setLanguage(const QString &language)
{
    // Also ends the round trip: storing the locale below reports a configuration change, which
    // calls this method again with the same language.
    if (language == m_language)
        return;
    info() << "Language changed : " << LogText::line(language);

    // The file is read on first need and then kept for later switches. If it fails to load, the
    // language and the stored setting stay as they were.
    if (m_translator.isEmpty()) {
        info() << "Loading translation file : " << m_translationFile;
        if (!m_translator.load(m_translationFile)) {
            qCritical().noquote().nospace() << LogPrefix << "ERROR: Failed to load translation file";
            return;
        }
    }

    const QLocale locale(language);
    // The source texts are English, so English means running without a translator: "en_US" and
    // "en_GB" both remove it, while "el_GR" installs it.
    if (locale.language() == QLocale::English) {
        QCoreApplication::removeTranslator(&m_translator);
    } else if (!QCoreApplication::installTranslator(&m_translator)) {
        qCritical().noquote().nospace() << LogPrefix << "ERROR: Failed to install translator";
        return;
    }

    QLocale::setDefault(locale);
    // Must be set before the configuration is written, or the change that comes back would not be
    // recognised as already applied.
    m_language = language;
    m_config.set(Locale, language);
    emit languageChanged();
}

void GUIManager::onConfigChanged(const QMap<QString, QVariant> &changes)
{
    const QJsonDocument document(QJsonObject::fromVariantMap(changes));
    qDebug().noquote().nospace() << LogPrefix << "Config changed : "
                                 << LogText::payload(document.toJson(QJsonDocument::Compact));

    // Every reaction whose keys changed runs: a change of several groups at
    // once is applied whole.
    struct Reaction
    {
        QString pattern; // a key, or a regular expression when `exact` is false
        bool exact;
        std::function<void()> apply;
    };
    // The lambdas capture by reference, which holds because they run before this function returns.
    // The getters they call read the configuration, so they log and announce the new value.
    const Reaction reactions[] = {
        { ShowCursor, true,
          [&] {
              info() << "Cursor changed : " << (showCursor() ? "visible" : "hidden");
              emit showCursorChanged();
          } },
        { DisplayOffMin, true,
          [&] {
              info() << "Display OFF interval changed : " << displayOffMin() << " min(s)";
              emit displayOffMinChanged();
          } },
        { ShutdownDelaySec, true,
          [&] {
              info() << "Shutdown delay changed : " << shutdownDelaySec() << " sec(s)";
              emit shutdownDelaySecChanged();
          } },
        { Locale, true, [&] { setLanguage(m_config.textValue(Locale)); } },
        { ShowErrorDesc, true,
          [&] {
              info() << "Show Error description changed : " << (showErrorDesc() ? "YES" : "NO");
              emit showErrorDescChanged();
          } },
        { ScreenSaverBg, true,
          [&] {
              info() << "Screen-saver background changed : " << LogText::line(m_config.textValue(ScreenSaverBg));
              emit screenSaverBgChanged();
          } },
        { ScreenSaverImg, true,
          [&] {
              info() << "Screen-saver image changed : " << LogText::line(screenSaverImg());
              emit screenSaverImgChanged();
          } },
        { QStringLiteral("log\\/.+"), false,
          [&] {
              info() << "Log configuration changed. Applying.";
              initLog();
          } },
        { QStringLiteral("mqtt\\/.+"), false,
          [&] {
              info() << "MQTT configuration changed. Applying.";
              initMqtt();
          } },
    };
    for (const Reaction &reaction : reactions) {
        // A key such as "log/level" fits the pattern for the whole log group, whose reaction runs
        // once however many of its keys changed.
        if (reaction.exact ? changes.contains(reaction.pattern) : Config::contains(changes, reaction.pattern))
            reaction.apply();
    }

    // Sent after the reactions, once for the whole set and also when no reaction matched.
    publishConfig();
}

void GUIManager::onConfigFileChanged()
{
    // Reports the change and prints the configuration; no setting is applied from here.
    qWarning().noquote().nospace() << LogPrefix << "WARN: Configuration file changed!";
    m_config.print();
}

bool GUIManager::keyboardPanel() const
{
    // True only for the exact value "qtvirtualkeyboard", the name of Qt's own on-screen keyboard
    // plugin.
    return qgetenv("QT_IM_MODULE") == "qtvirtualkeyboard";
}

bool GUIManager::showCursor() const
{
    return m_config.boolValue(ShowCursor, true);
}

void GUIManager::setShowCursor(bool value)
{
    store(ShowCursor, value);
}

bool GUIManager::showErrorDesc() const
{
    return m_config.boolValue(ShowErrorDesc, false);
}

void GUIManager::setShowErrorDesc(bool value)
{
    store(ShowErrorDesc, value);
}

int GUIManager::displayOffMin() const
{
    return m_config.intValue(DisplayOffMin, 0);
}

void GUIManager::setDisplayOffMin(int value)
{
    store(DisplayOffMin, value);
}

int GUIManager::shutdownDelaySec() const
{
    return m_config.intValue(ShutdownDelaySec, 0);
}

void GUIManager::setShutdownDelaySec(int value)
{
    store(ShutdownDelaySec, value);
}

void GUIManager::store(const QString &key, const QVariant &value)
{
    // The change signal comes from the configuration change it causes.
    if (m_config.get(key) != value)
        m_config.set(key, value);
}

QColor GUIManager::screenSaverBg() const
{
    // A missing or unreadable colour text gives an invalid QColor.
    return QColor(m_config.textValue(ScreenSaverBg));
}

QString GUIManager::screenSaverImg() const
{
    return m_config.textValue(ScreenSaverImg);
}

manager::Network *GUIManager::network() const
{
    // Terminal::network() needs a non-const terminal while this getter is const; the cast bridges
    // the two.
    return const_cast<Terminal &>(m_terminal).network();
}

QString GUIManager::boardFirmware() const
{
    return m_terminal.board()->firmware();
}

QString GUIManager::sessionPlate() const
{
    // The shared pointer keeps the reading alive while its plate is copied, even if the session
    // replaces it. Without a reading the text is empty.
    const QSharedPointer<ZIVReading> reading = m_terminal.session()->alprReading();
    return reading ? reading->plate() : QString();
}

QString GUIManager::sessionContainer() const
{
    const QSharedPointer<ZIVReading> reading = m_terminal.session()->ccrReading();
    return reading ? reading->containerCode() : QString();
}

void GUIManager::settingsLoginRequest(const QString &pin)
{
    // The answer does not come from this call but through settingsAccessGranted or
    // settingsAccessDenied.
    m_sessionManager.loginRequest(pin);
}

void GUIManager::settingsLogoutRequest()
{
    m_sessionManager.logoutRequest();
}

void GUIManager::onSessionActiveChanged()
{
    const QString now = QDateTime::currentDateTime().toString();
    Event *event = nullptr;
    if (!m_sessionManager.sessionActive()) {
        // A passage in progress keeps its own screen.
        m_selector.reselect();
        // arg() fills the lowest-numbered marker present, so a lone %4 takes the date.
        event = new EventLogout(QStringLiteral("General"), QStringLiteral("Maintenance logout"),
                                QStringLiteral("Date : %4").arg(now), QDateTime::currentDateTime());
    } else {
        // If no user is known, a default one stands in and the login is still recorded.
        const User user = m_sessionManager.user().value_or(User());
        event = new EventLogin(QStringLiteral("General"), QStringLiteral("Maintenance login"),
                               QStringLiteral("User ID : %1\nFirst name : %2\nLast name : %3\nDate : %4")
                                   .arg(user.id)
                                   .arg(user.firstName, user.lastName, now),
                               QDateTime::currentDateTime());
    }
    // Both branches have set the event, and the event log owns it from here.
    m_eventManager.push(event);
    publishStatus();
}

void GUIManager::shutdownRequest()
{
    // The screen changes before the system is asked, so the user sees the answer even if the
    // shutdown follows quickly.
    m_selector.showTimed(QStringLiteral("Busy"), ScreenSelector::BusyTimeoutMsec, ShuttingDown);
    m_inspector.systemShutdown();
}

void GUIManager::rebootRequest()
{
    m_selector.showTimed(QStringLiteral("Busy"), ScreenSelector::BusyTimeoutMsec, Rebooting);
    m_inspector.systemReboot();
}

void GUIManager::exitRequest()
{
    // A second request would close the terminal again and start a second timer.
    if (m_exiting)
        return;
    m_exiting = true;
    // The lane stops first, as a pause stops it: the passage in progress is
    // closed and recorded while the store is open, and no card moves for a
    // new one. Nothing starts it again, nor changes the screen.
    m_diagnostics.cardTests().close();
    m_terminal.close();
    m_selector.showTimed(QStringLiteral("Busy"), ScreenSelector::BusyTimeoutMsec, Exiting);
    // Comes after showTimed(), since the hold keeps the screen that is shown at that moment.
    m_selector.hold();
    // The event loop keeps running during the delay, so the exit screen can be drawn and the stop
    // can proceed.
    QTimer::singleShot(ExitDelayMsec, this, [this] { exitWhenCardMachineFree(); });
}

void GUIManager::exitWhenCardMachineFree()
{
    manager::CardIssuer *issuer = m_terminal.cardIssuer();
    // The callback waits with the card issuer and might run after this object is gone; the guarded
    // pointer then reads null.
    const QPointer<GUIManager> self(this);
    const auto exit = [self] {
        // Both the issuer and the timer may call this; the flag lets only the first one end the
        // program.
        if (!self || self->m_exitAsked)
            return;
        self->m_exitAsked = true;
        QCoreApplication::exit(0);
    };
    // With no card operation holding the machine there is nothing to wait for.
    if (!issuer->isHeld()) {
        exit();
        return;
    }
    // A card the stop hands back to its driver: it goes out, or back in the
    // box, unless the machine does not answer in its own time.
    const int limit = issuer->dispenser()->commandTimeout();
    qWarning().noquote().nospace() << LogPrefix << "WARN: Waiting for the card machine before exiting (at most "
                                   << limit << " msec)";
    issuer->whenFree().done(exit);
    // The upper limit for a machine that never answers: whichever of the two comes first ends the
    // program, with exit code 0 either way.
    QTimer::singleShot(limit, this, exit);
}
