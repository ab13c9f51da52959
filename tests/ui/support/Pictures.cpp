/*
 * Measures how far a taken picture is from a reference and turns that into a verdict with a
 * message. Both compare and compareWith go through compareFile, which saves the picture, loads the
 * reference and hands the two images to compareImages; that one checks the sizes, gets the counts
 * from differences and applies the limits. The folders come from compile-time macros, and what
 * stays between calls is on disk. Reading a QR code stands apart: it runs the zbarimg program on a
 * temporary file.
 */
#include "Pictures.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtGlobal>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace Pictures {

QString referenceFolder()
{
    return QStringLiteral(VT_PICTURES_REFERENCE);
}

QString takenFolder()
{
    return QStringLiteral(VT_PICTURES_TAKEN);
}

Differences differences(const QImage &a, const QImage &b, const QList<QRect> &ignored, const QList<QRect> &details)
{
    // Both pictures become 32-bit ARGB so that a scan line can be read as an array of QRgb,
    // whatever format they arrived in.
    const QImage left = a.convertToFormat(QImage::Format_ARGB32);
    const QImage right = b.convertToFormat(QImage::Format_ARGB32);
    const int width = left.width();
    const int height = left.height();
    Differences result;
    result.picture = QImage(left.size(), QImage::Format_ARGB32);
    result.picture.fill(Qt::white);

    // One mark per pixel, row by row: 0 is alike or ignored, 1 differs and is in no cluster yet, 2
    // has been taken into a cluster.
    std::vector<char> differing(size_t(width) * size_t(height), 0);
    // How far each pixel is off (ignored ones 0): the details count the faint ones too.
    std::vector<unsigned char> off(size_t(width) * size_t(height), 0);
    for (int y = 0; y < height; ++y) {
        const QRgb *l = reinterpret_cast<const QRgb *>(left.constScanLine(y));
        const QRgb *r = reinterpret_cast<const QRgb *>(right.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            const bool skipped = std::any_of(ignored.begin(), ignored.end(),
                                             [x, y](const QRect &rect) { return rect.contains(x, y); });
            // An ignored pixel keeps 0 in both arrays, so it adds to no count and does not join
            // differing pixels on either side of it.
            if (skipped) {
                result.picture.setPixel(x, y, qRgb(200, 200, 255));
                continue;
            }
            // The largest channel difference decides, not the sum: 20 off in red and 20 in green
            // gives 20, within the tolerance of 32, yet a detail still counts it because its limit
            // is 8.
            const int delta = std::max({ std::abs(qRed(l[x]) - qRed(r[x])), std::abs(qGreen(l[x]) - qGreen(r[x])),
                                         std::abs(qBlue(l[x]) - qBlue(r[x])), std::abs(qAlpha(l[x]) - qAlpha(r[x])) });
            off[size_t(y) * size_t(width) + size_t(x)] = static_cast<unsigned char>(delta);
            if (delta > ChannelTolerance) {
                ++result.pixels;
                differing[size_t(y) * size_t(width) + size_t(x)] = 1;
                result.picture.setPixel(x, y, qRgb(255, 0, 0));
            }
        }
    }

    // Details: the differing pixels inside each, clustered or not.
    for (const QRect &detail : details) {
        // Clipping keeps the indexes into off in range; a detail wholly outside the picture gives
        // an empty rectangle, whose bottom lies above its top, so the loops do not run.
        const QRect inside = detail & QRect(0, 0, width, height);
        int count = 0;
        for (int y = inside.top(); y <= inside.bottom(); ++y) {
            for (int x = inside.left(); x <= inside.right(); ++x)
                count += off[size_t(y) * size_t(width) + size_t(x)] > DetailChannelTolerance ? 1 : 0;
        }
        // Of details with equal counts the first one stays.
        if (count > result.worstDetailPixels) {
            result.worstDetailPixels = count;
            result.worstDetail = inside;
        }
    }

    // Clusters: differing pixels joined through their eight neighbours.
    std::vector<int> pending;
    for (int start = 0; start < width * height; ++start) {
        if (differing[size_t(start)] != 1)
            continue;
        // Marked before it is queued, here and for the neighbours below, so that no pixel enters
        // the stack twice and the size counts each one once.
        differing[size_t(start)] = 2;
        pending.assign(1, start);
        int size = 0;
        QRect bounds;
        // An explicit stack instead of recursion: a cluster can be as large as the picture.
        while (!pending.empty()) {
            const int at = pending.back();
            pending.pop_back();
            ++size;
            // The index turns back into a place: with a width of 100, 205 is column 5 of row 2.
            const int x = at % width;
            const int y = at / width;
            bounds |= QRect(x, y, 1, 1);
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = x + dx;
                    const int ny = y + dy;
                    // Without the column checks, a step left from column 0 would land on the last
                    // pixel of the row above.
                    if (nx < 0 || ny < 0 || nx >= width || ny >= height)
                        continue;
                    const int next = ny * width + nx;
                    if (differing[size_t(next)] == 1) {
                        differing[size_t(next)] = 2;
                        pending.push_back(next);
                    }
                }
            }
        }
        if (size > result.largestCluster) {
            result.largestCluster = size;
            result.largestClusterRect = bounds;
        }
    }
    return result;
}

// Different sizes fail at once, since differences walks both pictures by the size of the first.
// Otherwise both limits must hold: a cluster of 24 with a detail of 6 passes, while a cluster of
// 25 or a detail of 7 fails. The message gives the numbers on a match too.
Result compareImages(const QImage &taken, const QImage &reference, const QString &name, const QList<QRect> &ignored,
                     const QList<QRect> &details)
{
    Result result;
    if (reference.size() != taken.size()) {
        result.message = QStringLiteral("%1: size %2x%3, reference %4x%5")
                             .arg(name)
                             .arg(taken.width()).arg(taken.height())
                             .arg(reference.width()).arg(reference.height());
        return result;
    }
    const Differences found = differences(taken, reference, ignored, details);
    result.matches = found.largestCluster <= MaxClusterPixels && found.worstDetailPixels <= MaxDetailPixels;
    const QRect &at = found.largestClusterRect;
    const QRect &detail = found.worstDetail;
    result.message = QStringLiteral("%1: %2 pixels differ, the largest cluster %3 (at most %4 allowed) at %5,%6 %7x%8")
                         .arg(name)
                         .arg(found.pixels)
                         .arg(found.largestCluster)
                         .arg(MaxClusterPixels)
                         .arg(at.x()).arg(at.y()).arg(at.width()).arg(at.height())
                     + QStringLiteral(", in one text or image %1 (at most %2 allowed) at %3,%4 %5x%6")
                           .arg(found.worstDetailPixels)
                           .arg(MaxDetailPixels)
                           .arg(detail.x()).arg(detail.y()).arg(detail.width()).arg(detail.height());
    if (!result.matches) {
        // Made here as well, because a caller with two images in memory does not pass through
        // compareFile.
        QDir().mkpath(takenFolder());
        const QString differencesFile = takenFolder() + "/" + name + "-differences.png";
        found.picture.save(differencesFile);
        result.message += "; differences: " + differencesFile;
    }
    return result;
}

namespace {

// The taken picture is saved before anything can return, so it can be looked at when the reference
// is missing too. Only compare passes mayRewrite as true; with compareWith the reference belongs
// to another picture and must stay as it is.
Result compareFile(const QImage &taken, const QString &referenceName, const QString &takenName,
                   const QList<QRect> &ignored, const QList<QRect> &details, bool mayRewrite)
{
    Result result;
    QDir().mkpath(takenFolder());
    const QString takenFile = takenFolder() + "/" + takenName + ".png";
    taken.save(takenFile);
    const QString referenceFile = referenceFolder() + "/" + referenceName + ".png";

    // Rewriting skips the comparison, and the result then tells whether the reference could be
    // written.
    if (mayRewrite && qEnvironmentVariable("VT_UPDATE_PICTURES") == QLatin1String("1")) {
        QDir().mkpath(referenceFolder());
        result.matches = taken.save(referenceFile);
        result.message = result.matches ? "reference rewritten: " + referenceFile : "cannot write " + referenceFile;
        return result;
    }

    QImage reference;
    // A missing or unreadable reference fails the comparison, as matches is still false by
    // default.
    if (!QFileInfo::exists(referenceFile) || !reference.load(referenceFile)) {
        result.message = "no reference picture " + referenceFile + " (VT_UPDATE_PICTURES=1 writes it); taken: " + takenFile;
        return result;
    }
    result = compareImages(taken, reference, takenName, ignored, details);
    result.message += "; taken: " + takenFile;
    return result;
}

} // namespace

// Passes the picture to the reader as a PNG file, which goes away with its temporary folder on
// return. The error string is written only on failure, and must then be a valid pointer.
QString decodeQrCode(const QImage &picture, QString *error)
{
    QTemporaryDir folder;
    const QString png = folder.filePath("code.png");
    if (!folder.isValid() || !picture.save(png)) {
        *error = QStringLiteral("cannot write the picture for the reader");
        return QString();
    }
    QProcess zbar;
    zbar.start("zbarimg", { "--raw", "-q", png });
    // Covers a reader that did not start, ran longer than 30 seconds or ended with a code other
    // than 0.
    if (!zbar.waitForFinished(30000) || zbar.exitCode() != 0) {
        *error = "zbarimg did not decode: " + QString::fromUtf8(zbar.readAllStandardError());
        return QString();
    }
    QByteArray text = zbar.readAllStandardOutput();
    if (text.endsWith('\n'))
        text.chop(1);
    return QString::fromUtf8(text);
}

Result compare(const QImage &taken, const QString &name, const QList<QRect> &ignored, const QList<QRect> &details)
{
    return compareFile(taken, name, name, ignored, details, true);
}

// The taken name is used for the saved files and the message, so several pictures can share one
// reference without overwriting each other's output.
Result compareWith(const QImage &taken, const QString &referenceName, const QString &takenName,
                   const QList<QRect> &ignored, const QList<QRect> &details)
{
    return compareFile(taken, referenceName, takenName, ignored, details, false);
}

} // namespace Pictures
