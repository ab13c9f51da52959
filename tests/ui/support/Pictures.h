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
// ChannelTolerance; a picture matches when at most MaxDifferingPerMille per
// thousand of its compared pixels differ.
namespace Pictures {

constexpr int ChannelTolerance = 32;
constexpr double MaxDifferingPerMille = 1.0;

struct Result
{
    bool matches = false;
    QString message;
};

QString referenceFolder();
QString takenFolder();

// Differing pixels of two pictures of the same size, leaving out the regions.
int differingPixels(const QImage &a, const QImage &b, const QList<QRect> &ignored, QImage *differences = nullptr);

Result compare(const QImage &taken, const QString &name, const QList<QRect> &ignored = {});

} // namespace Pictures
