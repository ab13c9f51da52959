/*
 * Converts fill levels, texts, dates and seconds, draws random integers, and creates or restricts
 * files for their owner alone. The functions do not depend on each other, and only random() keeps
 * state between calls.
 */
#include "Utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QString Utils::levelToStr(int percent)
{
    // Each bound belongs to the lower word: 24 is LOW, 25 is OK. Negative values read as EMPTY,
    // those above 100 as FULL.
    if (percent <= 9)
        return QStringLiteral("EMPTY");
    if (percent <= 24)
        return QStringLiteral("LOW");
    if (percent <= 74)
        return QStringLiteral("OK");
    if (percent <= 89)
        return QStringLiteral("ALMOST_FULL");
    return QStringLiteral("FULL");
}

QJsonValue Utils::strToJson(const QString &text, const QStringList &nullMarkers)
{
    if (text.isEmpty() || nullMarkers.contains(text, Qt::CaseSensitive))
        return QJsonValue(QJsonValue::Null);
    return QJsonValue(text);
}

QJsonValue Utils::dateToJson(const QDateTime &date)
{
    if (date.isNull())
        return QJsonValue(QJsonValue::Null);
    return QJsonValue(date.toString(Qt::ISODate));
}

int Utils::secondsToMsec(int seconds)
{
    // Multiplied in 64 bits before clamping: 3000000 seconds make 3000000000, which becomes
    // 2147483647.
    return int(qBound<qint64>(std::numeric_limits<int>::min(), qint64(seconds) * 1000,
                              std::numeric_limits<int>::max()));
}

int Utils::random(int min, int max)
{
    static std::random_device device("default");
    static std::mt19937 engine(device());

    if (max <= min)
        return min; // an empty or one-value range: nothing to draw
    const double mean = (double(min) + double(max)) * 0.5;
    // Three deviations reach each end: for 0 to 60 the mean is 30 and the deviation 10. The rare
    // draw beyond an end is moved onto it.
    const double deviation = (double(max) - double(min)) / 6.0;
    std::normal_distribution<double> distribution(mean, deviation);
    double value = std::round(distribution(engine));
    value = std::max(std::min(value, double(max)), double(min));
    return int(value);
}

bool Utils::createOwnerOnly(const QString &path)
{
    const QFileInfo info(path);
    if (info.exists())
        return false;
    QDir().mkpath(info.absolutePath());
    // O_EXCL makes the call fail if something took the name after the check above, and the mode
    // applies from creation on.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

void Utils::narrowToOwner(const QString &path)
{
    struct stat st;
    const QByteArray name = QFile::encodeName(path);
    // With 0640 the mask finds 040, so the mode becomes 0600; a file already at 0600 is left
    // alone.
    if (::stat(name.constData(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077))
        ::chmod(name.constData(), st.st_mode & 0700);
}
