#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

namespace manager {

// The industrial board: its GPIO lines, read through the board's GPIO
// library (loaded at run time), and the brightness of the HDMI display.
class MIOBoard : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString manufacturer READ manufacturer NOTIFY manufacturerChanged)
    Q_PROPERTY(QString model READ model NOTIFY modelChanged)
    Q_PROPERTY(QString firmware READ firmware NOTIFY firmwareChanged)
    Q_PROPERTY(int displayBrightness READ displayBrightness WRITE setDisplayBrightness NOTIFY displayBrightnessChanged)

public:
    // One record per GPIO line.
    struct GPIOMonitor
    {
        int pin = 0;
        int direction = 0;   // 0: not polled; non-zero (1 = input): polled
        int level = 1;       // last level seen by the poll
        bool seeded = false; // level holds a level read from the line
    };

    // File name under which the board's GPIO library is loaded.
    static const char *const LibraryName;

    explicit MIOBoard(QObject *parent = nullptr);
    ~MIOBoard() override;

    QString manufacturer() const { return m_manufacturer; }
    QString model() const { return m_model; }
    QString firmware() const { return m_firmware; }

    int gpioDir(int pin);
    int gpioState(int pin);
    void setGpioDir(int pin, int dir);
    void setGpioState(int pin, int state);

    int displayBrightness();
    void setDisplayBrightness(int percent);

    // The poll period (100 ms); tests may shorten it.
    void setPollInterval(int msec);

    QList<GPIOMonitor> monitors() const { return m_gpios; }

public slots:
    void onGpiosMonitor();

signals:
    void manufacturerChanged();
    void modelChanged();
    void firmwareChanged();
    void gpioStateChanged(int pin, int state);
    void gpioDirChanged(int pin, int dir);
    void displayBrightnessChanged();

private:
    int brightnessXrandr();
    QString boardString(quint32 id);
    void seed(GPIOMonitor &record);

    QList<GPIOMonitor> m_gpios;
    QString m_manufacturer;
    QString m_model;
    QString m_firmware;
    QTimer m_pollTimer;
};

} // namespace manager
