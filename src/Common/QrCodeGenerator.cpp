/*
 * Turns a text into an SVG drawing of its QR code: generateSvgQr() has the library encode the
 * UTF-8 form, and toSvgString() writes the dark modules as one path of unit squares on a white
 * ground.
 */
#include "QrCodeGenerator.h"

#include <QDebug>

#include <stdexcept>

QrCodeGenerator::QrCodeGenerator(QObject *parent)
    : QObject(parent)
{
}

QString QrCodeGenerator::generateSvgQr(const QString &text, unsigned short border, qrcodegen::QrCode::Ecc ecc)
{
    const QByteArray utf8 = text.toUtf8();
    try {
        const qrcodegen::QrCode qr = qrcodegen::QrCode::encodeText(utf8.constData(), ecc);
        return toSvgString(qr, border);
    } catch (const std::length_error &) {
        qCritical().noquote().nospace() << "[QrCodeGenerator] "
                                        << "ERROR: Text too long for a QR code : " << utf8.size() << " bytes";
    }
    return QString();
}

QString QrCodeGenerator::toSvgString(const qrcodegen::QrCode &qr, unsigned short border) const
{
    const int size = qr.getSize();
    // One module is one unit of the view box: a code of 21 modules with a border of 4 gives 29.
    const int n = size + 2 * int(border);
    QString svg;
    svg.reserve(200 + size * size * 8);
    svg += QLatin1String("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    svg += QLatin1String("<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"");
    svg += QLatin1String("http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd");
    svg += QLatin1String("\">");
    svg += QLatin1String("<svg xmlns=\"");
    svg += QLatin1String("http://www.w3.org/2000/svg");
    svg += QLatin1String("\" version=\"1.1\" viewBox=\"0 0 ");
    svg += QString::number(n);
    svg += QLatin1Char(' ');
    svg += QString::number(n);
    svg += QLatin1String("\" stroke=\"none\"><rect width=\"100%\" height=\"100%\" fill=\"#FFFFFF\"/><path d=\"");
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            if (!qr.getModule(x, y))
                continue;
            // The top left module belongs to a finder pattern and is dark, so it is the first one
            // drawn; the separator is left out for it alone, and the path data starts without a
            // space.
            if (x != 0 || y != 0)
                svg += QLatin1Char(' ');
            svg += QLatin1Char('M');
            svg += QString::number(x + border);
            svg += QLatin1Char(',');
            svg += QString::number(y + border);
            svg += QLatin1String("h1v1h-1z");
        }
    }
    svg += QLatin1String("\" fill=\"#000000\"/></svg>");
    return svg;
}
