/*
 * Keeps one occupied or free state and announces its changes. A finished local session, the remote
 * terminal's reports and a single-shot timer all end in setIsOccupied(), which starts or stops the
 * timer and emits the signals. init() wires these sources and reads the settings; it runs at
 * construction and again when zone settings change.
 */
#include "Zone.h"

#include "Config.h"
#include "RemoteTerminal.h"

#include <QDebug>
#include <QUrl>

#include <climits>

namespace {

const char *const Tag = "[Zone] ";
const int DefaultOccupancyMin = 5;

} // namespace

Zone::Zone(Config &config, QObject *terminal, QObject *parent)
    : QObject(parent)
    , m_config(config)
    , m_terminal(terminal)
    , m_remote(new RemoteTerminal(this))
{
    m_occupied = false;
    init();
}

bool Zone::isEnabled() const
{
    return m_remote->url().isValid();
}

void Zone::init()
{
    // init() runs repeatedly on the same objects: without these disconnects each run would add a
    // connection, and the handlers would be called once more per signal.
    disconnect(m_remote, nullptr, this, nullptr);
    if (m_terminal)
        disconnect(m_terminal, nullptr, this, nullptr);
    disconnect(&m_timer, nullptr, this, nullptr);
    disconnect(&m_config, nullptr, this, nullptr);

    connect(m_remote, &RemoteTerminal::isOccupiedChanged, this, &Zone::onRemoteOccupiedChanged);
    if (m_terminal)
        connect(m_terminal, SIGNAL(sessionFinished(bool)), this, SLOT(onLocalSessionFinished(bool)));
    connect(&m_timer, &QTimer::timeout, this, &Zone::onTimeout);
    connect(&m_config, &Config::configChanged, this, &Zone::onConfigChanged);

    m_timer.setSingleShot(true);
    const qint64 interval = qint64(m_config.intValue(QStringLiteral("zone/occupancyTimeoutMin"), DefaultOccupancyMin))
        * m_msecPerMinute;
    if (interval <= 0)
        m_timer.stop(); // no time-out: an active timer would otherwise fire at once and free the zone
    // The product is computed in 64 bits and clamped: 40000 minutes give 2400000000 ms, which
    // becomes INT_MAX, about 24.8 days. Setting the interval of a running timer restarts it, so an
    // occupied zone gets the full new time.
    m_timer.setInterval(int(qBound<qint64>(0, interval, INT_MAX)));

    QString url = m_config.textValue(QStringLiteral("zone/terminal"));
    if (!url.isEmpty() && !url.contains(QStringLiteral("//")))
        url.prepend(QStringLiteral("mqtt://"));
    m_remote->setUrl(QUrl(url));
}

void Zone::onConfigChanged(const QMap<QString, QVariant> &changes)
{
    if (!Config::contains(changes, QStringLiteral("zone\\/.+")))
        return;
    qWarning().noquote().nospace() << Tag << "WARN: Configuration changed. Applying.";
    init();
}

void Zone::setIsOccupied(bool value)
{
    // A repeated value does not restart the timer: a second passage while occupied leaves the
    // first deadline in place.
    if (value == m_occupied)
        return;
    if (value) {
        if (m_timer.interval() != 0)
            m_timer.start();
    } else if (m_timer.isActive()) {
        m_timer.stop();
    }
    qWarning().noquote().nospace() << Tag << "WARN: Zone is : " << (value ? "OCCUPIED" : "FREE");
    m_occupied = value;
    m_lastChange = QDateTime::currentDateTime();
    emit isOccupiedChanged();
    if (value)
        emit occupied();
    else
        emit freed();
}

void Zone::onRemoteOccupiedChanged()
{
    setIsOccupied(m_remote->isOccupied());
}

void Zone::onLocalSessionFinished(bool result)
{
    if (isEnabled() && result)
        setIsOccupied(true);
}

void Zone::onTimeout()
{
    qWarning().noquote().nospace() << Tag << "WARN: Timed out waiting for Zone to be freed";
    setIsOccupied(false);
}
