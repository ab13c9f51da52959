#pragma once

#include "CardTests.h"
#include "Deferred.h"
#include "Test.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>

class DiagnosticsHost;

// The system paths the diagnostics read and the folder the report goes to.
struct DiagnosticsPaths
{
    QString usbDevices = QStringLiteral("/sys/bus/usb/devices");
    QString sdCard = QStringLiteral("/dev/mmcblk1p1");
    QString reportFolder = QStringLiteral(".");
};

// The terminal's self-test: the USB devices on the fixed ports of the board's
// hub, the SD card and the Ethernet link; the answers of the checks an
// operator confirms by eye and ear; the device test report file and a QR code
// of the results. It also runs the card tests.
class Diagnostics : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString rtc READ rtc NOTIFY rtcChanged)
    Q_PROPERTY(QString ethernet READ ethernet NOTIFY ethernetChanged)
    Q_PROPERTY(QString usbHub READ usbHub NOTIFY usbHubChanged)
    Q_PROPERTY(QString mPCIe1 READ mPCIe1 NOTIFY mPCIe1Changed)
    Q_PROPERTY(QString rfidUsb READ rfidUsb NOTIFY rfidUsbChanged)
    Q_PROPERTY(QString ftdi READ ftdi NOTIFY ftdiChanged)
    Q_PROPERTY(QString usbHost READ usbHost NOTIFY usbHostChanged)
    Q_PROPERTY(QString touch READ touch NOTIFY touchChanged)
    Q_PROPERTY(QString sdCard READ sdCard NOTIFY sdCardChanged)
    Q_PROPERTY(QString buzzer READ buzzer WRITE setBuzzer NOTIFY buzzerChanged)
    Q_PROPERTY(QString leds READ leds WRITE setLeds NOTIFY ledsChanged)
    Q_PROPERTY(QString ignition READ ignition NOTIFY ignitionChanged)
    Q_PROPERTY(QString temperature READ temperature NOTIFY temperatureChanged)
    Q_PROPERTY(QString voltage READ voltage NOTIFY voltageChanged)
    Q_PROPERTY(QString speaker READ speaker WRITE setSpeaker NOTIFY speakerChanged)
    Q_PROPERTY(QString cardScan READ cardScan WRITE setCardScan NOTIFY cardScanChanged)
    Q_PROPERTY(QString rfidService READ rfidService NOTIFY rfidServiceChanged)
    Q_PROPERTY(QString boardService READ boardService NOTIFY boardServiceChanged)
    Q_PROPERTY(QString lightSensor READ lightSensor WRITE setLightSensor NOTIFY lightSensorChanged)
    Q_PROPERTY(QString rgbTest READ rgbTest WRITE setRgbTest NOTIFY rgbTestChanged)
    Q_PROPERTY(QString testPercent READ testPercent NOTIFY testProgress)
    Q_PROPERTY(QString speakerSound READ speakerSound CONSTANT)

public:
    // Where the program's sounds are installed (the screens and the remote
    // card test all play from here; a test points it at a folder of its own).
    static QString SoundsPath;

    using Paths = DiagnosticsPaths;

    struct UsbDevice
    {
        QString name;
        QString expectedId; // "vendor:product", or "*" / "any" for any device
        QString port;       // directory under the USB devices folder
    };

    explicit Diagnostics(DiagnosticsHost &host, QObject *parent = nullptr, const Paths &paths = Paths());

    QString rtc() const { return QString(); }
    QString ethernet() const;
    QString usbHub() const { return m_usbHub; }
    QString mPCIe1() const { return m_mPCIe1; }
    QString rfidUsb() const { return m_rfidUsb; }
    QString ftdi() const { return m_ftdi; }
    QString usbHost() const { return m_usbHost; }
    QString touch() const { return m_touch; }
    QString sdCard() const { return m_sdCard; }
    QString buzzer() const { return m_buzzer; }
    QString leds() const { return m_leds; }
    QString ignition() const { return QString(); }
    QString temperature() const { return QString(); }
    QString voltage() const { return QString(); }
    QString speaker() const { return m_speaker; }
    QString cardScan() const { return m_cardScan; }
    QString rfidService() const { return m_rfidService; }
    QString boardService() const { return QString(); }
    QString lightSensor() const { return m_lightSensor; }
    QString rgbTest() const { return m_rgbTest; }
    QString testPercent() const { return QString::number(m_tests.current().percent()); }
    QString speakerSound() const { return SoundsPath + QStringLiteral("Valid.wav"); }

    // The uid of a card as the RFID reader proxy holds it (a shared tag in a
    // variant), empty without a card: the screens cannot read the tag itself.
    Q_INVOKABLE QString tagUid(const QVariant &tag) const;

    void setBuzzer(const QString &value);
    void setLeds(const QString &value);
    void setSpeaker(const QString &value);
    void setCardScan(const QString &value);
    void setLightSensor(const QString &value);
    void setRgbTest(const QString &value);

    const Test &currentTest() const { return m_tests.current(); }
    // Why a card test would be refused now (empty when it would start); changes nothing.
    QString testRefusal(const QString &name, int numberOfCards) const { return m_tests.refusal(name, numberOfCards); }
    CardTests &cardTests() { return m_tests; }

    // A value read from a device or a file, made safe for the report's lines
    // and the QR code's ";"-separated fields: ";" becomes "," and a line break a space.
    static QString fieldText(const QString &value);

    static const QList<UsbDevice> m_usbDevices;

signals:
    void rtcChanged();
    void ethernetChanged();
    void usbHubChanged();
    void mPCIe1Changed();
    void rfidUsbChanged();
    void ftdiChanged();
    void usbHostChanged();
    void touchChanged();
    void sdCardChanged();
    void buzzerChanged();
    void ledsChanged();
    void ignitionChanged();
    void temperatureChanged();
    void voltageChanged();
    void speakerChanged();
    void cardScanChanged();
    void saveReportFinished(bool result, QString message);
    void rfidServiceChanged();
    void boardServiceChanged();
    void lightSensorChanged();
    void rgbTestChanged();
    void testStarted(Test test);
    void testProgress(Test test);
    void testFinished(Test test);

public slots:
    void start(int intervalSec = 1);
    void stop();
    void saveReport();
    QString generateQr();
    Deferred<Test> performTest(const QString &name, int numberOfCards, const QString &id = QString());
    bool cancelTest();
    void performTestQml(const QString &name, int numberOfCards);

private:
    void check();
    QString testUsb(const UsbDevice &device) const;
    QString testSdCard() const;
    static QString readFile(const QString &path);
    void updateRfidService();
    QString reportText(const QDateTime &now) const;
    // Stores the text and emits the signal only when it changed.
    void store(QString &member, const QString &value, void (Diagnostics::*changed)());

    DiagnosticsHost &m_host;
    Paths m_paths;
    QTimer m_checkTimer;
    QString m_usbHub;
    QString m_mPCIe1;
    QString m_rfidUsb;
    QString m_ftdi;
    QString m_usbHost;
    QString m_touch;
    QString m_sdCard;
    QString m_buzzer;
    QString m_leds;
    QString m_speaker;
    QString m_cardScan;
    QString m_lightSensor;
    QString m_rgbTest;
    QString m_rfidService = QStringLiteral("ERROR");
    CardTests m_tests;
};
