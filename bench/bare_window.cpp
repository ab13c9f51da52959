// The yardstick of the idle measurement (bench/measure_idle): an empty Qt
// Quick window of the terminal's size and style, in a program of its own, so
// that what the terminal costs beyond Qt Quick itself can be told apart.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QUrl>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    // As the terminal does: the same attribute, set at the same moment.
    QGuiApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QQuickStyle::setStyle(QStringLiteral("Material"));

    QQmlApplicationEngine engine;
    engine.load(QUrl(QStringLiteral("qrc:/bare/main.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    return app.exec();
}
