#include "QrCodeGenerator.h"
#include "TempFolder.h"

#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QSvgRenderer>
#include <QtTest>

using Ecc = qrcodegen::QrCode::Ecc;
Q_DECLARE_METATYPE(Ecc)

namespace {

// Renders the document and reads it back with a QR decoder.
QString decode(const QString &svg, const TempFolder &dir)
{
    QSvgRenderer renderer(svg.toUtf8());
    if (!renderer.isValid())
        return QStringLiteral("<invalid svg>");
    const QSize size = renderer.viewBox().size() * 8;
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        renderer.render(&painter);
    }
    // A decoder wants a quiet zone: add one in case the border is narrow.
    QImage framed(size + QSize(64, 64), QImage::Format_RGB32);
    framed.fill(Qt::white);
    {
        QPainter painter(&framed);
        painter.drawImage(32, 32, image);
    }
    const QString png = dir.filePath("qr.png");
    if (!framed.save(png))
        return QStringLiteral("<not saved>");
    QProcess zbar;
    zbar.start("zbarimg", { "--quiet", "--raw", "-Sbinary", png });
    if (!zbar.waitForFinished(30000) || zbar.exitCode() != 0)
        return QStringLiteral("<not decoded>");
    return QString::fromUtf8(zbar.readAllStandardOutput());
}

} // namespace

class TestQrCodeGenerator : public QObject
{
    Q_OBJECT

private slots:
    void decodesBack_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("border");
        QTest::addColumn<Ecc>("ecc");

        QTest::newRow("short ascii") << "HELLO" << 1 << Ecc::MEDIUM;
        QTest::newRow("digits, no border") << "0123456789012345" << 0 << Ecc::LOW;
        QTest::newRow("report") << "Terminal T-01\nRFID: OK\nDispenser: FAIL (no card)\nBarrier: OK" << 1
                                << Ecc::MEDIUM;
        QTest::newRow("non-ascii") << QString::fromUtf8("Zollübergang – Prüfung ✓ 税関 ÆØÅ") << 1 << Ecc::MEDIUM;
        QTest::newRow("high, wide border") << QString::fromUtf8("Grüße") << 4 << Ecc::HIGH;
        QTest::newRow("larger") << QString(400, QLatin1Char('x')) + "end" << 1 << Ecc::QUARTILE;
    }

    void decodesBack()
    {
        QFETCH(QString, text);
        QFETCH(int, border);
        QFETCH(Ecc, ecc);
        TempFolder dir;
        QrCodeGenerator gen;
        const QString svg = gen.generateSvgQr(text, ushort(border), ecc);
        QVERIFY(!svg.contains('\n'));
        QVERIFY(svg.endsWith("\" fill=\"#000000\"/></svg>"));
        QCOMPARE(decode(svg, dir), text);
    }

    void layout_data()
    {
        QTest::addColumn<int>("border");
        QTest::addColumn<QString>("viewBox");
        QTest::addColumn<QString>("first");

        QTest::newRow("border 1") << 1 << "viewBox=\"0 0 23 23\"" << "<path d=\"M1,1h1v1h-1z M";
        QTest::newRow("border 0") << 0 << "viewBox=\"0 0 21 21\"" << "<path d=\"M0,0h1v1h-1z M";
        QTest::newRow("border 4") << 4 << "viewBox=\"0 0 29 29\"" << "<path d=\"M4,4h1v1h-1z M";
    }

    // A version-1 code (21 x 21 modules) with the quiet zone around it.
    void layout()
    {
        QFETCH(int, border);
        QFETCH(QString, viewBox);
        QFETCH(QString, first);
        QrCodeGenerator gen;
        const QString svg = gen.generateSvgQr("HELLO", ushort(border), Ecc::MEDIUM);
        QVERIFY(svg.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE svg PUBLIC "
                               "\"-//W3C//DTD SVG 1.1//EN\" \"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">"
                               "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" "));
        QVERIFY(svg.contains(viewBox + " stroke=\"none\"><rect width=\"100%\" height=\"100%\" fill=\"#FFFFFF\"/>"));
        QVERIFY(svg.contains(first));
        QVERIFY(!svg.contains("  "));
        QVERIFY(!svg.contains("\" M"));
    }

    // A text beyond the largest code is reported, not thrown.
    void tooLong()
    {
        QrCodeGenerator gen;
        QTest::ignoreMessage(QtCriticalMsg, "[QrCodeGenerator] ERROR: Text too long for a QR code : 3000 bytes");
        QCOMPARE(gen.generateSvgQr(QString(3000, QLatin1Char('z')), 1, Ecc::MEDIUM), QString());
        // The same amount of digits fits at the same level: they are packed denser.
        QVERIFY(!gen.generateSvgQr(QString(3000, QLatin1Char('7')), 1, Ecc::MEDIUM).isEmpty());
    }
};

QTEST_MAIN(TestQrCodeGenerator)
#include "tst_qrcodegenerator.moc"
