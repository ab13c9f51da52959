#pragma once

#include <QImage>
#include <QList>
#include <QRect>
#include <QString>

// Compares a picture of the window with a reference kept in the repository
// (tests/ui/pictures/<name>.png). Every picture taken is written to the build
// folder (tests/ui/pictures-taken/), with a picture of the differences when
// it does not match; VT_UPDATE_PICTURES=1 in the environment rewrites the
// references instead.
//
// Tolerance: a pixel differs when one of its channels differs by more than
// ChannelTolerance. Differing pixels that touch (also across a corner) form a
// cluster; a picture matches while no cluster is larger than MaxClusterPixels,
// a block a few pixels wide. Font antialiasing that moves leaves specks; a
// status lamp gone dark or a large line of text emptied leaves a cluster far
// larger than that.
//
// Small text and small icons break into clusters smaller than that, one per
// glyph or stroke: an 8 px range hint, a thin version label or an accent
// leaves no large cluster. So the rectangles of the texts and images on show
// (the details) are compared pixel by pixel as well: a picture matches only
// while no detail holds more than MaxDetailPixels pixels off by more than
// DetailChannelTolerance, clustered or not (a faint label, the version on a
// dark page, differs from the page by less than ChannelTolerance). A detail
// is where the screen draws glyphs and icons, which render alike from one
// run to the next; the specks of antialiasing stay below it.
namespace Pictures {

constexpr int ChannelTolerance = 32;
constexpr int MaxClusterPixels = 24;
constexpr int MaxDetailPixels = 6;
constexpr int DetailChannelTolerance = 8;

struct Result
{
    bool matches = false;
    QString message;
};

// The differing pixels of two pictures of the same size, leaving out the
// regions ignored: how many, the largest cluster with its bounding rectangle,
// and the detail holding the most of them.
struct Differences
{
    int pixels = 0;
    int largestCluster = 0;
    QRect largestClusterRect;
    int worstDetailPixels = 0;
    QRect worstDetail;
    QImage picture; // white, the differing pixels red, the regions left out pale blue
};

QString referenceFolder();
QString takenFolder();

Differences differences(const QImage &a, const QImage &b, const QList<QRect> &ignored = {},
                        const QList<QRect> &details = {});

// The picture against the reference of that name. The picture is written to
// the taken folder under its own name (takenName, or else the reference's).
Result compare(const QImage &taken, const QString &name, const QList<QRect> &ignored = {},
               const QList<QRect> &details = {});
// The picture against another reference than its own: never rewrites it.
Result compareWith(const QImage &taken, const QString &referenceName, const QString &takenName,
                   const QList<QRect> &ignored = {}, const QList<QRect> &details = {});
// Two pictures held in memory; a failing comparison writes both and the differences under the name.
Result compareImages(const QImage &taken, const QImage &reference, const QString &name,
                     const QList<QRect> &ignored = {}, const QList<QRect> &details = {});

// The text of the QR code a reader finds in the picture (as a phone scans it
// off the screen); empty, with the reader's complaint in error, when none.
QString decodeQrCode(const QImage &picture, QString *error);

} // namespace Pictures
