/*
 * Keeps the terminal's self-test results as short texts for the screens, the report file and the
 * QR code. A timer repeats the USB and SD card checks, signals from the host's parts refresh the
 * Ethernet and RFID service results, and the setters take the operator's answers. Most results are
 * stored and announced only on a change, and the report and the QR code use the last stored ones
 * without checking again, so start() has to run first for the hardware fields to be filled. Card
 * tests are passed on to CardTests, whose signals are sent on from here.
 */
#include "Diagnostics.h"

#include "DiagnosticsHost.h"
#include "Ethernet.h"
#include "LogText.h"
#include "Network.h"
#include "QrCodeGenerator.h"
#include "RFID.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#define DG_DEBUG qDebug().noquote().nospace() << "[Diagnostics] "
#define DG_INFO qInfo().noquote().nospace() << "[Diagnostics] "
#define DG_CRIT qCritical().noquote().nospace() << "[Diagnostics] "

// The trailing slash is needed: speakerSound() appends the file name directly.
QString Diagnostics::SoundsPath = QStringLiteral("/opt/orvo/vexa-terminal-ui/");

// The row order is tied to the two arrays in check(), which are read with the same index. A row
// added, removed or moved here needs the same change in both, or results land in the wrong
// property or the loop runs past the arrays' end. Ports use the Linux sysfs form: "1-1.3" is bus
// 1, root port 1, then port 3 of the hub there.
const QList<Diagnostics::UsbDevice> Diagnostics::m_usbDevices = {
    {QStringLiteral("USB Hub #1"), QStringLiteral("0451:2077"), QStringLiteral("1-1")},
    {QStringLiteral("mPCIE #1"), QStringLiteral("*"), QStringLiteral("1-1.2")},
    {QStringLiteral("RFID"), QStringLiteral("0ab1:0007"), QStringLiteral("1-1.3")},
    {QStringLiteral("USB Host"), QStringLiteral("*"), QStringLiteral("1-1.4")},
    {QStringLiteral("FTDI"), QStringLiteral("0403:6015"), QStringLiteral("1-1.5")},
    {QStringLiteral("Touch"), QStringLiteral("222a:0001"), QStringLiteral("1-1.7")},
};

// Connects the sources of the results but checks no hardware; the timer stays idle until start().
// The host may lack a network or a reader, in which case that part is not connected and its result
// stays "ERROR".
Diagnostics::Diagnostics(DiagnosticsHost &host, QObject *parent, const Paths &paths)
    : QObject(parent), m_host(host), m_paths(paths), m_tests(host)
{
    connect(&m_checkTimer, &QTimer::timeout, this, &Diagnostics::check);
    if (manager::Network *network = m_host.network()) {
        connect(network, &manager::Network::ethernetChanged, this, &Diagnostics::ethernetChanged);
        // The link's own state change moves the result as well.
        if (manager::Ethernet *link = network->ethernet())
            connect(link, &manager::Ethernet::stateChanged, this, &Diagnostics::ethernetChanged);
    }
    if (manager::RFID *rfid = m_host.rfid()) {
        connect(rfid, &manager::RFID::stateChanged, this, &Diagnostics::updateRfidService);
        connect(rfid, &manager::RFID::errorChanged, this, &Diagnostics::updateRfidService);
    }
    // The reader may have reported before the connections above existed, so its present state is
    // taken once here.
    updateRfidService();

    // Signals are connected straight to signals. testPercent names testProgress as its notifier,
    // so this forwarding is also what refreshes the percentage on the screen.
    connect(&m_tests, &CardTests::testStarted, this, &Diagnostics::testStarted);
    connect(&m_tests, &CardTests::testProgress, this, &Diagnostics::testProgress);
    connect(&m_tests, &CardTests::testFinished, this, &Diagnostics::testFinished);
}

// ------------------------------------------------------------------ results

QString Diagnostics::ethernet() const
{
    // Worked out on each read and not stored, which is why the constructor can forward the link's
    // signals directly to ethernetChanged. No network, no link and any state other than
    // "Connected" all give "ERROR".
    const manager::Network *network = m_host.network();
    const manager::Ethernet *link = network ? network->ethernet() : nullptr;
    return link && link->state() == QLatin1String("Connected") ? QStringLiteral("OK") : QStringLiteral("ERROR");
}

void Diagnostics::updateRfidService()
{
    // Up once the reader service has reported a status of its own.
    const manager::RFID *rfid = m_host.rfid();
    // The error text must match exactly. Any other error still leaves the service "OK", as the
    // service itself was there to report it.
    const bool up = rfid && rfid->state() != manager::RFID::Init
                    && rfid->error() != QLatin1String("Service is offline");
    store(m_rfidService, up ? QStringLiteral("OK") : QStringLiteral("ERROR"), &Diagnostics::rfidServiceChanged);
}

QString Diagnostics::tagUid(const QVariant &tag) const
{
    // A variant that holds no tag gives a null pointer here, and so an empty uid.
    const Tag::Ptr card = tag.value<Tag::Ptr>();
    return card ? card->uid() : QString();
}

void Diagnostics::store(QString &member, const QString &value, void (Diagnostics::*changed)())
{
    // The checks repeat every second by default; without this test each round would make the
    // screens refresh unchanged values.
    if (member == value)
        return;
    // Assigned before the signal, so a slot that reads the property back gets the new value.
    member = value;
    emit(this->*changed)();
}

// The operator's answers are taken as they come and reach the report and the QR code without
// passing through fieldText(). The texts given to these setters must therefore hold no ";" and no
// line break.
void Diagnostics::setBuzzer(const QString &value) { store(m_buzzer, value, &Diagnostics::buzzerChanged); }
void Diagnostics::setLeds(const QString &value) { store(m_leds, value, &Diagnostics::ledsChanged); }
void Diagnostics::setSpeaker(const QString &value) { store(m_speaker, value, &Diagnostics::speakerChanged); }
void Diagnostics::setCardScan(const QString &value) { store(m_cardScan, value, &Diagnostics::cardScanChanged); }
void Diagnostics::setLightSensor(const QString &value) { store(m_lightSensor, value, &Diagnostics::lightSensorChanged); }
void Diagnostics::setRgbTest(const QString &value) { store(m_rgbTest, value, &Diagnostics::rgbTestChanged); }

QString Diagnostics::fieldText(const QString &value)
{
    QString out = value;
    // Each character is replaced by exactly one other, so the length stays the same: "A;B"
    // followed by CR LF becomes "A,B" and two spaces.
    for (QChar &c : out) {
        if (c == QLatin1Char(';'))
            c = QLatin1Char(',');
        else if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\v') || c == QLatin1Char('\f')
                 || c == QChar(0x85) || c == QChar(QChar::LineSeparator) || c == QChar(QChar::ParagraphSeparator))
            c = QLatin1Char(' ');
    }
    return out;
}

// ------------------------------------------------------------------ checks

void Diagnostics::start(int intervalSec)
{
    DG_INFO << "Starting Diagnostic check (interval=" << intervalSec << " sec)";
    // The first check runs at once, so results are there before the first timer tick.
    check();
    // An interval of 0 means a single check. It does not stop a timer that is already running; a
    // nonzero interval restarts it with the new period.
    if (intervalSec != 0)
        m_checkTimer.start(intervalSec * 1000);
}

void Diagnostics::stop()
{
    DG_INFO << "Stopping Diagnostic check";
    // The last results stay in place, so a report can still be made after stopping.
    m_checkTimer.stop();
}

void Diagnostics::check()
{
    // Two parallel arrays: index 2, for example, joins the table's RFID row with m_rfidUsb and
    // rfidUsbChanged.
    QString *const results[] = {&m_usbHub, &m_mPCIe1, &m_rfidUsb, &m_usbHost, &m_ftdi, &m_touch};
    void (Diagnostics::*const signalsOf[])() = {&Diagnostics::usbHubChanged, &Diagnostics::mPCIe1Changed,
                                                &Diagnostics::rfidUsbChanged, &Diagnostics::usbHostChanged,
                                                &Diagnostics::ftdiChanged, &Diagnostics::touchChanged};
    // In the table's row order.
    for (int i = 0; i < m_usbDevices.size(); ++i)
        store(*results[i], testUsb(m_usbDevices.at(i)), signalsOf[i]);
    store(m_sdCard, testSdCard(), &Diagnostics::sdCardChanged);
}

QString Diagnostics::testUsb(const UsbDevice &device) const
{
    const QString dir = m_paths.usbDevices + QLatin1Char('/') + device.port;
    // Sysfs has this directory only while a device is attached to the port. Testing it first keeps
    // an empty port from being logged as a row of failed file reads.
    if (!QFileInfo(dir).isDir())
        return QStringLiteral("MISSING");

    // Builds the table's form, such as "0403:6015". An unreadable file contributes an empty text,
    // so with both unreadable the id is ":" and matches no fixed id.
    const QString deviceId = QStringLiteral("%1:%2").arg(readFile(dir + QStringLiteral("/idVendor")),
                                                         readFile(dir + QStringLiteral("/idProduct")));
    // Used for the log line only; it has no part in the result.
    const QString product = readFile(dir + QStringLiteral("/product"));
    DG_DEBUG << LogText::line(QStringLiteral("name=") + device.name + QStringLiteral(" deviceId=") + deviceId
                              + QStringLiteral(" expected=") + device.expectedId + QStringLiteral(" product=")
                              + product);

    // The comparison is case-sensitive and sysfs writes the ids in lower-case hex, so the table's
    // ids must be lower case too. A wildcard row accepts whatever sits on the port, so it can give
    // "OK" or "MISSING" but not "ERROR".
    if (device.expectedId == QLatin1String("any") || device.expectedId == QLatin1String("*")
        || deviceId.contains(device.expectedId))
        return QStringLiteral("OK");
    return QStringLiteral("ERROR");
}

QString Diagnostics::testSdCard() const
{
    // Only the presence of the device node is tested; the card is neither read nor mounted.
    return QFileInfo::exists(m_paths.sdCard) ? QStringLiteral("OK") : QStringLiteral("MISSING");
}

// A file that cannot be opened is logged and read as an empty text, which callers cannot tell from
// an empty file.
QString Diagnostics::readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        DG_CRIT << LogText::line(QStringLiteral("ERROR: Failed to open fle : ") + path);
        return QString();
    }
    QString text = QString::fromUtf8(file.readAll());
    // The cut must come before the trimming. For "0403", a line break and a NUL, cutting first
    // leaves the line break at the end, where trimmed() removes it; trimming first would stop at
    // the NUL and keep it.
    const int nul = text.indexOf(QChar(0));
    if (nul >= 0)
        text.truncate(nul);
    return text.trimmed();
}

// ------------------------------------------------------------------ report

QString Diagnostics::reportText(const QDateTime &now) const
{
    const QString rule(53, QLatin1Char('-'));
    // Right-aligns the value in 35 columns. With an 18-character label that makes 53, the width of
    // the rule; a longer value is not cut but widens its line. The label stays outside arg(), so
    // only the value is substituted.
    auto line = [](const QString &label, const QString &value) { return label + QStringLiteral("%1").arg(value, 35); };
    const QStringList lines = {
        rule,
        QStringLiteral(" DEVICE TEST REPORT"),
        rule,
        line(QStringLiteral(" Device UID       "), fieldText(m_host.serialNum())),
        line(QStringLiteral(" Date             "), now.toString(QStringLiteral("yyyy-MM-dd hh:mm"))),
        line(QStringLiteral(" MIOBoard Firmware   "), fieldText(m_host.boardFirmware())),
        line(QStringLiteral(" App Version      "), fieldText(QCoreApplication::applicationVersion())),
        line(QStringLiteral(" Bundle Version   "), QStringLiteral("<null>")),
        line(QStringLiteral(" Image Version    "), QStringLiteral("<null>")),
        rule,
        line(QStringLiteral(" RTC              "), rtc()),
        line(QStringLiteral(" Ethernet         "), ethernet()),
        line(QStringLiteral(" USB Hub          "), m_usbHub),
        line(QStringLiteral(" USB Host         "), m_usbHost),
        line(QStringLiteral(" FTDI             "), m_ftdi),
        line(QStringLiteral(" mPCIe #1         "), m_mPCIe1),
        line(QStringLiteral(" Touch            "), m_touch),
        line(QStringLiteral(" SD Card          "), m_sdCard),
        line(QStringLiteral(" RFID             "), m_rfidUsb),
        line(QStringLiteral(" Buzzer           "), m_buzzer),
        line(QStringLiteral(" Front LEDs       "), m_leds),
        line(QStringLiteral(" Card Scan        "), m_cardScan),
        line(QStringLiteral(" RFID Manager     "), m_rfidService),
        line(QStringLiteral(" MIOBoard Manager    "), boardService()),
        line(QStringLiteral(" Light Sensor     "), m_lightSensor),
        line(QStringLiteral(" Display RGB Test "), m_rgbTest),
        rule,
    };
    return lines.join(QLatin1Char('\n'));
}

void Diagnostics::saveReport()
{
    // One moment serves both the report's date line and the file name, so the two agree even when
    // the minute changes during the save.
    const QDateTime now = QDateTime::currentDateTime();
    const QString text = reportText(now);
    // The name is precise to the minute: a save at 14:05 ends in "_1405.txt", and a second one
    // within that minute replaces it.
    const QString path = m_paths.reportFolder + QLatin1Char('/')
                         + QStringLiteral("%1_%2.txt").arg(QStringLiteral("TestReport"),
                                                           now.toString(QStringLiteral("yyyyMMdd_hhmm")));
    // Logged before the file is opened, so the report is in the log even when saving fails.
    DG_INFO << LogText::line(text);
    DG_INFO << LogText::line(QStringLiteral("Saving Diagnostics report to : ") + path);

    QFile file(path);
    // Must run while the file still holds its error text. Every way out of saveReport() emits
    // saveReportFinished exactly once, through this or the last line.
    auto failed = [this, &file] {
        const QString error = file.errorString();
        DG_CRIT << LogText::line(QStringLiteral("ERROR: Could not save file : ") + error);
        emit saveReportFinished(false, QStringLiteral("Could not save Test Report\nERROR: ") + error);
    };
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        failed();
        return;
    }
    // The report counts as saved only once every byte reached the file.
    const QByteArray bytes = text.toUtf8();
    // write() may only fill a buffer; flush() hands the bytes to the system, so a full disk shows
    // up here.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        // Called before close(), because closing resets the file's error text.
        failed();
        file.close();
        return;
    }
    file.close();
    // Closing can fail as well, so the error state is looked at once more before success is
    // announced.
    if (file.error() != QFileDevice::NoError) {
        failed();
        return;
    }
    emit saveReportFinished(true, QStringLiteral("Test report saved successfully:\n") + path);
}

QString Diagnostics::generateQr()
{
    // Fields carry no names, so a reader can tell them only by position: 23 fields, the USB hub
    // ninth. Empty ones must stay, or all later fields shift. The order differs from the report's:
    // FTDI comes before the USB host here.
    const QStringList fields = {
        fieldText(m_host.serialNum()),
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm")),
        fieldText(m_host.boardFirmware()),
        fieldText(QCoreApplication::applicationVersion()),
        QString(),
        QString(),
        rtc(),
        ethernet(),
        m_usbHub,
        m_mPCIe1,
        m_rfidUsb,
        m_ftdi,
        m_usbHost,
        m_touch,
        m_sdCard,
        m_buzzer,
        m_leds,
        m_speaker,
        m_cardScan,
        m_rfidService,
        boardService(),
        m_lightSensor,
        m_rgbTest,
    };
    QrCodeGenerator generator;
    const QString svg = generator.generateSvgQr(fields.join(QLatin1Char(';')), 1, qrcodegen::QrCode::Ecc::MEDIUM);
    // A data URL QML can load whatever the SVG holds ("#", "%").
    return QStringLiteral("data:image/svg+xml;base64,") + QString::fromLatin1(svg.toUtf8().toBase64());
}

// ------------------------------------------------------------------ card tests

Deferred<Test> Diagnostics::performTest(const QString &name, int numberOfCards, const QString &id)
{
    // CardTests decides whether the test is accepted; its Deferred goes back to the caller
    // unchanged.
    return m_tests.performTest(name, numberOfCards, id);
}

bool Diagnostics::cancelTest()
{
    return m_tests.cancelTest();
}

void Diagnostics::performTestQml(const QString &name, int numberOfCards)
{
    // The Deferred is dropped and no id is passed, so a screen follows the test through the
    // forwarded signals and testPercent.
    m_tests.performTest(name, numberOfCards);
}
