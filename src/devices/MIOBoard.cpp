/*
 * Gives access to a board's GPIO lines and display brightness. GPIO calls go through a vendor
 * library loaded at run time, and a timer polls the lines whose direction is nonzero, comparing
 * each level with the one in its record and emitting gpioStateChanged on a difference. A record
 * must first be seeded with a real level, either by setGpioDir or by the first poll that succeeds.
 * Brightness is read and set by running xrandr, which blocks the caller while it runs.
 */
#include "MIOBoard.h"

#include <QDebug>
#include <QProcess>

#include <cmath>
#include <dlfcn.h>
#include <limits>

namespace {

// The calls of the board's GPIO library, resolved once per process.
struct GpioLibrary
{
    using Initialize = quint32 (*)();
    using GetString = quint32 (*)(quint32, char *, quint32 *);
    using GetDirection = quint32 (*)(quint32, quint32, quint32 *);
    using SetDirection = quint32 (*)(quint32, quint32, quint32);
    using GetLevel = quint32 (*)(quint32, quint32, quint32 *);

    // Status of every call while the library is missing.
    static constexpr quint32 Missing = 0xffffffffu;

    void *handle = nullptr;
    Initialize initialize = nullptr;
    GetString getString = nullptr;
    GetDirection getDirection = nullptr;
    SetDirection setDirection = nullptr;
    GetLevel getLevel = nullptr;

    bool load()
    {
        // Once loaded, the handle is kept and later calls return at once; after a failure it stays
        // null, so the next call tries again.
        if (handle)
            return true;
        // RTLD_NOW resolves the library's own undefined symbols here, so a broken dependency fails
        // the load and not a later call.
        handle = dlopen(manager::MIOBoard::LibraryName, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            // dlerror() may return null, which must not reach the log stream as a text.
            const char *error = dlerror();
            qCritical().noquote().nospace() << "[MIOBoard] ERROR: Cannot load "
                                            << manager::MIOBoard::LibraryName << " : "
                                            << (error ? error : "unknown error");
            return false;
        }
        // The casts are unchecked: each alias above must match the library's real signature. A
        // symbol that is not found leaves its pointer null, and the wrapper below then returns
        // Missing.
        initialize = reinterpret_cast<Initialize>(dlsym(handle, "SusiLibInitialize"));
        getString = reinterpret_cast<GetString>(dlsym(handle, "SusiBoardGetStringA"));
        getDirection = reinterpret_cast<GetDirection>(dlsym(handle, "SusiGPIOGetDirection"));
        setDirection = reinterpret_cast<SetDirection>(dlsym(handle, "SusiGPIOSetDirection"));
        getLevel = reinterpret_cast<GetLevel>(dlsym(handle, "SusiGPIOGetLevel"));
        return true;
    }

    // The wrappers let callers treat an absent library or symbol like any failed call: Missing is
    // nonzero, and only 0 means success.
    quint32 libInitialize() { return initialize ? initialize() : Missing; }
    quint32 boardGetString(quint32 id, char *buffer, quint32 *length)
    {
        return getString ? getString(id, buffer, length) : Missing;
    }
    quint32 gpioGetDirection(quint32 line, quint32 *direction)
    {
        return getDirection ? getDirection(line, 0, direction) : Missing;
    }
    quint32 gpioSetDirection(quint32 line, quint32 direction)
    {
        return setDirection ? setDirection(line, 0, direction) : Missing;
    }
    quint32 gpioGetLevel(quint32 line, quint32 *level)
    {
        return getLevel ? getLevel(line, 0, level) : Missing;
    }
};

GpioLibrary &gpio()
{
    // One instance shared by every MIOBoard and created on first use.
    static GpioLibrary library;
    return library;
}

// Lines are numbered 0 to 7, and the number is also the index into m_gpios.
const int LineCount = 8;
// In milliseconds. It applies to each wait, so a hung command can hold the caller for about two
// seconds: one wait to finish and one after the kill.
const int CommandTimeout = 1000;
// The pipes need a shell, which is why the query runs through /bin/sh.
const char *const BrightnessQuery = "xrandr --verbose | grep -A 10 HDMI-1 | grep Brightness";

} // namespace

namespace manager {

const char *const MIOBoard::LibraryName = "libSUSI-4.00.so.1";

MIOBoard::MIOBoard(QObject *parent)
    : QObject(parent)
{
    gpio().load();
    const quint32 status = gpio().libInitialize();
    // A failure is only logged. The object stays usable, and with the library missing its GPIO
    // calls take their error paths.
    if (status != 0)
        qCritical().noquote().nospace() << "[MIOBoard] ERROR: Failed to initialize Susi4 library, code " << status;
    else
        qDebug().noquote().nospace() << "[MIOBoard] SUSI library initialized";

    m_manufacturer = QStringLiteral("Advantech");
    m_model = boardString(1);
    m_firmware = boardString(7);

    connect(&m_pollTimer, &QTimer::timeout, this, &MIOBoard::onGpiosMonitor);
    m_pollTimer.setInterval(100);
    m_pollTimer.setSingleShot(false);
    m_pollTimer.start();

    // The timer is already running, but its timeouts are delivered by the event loop, so no poll
    // comes before the records are in place.
    for (int line = 0; line < LineCount; ++line) {
        GPIOMonitor record;
        record.pin = line;
        m_gpios.append(record);
    }
}

MIOBoard::~MIOBoard()
{
    m_pollTimer.stop();
}

QString MIOBoard::boardString(quint32 id)
{
    char buffer[1000] = {};
    // Passes the buffer's capacity in to the call.
    quint32 length = sizeof(buffer);
    gpio().boardGetString(id, buffer, &length);
    // Guarantees an end for fromUtf8() even if the call filled the whole buffer. If the library is
    // missing, the zeroed buffer gives an empty text.
    buffer[sizeof(buffer) - 1] = '\0';
    return QString::fromUtf8(buffer);
}

int MIOBoard::gpioDir(int pin)
{
    // Returns the direction as the library reports it, or -1 when the call fails.
    quint32 direction = 0;
    if (gpio().gpioGetDirection(quint32(pin), &direction) != 0) {
        qCritical().noquote().nospace() << "[MIOBoard] ERROR: Failed to get mode for GPIO-" << pin;
        return -1;
    }
    qDebug().noquote().nospace() << "[MIOBoard] Got direction-" << direction << " for GPIO-" << pin;
    return int(direction);
}

int MIOBoard::gpioState(int pin)
{
    quint32 level = 0;
    if (gpio().gpioGetLevel(quint32(pin), &level) != 0) {
        qCritical().noquote().nospace() << "[MIOBoard] ERROR: Failed to get mode for GPIO-" << pin;
        return -1;
    }
    qDebug().noquote().nospace() << "[MIOBoard] Got state-" << level << " for GPIO-" << pin;
    return int(level);
}

// Takes the line's present level as the record's starting point, so that the
// poll reports changes from what the line really is, not from a made-up level.
void MIOBoard::seed(GPIOMonitor &record)
{
    quint32 level = 0;
    if (gpio().gpioGetLevel(quint32(record.pin), &level) != 0) {
        // Left unseeded, the record takes its starting level from the next poll that can read the
        // line.
        record.seeded = false;
        return;
    }
    record.level = int(level);
    record.seeded = true;
}

void MIOBoard::setGpioDir(int pin, int dir)
{
    // Checked first because pin is used as an index into m_gpios below.
    if (pin < 0 || pin >= m_gpios.size()) {
        qCritical().noquote().nospace() << "[MIOBoard] ERROR: No such GPIO-" << pin;
        return;
    }
    quint32 current = 0;
    const quint32 status = gpio().gpioGetDirection(quint32(pin), &current);
    if (status != 0) {
        qCritical().noquote().nospace() << "[MIOBoard] ERROR: Failed to get mode for GPIO-" << pin
                                        << ", SUSI_STATUS code" << status;
        return;
    }

    GPIOMonitor &record = m_gpios[pin];
    // Must be read before record.direction is overwritten, since the seeding step at the end
    // depends on the old value.
    const bool wasPolled = record.direction != 0;
    if (int(current) == dir) {
        qInfo().noquote().nospace() << "[MIOBoard] GPIO-" << pin << " already set to direction " << dir;
        record.direction = dir;
    } else {
        gpio().gpioSetDirection(quint32(pin), dir ? 1u : 0u);
        emit gpioDirChanged(pin, dir);
        record.direction = dir;
        qInfo().noquote().nospace() << "[MIOBoard] Succesfully set GPIO-" << pin << " to direction " << dir;
    }

    // A line that leaves polling loses its level, as it would be stale on return. One already
    // polled and seeded keeps it: with 0 recorded and the line now at 1, seeding again would
    // swallow the change, while keeping 0 lets the next poll report it.
    if (record.direction == 0)
        record.seeded = false;
    else if (!wasPolled || !record.seeded)
        seed(record);
}

void MIOBoard::setGpioState(int pin, int state)
{
    if (pin < 0 || pin >= m_gpios.size()) {
        qCritical().noquote().nospace() << "[MIOBoard] ERROR: No such GPIO-" << pin;
        return;
    }
    quint32 level = 0;
    const quint32 status = gpio().gpioGetLevel(quint32(pin), &level);
    if (status != 0) {
        qCritical().noquote().nospace() << "[MIOBoard] ERROR: Failed to get mode for GPIO-" << pin
                                        << ", SUSI_STATUS code " << status;
        return;
    }
    GPIOMonitor &record = m_gpios[pin];
    if (int(level) == state) {
        qInfo().noquote().nospace() << "[MIOBoard] GPIO-" << pin << " already has state " << state;
        record.level = state;
        return;
    }
    gpio().gpioSetDirection(quint32(pin), state ? 1u : 0u);
    emit gpioStateChanged(pin, state);
    record.level = state;
    qInfo().noquote().nospace() << "[MIOBoard] Succesfully set GPIO-" << pin << " to direction " << state;
}

void MIOBoard::setPollInterval(int msec)
{
    // Takes effect on the running timer. A pulse that begins and ends between two polls goes
    // unnoticed, so the interval limits how short a change can be.
    m_pollTimer.setInterval(msec);
}

void MIOBoard::onGpiosMonitor()
{
    for (int line = 0; line < m_gpios.size(); ++line) {
        GPIOMonitor &record = m_gpios[line];
        if (record.direction == 0)
            continue;
        quint32 value = 0;
        // A failed read leaves the record alone, so it is not taken for a change, and the line is
        // tried again on the next poll.
        if (gpio().gpioGetLevel(quint32(line), &value) != 0)
            continue;
        const int level = int(value);
        if (!record.seeded) {
            // The first level ever read is where the line stands, not a change.
            record.level = level;
            record.seeded = true;
            continue;
        }
        if (level == record.level)
            continue;
        qInfo().noquote().nospace() << "[MIOBoard] GPIO-" << line << " state change from " << record.level
                                    << " to " << level;
        // Stored before the signal, so a slot that runs directly finds the record up to date and
        // the next poll does not report the same change again.
        record.level = level;
        emit gpioStateChanged(line, level);
    }
}

int MIOBoard::brightnessXrandr()
{
    QProcess process;
    process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QString::fromLatin1(BrightnessQuery)});
    if (!process.waitForFinished(CommandTimeout)) {
        // Kill only asks for the end; the second wait lets the process finish before its QProcess
        // is destroyed.
        process.kill();
        process.waitForFinished(CommandTimeout);
    }
    const QString text = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    if (text.isEmpty()) {
        qCritical().noquote().nospace() << "[MIOBoard] ERROR: xrandr query returned empty result. Is HDMI-1 connected?";
        return -1;
    }
    // "Brightness: 0.53" splits into "Brightness" and " 0.53", and the second part becomes 53. A
    // text that is no number converts to 0, not to the error value -1.
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() < 2) {
        qCritical().noquote().nospace() << "[MIOBoard] ERROR: Failed to parse xrandr response: " << text;
        return -1;
    }
    // Rounded to the nearest percent: the display keeps two decimals, and a
    // truncated product would read 0.53 back as 52.
    const double percent = std::round(parts.at(1).trimmed().toDouble() * 100.0);
    if (!std::isfinite(percent))
        return 0;
    return int(qBound<double>(std::numeric_limits<int>::min(), percent, std::numeric_limits<int>::max()));
}

int MIOBoard::displayBrightness()
{
    // Nothing is cached: each call runs the query again and may return -1.
    return brightnessXrandr();
}

void MIOBoard::setDisplayBrightness(int percent)
{
    // Reading first shows whether the display can be found and avoids a needless command when the
    // value already matches.
    const int current = brightnessXrandr();
    if (current < 0) {
        qCritical().noquote().nospace() << "[MIOBoard] ERROR: Failed to find Brightness value in xrandr output";
        return;
    }
    if (current == percent) {
        qInfo().noquote().nospace() << "[MIOBoard] Display brightness already set to: " << percent;
        return;
    }

    // The percentage becomes a factor with two decimals: 53 gives "0.53" and 100 gives "1.00".
    const QString command = QStringLiteral("xrandr --output HDMI-1 --brightness %1")
                                    .arg(double(float(percent) / 100.0f), 0, 'f', 2);
    // No shell is needed here: the command is split into words, the first is taken off as the
    // program and the rest remain as its arguments.
    QStringList arguments = QProcess::splitCommand(command);
    const QString program = arguments.takeFirst();
    QProcess process;
    process.start(program, arguments);
    const bool finished = process.waitForFinished(CommandTimeout);
    if (!finished) {
        process.kill();
        process.waitForFinished(CommandTimeout);
    }
    // Only a command that ran to its end and said so counts: one that hung,
    // crashed or could not start leaves the display as it was.
    const bool done = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (done) {
        emit displayBrightnessChanged();
        qInfo().noquote().nospace() << "[MIOBoard] Succesfully changed brighness to: " << percent;
    } else {
        // The exit code means something only after a normal exit, so the log shows -1 for a
        // timeout, a crash or a failed start.
        const int code = (finished && process.exitStatus() == QProcess::NormalExit) ? process.exitCode() : -1;
        qCritical().noquote().nospace() << "[MIOBoard] ERROR: Failed to set brightness to: " << percent
                                        << " code: " << code;
    }
}

} // namespace manager
