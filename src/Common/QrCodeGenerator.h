#pragma once

#include <QObject>
#include <QString>

#include <qrcodegen.hpp>

// Draws a text as a QR code in a self-contained SVG document.
class QrCodeGenerator : public QObject
{
    Q_OBJECT

public:
    explicit QrCodeGenerator(QObject *parent = nullptr);

    // The text (as UTF-8) encoded at the given error-correction level, with a
    // quiet zone of border modules; an empty text when it does not fit a QR code.
    QString generateSvgQr(const QString &text, unsigned short border, qrcodegen::QrCode::Ecc ecc);

    QString toSvgString(const qrcodegen::QrCode &qr, unsigned short border) const;
};
