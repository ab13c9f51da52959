#pragma once

#include "Diagnostics.h"
#include "DiagnosticsHost.h"
#include "EventManager.h"
#include "Inspector.h"
#include "MqttClient.h"
#include "RemoteHost.h"
#include "RemoteInterface.h"
#include "ScreenSelector.h"
#include "SessionManager.h"
#include "Terminal.h"

#include <QColor>
#include <QList>
#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QQmlApplicationEngine>
#include <QString>
#include <QTranslator>
#include <QUrl>
#include <QVariant>

class Config;
class QQmlContext;

// The application object: owns and wires the whole terminal, holds the
// screen model the window follows and loads the user interface.
class GUIManager : public QObject, public DiagnosticsHost, public ScreenInputs
{
    Q_OBJECT
    Q_PROPERTY(QString screen READ screen WRITE setScreen NOTIFY screenChanged)
    Q_PROPERTY(QString deviceId READ deviceId NOTIFY deviceIdChanged)
    Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)
    Q_PROPERTY(QString dynTr READ dynTr NOTIFY languageChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(QString messageTr READ messageTr NOTIFY messageTrChanged)
    Q_PROPERTY(QString plate READ plate NOTIFY plateChanged)
    Q_PROPERTY(QString container READ container NOTIFY containerChanged)
    Q_PROPERTY(bool showCursor READ showCursor WRITE setShowCursor NOTIFY showCursorChanged)
    Q_PROPERTY(bool showErrorDesc READ showErrorDesc WRITE setShowErrorDesc NOTIFY showErrorDescChanged)
    Q_PROPERTY(int displayOffMin READ displayOffMin WRITE setDisplayOffMin NOTIFY displayOffMinChanged)
    Q_PROPERTY(int shutdownDelaySec READ shutdownDelaySec WRITE setShutdownDelaySec NOTIFY shutdownDelaySecChanged)
    Q_PROPERTY(QColor screenSaverBg READ screenSaverBg NOTIFY screenSaverBgChanged)
    Q_PROPERTY(QString screenSaverImg READ screenSaverImg NOTIFY screenSaverImgChanged)
    Q_PROPERTY(Diagnostics *diagnostics READ diagnostics NOTIFY diagnosticsChanged)
    Q_PROPERTY(manager::Update *update READ update NOTIFY updateChanged)
    Q_PROPERTY(bool keyboardPanel READ keyboardPanel CONSTANT)

public:
    // Every configuration key the system knows, with its built-in default.
    // Filled before main runs and never changed.
    static const QMap<QString, QVariant> Defaults;

    // The Greek translation in the resources.
    static const QString TranslationFile;
    // How long an exit request waits before the event loop ends.
    static const int ExitDelayMsec = 2000;

    // Builds and starts the whole terminal.
    explicit GUIManager(Config &config);
    ~GUIManager() override;

    // Loads the user interface and applies the language.
    void load();
    // Whether the event loop has been asked to end after an exit request.
    bool exitAsked() const { return m_exitAsked; }

    QString screen() const { return m_selector.screen(); }
    QString deviceId() const { return m_terminal.serialNum(); }
    QString language() const { return m_language; }
    QString dynTr() const { return QString(); }
    QString message() const { return m_selector.message(); }
    QString messageTr() const { return m_selector.messageTr(); }
    QString plate() const { return m_selector.plate(); }
    QString container() const { return m_selector.container(); }
    bool showCursor() const;
    // True when the window draws the on-screen keyboard itself: Qt's virtual
    // keyboard is the input method. Any other input method (the board's own
    // keyboard) draws its panel without the window's help.
    bool keyboardPanel() const;
    void setShowCursor(bool value);
    bool showErrorDesc() const;
    void setShowErrorDesc(bool value);
    int displayOffMin() const;
    void setDisplayOffMin(int value);
    int shutdownDelaySec() const;
    void setShutdownDelaySec(int value);
    QColor screenSaverBg() const;
    QString screenSaverImg() const;
    Diagnostics *diagnostics() { return &m_diagnostics; }
    manager::Update *update() const { return m_terminal.update(); }

    Terminal *terminal() { return &m_terminal; }
    manager::MqttClient *mqtt() { return &m_mqtt; }
    manager::Inspector *inspector() { return &m_inspector; }
    SessionManager *sessionManager() { return &m_sessionManager; }
    EventManager *eventManager() { return &m_eventManager; }
    ScreenSelector *screens() { return &m_selector; }
    RemoteInterface *remote() { return &m_remote; }
    QQmlApplicationEngine *engine() { return &m_engine; }

    // Where the translation and the user interface are loaded from; tests
    // point them elsewhere before the first use.
    void setTranslationFile(const QString &path) { m_translationFile = path; }
    void setMainQml(const QUrl &url) { m_mainQml = url; }

    // DiagnosticsHost
    Session::State sessionState() const override { return m_terminal.session()->state(); }
    void pause() override { m_terminal.pause(); }
    // The lane's own screen returns with the lane: an engine that does not
    // start (a lane out of order) changes no session state that would bring it.
    void resume() override
    {
        m_terminal.resume();
        m_selector.reselect();
    }
    manager::CardIssuer *cardIssuer() const override { return m_terminal.cardIssuer(); }
    manager::RFID *rfid() const override { return m_terminal.rfid(); }
    manager::Network *network() const override;
    QString serialNum() const override { return m_terminal.serialNum(); }
    QString boardFirmware() const override;

    // ScreenInputs
    Terminal::State terminalState() const override { return m_terminal.state(); }
    QString terminalReason() const override { return m_terminal.reason(); }
    QString terminalType() const override { return m_terminal.type(); }
    QString sessionError() const override { return m_terminal.session()->error(); }
    bool buttonPressed() const override { return m_terminal.session()->buttonPressed(); }
    QString sessionPlate() const override;
    QString sessionContainer() const override;
    bool nextZoneOccupied() const override { return m_terminal.zone()->isOccupied(); }
    bool maintenanceActive() const override { return m_sessionManager.sessionActive(); }
    bool lanePaused() const override { return m_terminal.isPaused(); }

signals:
    void screenChanged();
    void deviceIdChanged();
    void languageChanged();
    void settingsAccessGranted();
    void settingsAccessDenied();
    void messageChanged();
    void messageTrChanged();
    void plateChanged();
    void containerChanged();
    void showCursorChanged();
    void showErrorDescChanged();
    void displayOffMinChanged();
    void shutdownDelaySecChanged();
    void errorOccured(const QString &error);
    void diagnosticsChanged();
    void updateChanged();
    void screenSaverBgChanged();
    void screenSaverImgChanged();

public slots:
    void settingsLoginRequest(const QString &pin);
    void settingsLogoutRequest();
    void setIdleScreen() { m_selector.setIdleScreen(); }
    void setOutOfOrderScreen(const QString &message) { m_selector.setOutOfOrderScreen(message); }
    void setScreen(const QString &value, int timeout) { m_selector.setScreen(value, timeout); }
    void setScreen(const QString &value) { m_selector.setScreen(value); }
    void setMaintenanceScreen() { m_selector.setMaintenanceScreen(); }
    void shutdownRequest();
    void rebootRequest();
    void exitRequest();

    void setLanguage(const QString &language);

    void onConfigChanged(const QMap<QString, QVariant> &changes);
    void onConfigFileChanged();

    void onTerminalSessionStateChanged(Session::State prev, Session::State curr)
    {
        m_selector.onTerminalSessionStateChanged(prev, curr);
    }
    void onNextZoneOccupancyChanged() { m_selector.onNextZoneOccupancyChanged(); }
    void updatePlate() { m_selector.updatePlate(); }
    void onSessionActiveChanged();
    void onScreenTimeout() { m_selector.onScreenTimeout(); }
    void onDisplayOffTimeout() { m_selector.onDisplayOffTimeout(); }

    void onMqttConnected() { m_remote.onMqttConnected(); }
    void onMqttDisconnected() { m_remote.onMqttDisconnected(); }
    void onMqttError(const QString &error) { m_remote.onMqttError(error); }

    // The remote interface publishes the documents.
    void publishInfo() { m_remote.publishInfo(); }
    void publishStatus() { m_remote.publishStatus(); }
    void publishConfig() { m_remote.publishConfig(); }

private:
    void initLog();
    void initConfig();
    void initQml();
    void initMqtt();
    void initManagers();
    // Ends the event loop once the card machine has let go of a card the
    // lane's stop left to it, or after its command time-out.
    void exitWhenCardMachineFree();
    // Writes a configuration-backed property when the value differs.
    void store(const QString &key, const QVariant &value);

    template<typename Sender, typename Signal, typename Slot>
    void wire(Sender *sender, Signal signal, Slot slot)
    {
        m_connections << connect(sender, signal, this, slot);
    }

    // Declared so that the engine, and with it the window, goes last.
    QQmlApplicationEngine m_engine;
    QQmlContext *m_rootContext = nullptr;
    QTranslator m_translator;
    Config &m_config;
    manager::MqttClient m_mqtt;
    manager::Inspector m_inspector;
    Terminal m_terminal;
    Diagnostics m_diagnostics;
    ScreenSelector m_selector;
    SessionManager m_sessionManager;
    EventManager m_eventManager;

    QString m_language;
    bool m_exiting = false;
    bool m_exitAsked = false;
    QString m_translationFile = TranslationFile;
    QUrl m_mainQml = QUrl(QStringLiteral("qrc:/qml/main.qml"));
    QList<QMetaObject::Connection> m_connections;

    // What the remote interface asks of the application: a reconnection
    // re-picks the screen, so that a passage keeps its own.
    class RemoteSide : public RemoteHost
    {
    public:
        explicit RemoteSide(GUIManager &app) : m_app(app) {}
        void setIdleScreen() override { m_app.m_selector.reselect(); }
        void setOutOfOrderScreen(const QString &message) override { m_app.setOutOfOrderScreen(message); }
        // Only a card test shows its own screens.
        void setMessage(const QString &message) override { m_app.m_selector.setTestMessage(message); }
        void setScreen(const QString &screen) override { m_app.m_selector.showTestScreen(screen); }
        void audioPlay(const QString &file) override { m_app.m_inspector.audioPlay(file); }
        void systemReboot() override { m_app.m_inspector.systemReboot(); }
        void exitRequest() override { m_app.exitRequest(); }
        Diagnostics *diagnostics() override { return m_app.diagnostics(); }

    private:
        GUIManager &m_app;
    };
    RemoteSide m_remoteSide{*this};
    RemoteInterface m_remote;
};
