#include "Pictures.h"

#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

#include <algorithm>
#include <cstdlib>

namespace Pictures {

QString referenceFolder()
{
    return QStringLiteral(VT_PICTURES_REFERENCE);
}

QString takenFolder()
{
    return QStringLiteral(VT_PICTURES_TAKEN);
}

int differingPixels(const QImage &a, const QImage &b, const QList<QRect> &ignored, QImage *differences)
{
    const QImage left = a.convertToFormat(QImage::Format_ARGB32);
    const QImage right = b.convertToFormat(QImage::Format_ARGB32);
    if (differences) {
        *differences = QImage(left.size(), QImage::Format_ARGB32);
        differences->fill(Qt::white);
    }
    int count = 0;
    for (int y = 0; y < left.height(); ++y) {
        const QRgb *l = reinterpret_cast<const QRgb *>(left.constScanLine(y));
        const QRgb *r = reinterpret_cast<const QRgb *>(right.constScanLine(y));
        for (int x = 0; x < left.width(); ++x) {
            const bool skipped = std::any_of(ignored.begin(), ignored.end(),
                                             [x, y](const QRect &rect) { return rect.contains(x, y); });
            if (skipped) {
                if (differences)
                    differences->setPixel(x, y, qRgb(200, 200, 255));
                continue;
            }
            const int delta = std::max({ std::abs(qRed(l[x]) - qRed(r[x])), std::abs(qGreen(l[x]) - qGreen(r[x])),
                                         std::abs(qBlue(l[x]) - qBlue(r[x])), std::abs(qAlpha(l[x]) - qAlpha(r[x])) });
            if (delta > ChannelTolerance) {
                ++count;
                if (differences)
                    differences->setPixel(x, y, qRgb(255, 0, 0));
            }
        }
    }
    return count;
}

Result compare(const QImage &taken, const QString &name, const QList<QRect> &ignored)
{
    Result result;
    QDir().mkpath(takenFolder());
    const QString takenFile = takenFolder() + "/" + name + ".png";
    taken.save(takenFile);
    const QString referenceFile = referenceFolder() + "/" + name + ".png";

    if (qEnvironmentVariable("VT_UPDATE_PICTURES") == QLatin1String("1")) {
        QDir().mkpath(referenceFolder());
        result.matches = taken.save(referenceFile);
        result.message = result.matches ? "reference rewritten: " + referenceFile : "cannot write " + referenceFile;
        return result;
    }

    QImage reference;
    if (!QFileInfo::exists(referenceFile) || !reference.load(referenceFile)) {
        result.message = "no reference picture " + referenceFile + " (VT_UPDATE_PICTURES=1 writes it); taken: " + takenFile;
        return result;
    }
    if (reference.size() != taken.size()) {
        result.message = QStringLiteral("size %1x%2, reference %3x%4; taken: %5")
                             .arg(taken.width()).arg(taken.height())
                             .arg(reference.width()).arg(reference.height()).arg(takenFile);
        return result;
    }
    QImage differences;
    const int count = differingPixels(taken, reference, ignored, &differences);
    const int allowed = int(qint64(taken.width()) * taken.height() * MaxDifferingPerMille / 1000.0);
    result.matches = count <= allowed;
    result.message = QStringLiteral("%1 pixels differ (at most %2 allowed); taken: %3").arg(count).arg(allowed).arg(takenFile);
    if (!result.matches) {
        const QString differencesFile = takenFolder() + "/" + name + "-differences.png";
        differences.save(differencesFile);
        result.message += ", differences: " + differencesFile;
    }
    return result;
}

} // namespace Pictures
