/*
 * Tests how a camera's downloaded XML configuration is rewritten from a JSON settings file and
 * uploaded again. The rewrite test calls parseCameraXMLData directly with rows of input and
 * compares attributes of the returned XML. The other two tests run the HTTP exchange against a
 * CameraSimulator on a loopback address: a GET for the document, the rewrite, then a POST. They
 * share the constant documents below and SettingsFile, which must stay alive while a camera may
 * still read its file.
 */
#include "CameraSimulator.h"
#include "Container.h"
#include "LogCapture.h"
#include "Plate.h"
#include "ShowOnFailure.h"

#include <QCoreApplication>
#include <QDomDocument>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

// The settings file is always looked up beside the program: each case writes
// its own there and removes it afterwards. Its name carries the process id,
// so that copies of this test run side by side keep their files apart.
class SettingsFile
{
public:
    // Puts the process id before the extension: "cam-a.json" under process 4711 becomes
    // "cam-a-4711.json". section('.', 0, -2) gives what stands before the last dot, and
    // section('.', -1) what follows it.
    SettingsFile(const QString &name, const QByteArray &content)
        : m_name(QStringLiteral("%1-%2.%3")
                     .arg(name.section('.', 0, -2))
                     .arg(QCoreApplication::applicationPid())
                     .arg(name.section('.', -1)))
        , m_path(QCoreApplication::applicationDirPath() + "/" + m_name)
    {
        // Null and empty content differ here. A null QByteArray leaves the file unwritten while
        // name() still gives a usable name, which is how a row asks for a missing settings file.
        if (content.isNull())
            return;
        QFile file(m_path);
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write %s", qPrintable(m_path));
        // QFile closes and flushes when it leaves this scope, so the content is on disk before the
        // constructor returns.
        file.write(content);
    }
    ~SettingsFile() { QFile::remove(m_path); }

    // The name the file has beside the program.
    QString name() const { return m_name; }

private:
    // Must stay declared before m_path: members are initialised in declaration order, and the path
    // is built from this name.
    QString m_name;
    QString m_path;
};

// Two zorad elements show that the first id, CAM-17, is the one taken. The second http_post sits
// inside a group, so a rewrite that looked only at top-level elements would miss it. The element
// named other must come through unchanged.
static const QByteArray Document =
    "<?xml version=\"1.0\"?>\n"
    "<config>\n"
    " <zorad camera_id=\"CAM-17\"/>\n"
    " <zorad camera_id=\"CAM-99\"/>\n"
    " <http_post url=\"http://old:1/x\" enabled=\"false\"/>\n"
    " <group><http_post url=\"\"/></group>\n"
    " <reader working_mode=\"1\" same_plate_delay=\"5\"/>\n"
    " <other keep=\"yes\"/>\n"
    "</config>\n";

// The 0 for camera_mode and freeFlow_delay is not copied into the XML: the expected values follow
// the camera's own mode and retention instead. The null covers a value written as an empty
// attribute, and absent_tag names an element the document does not have.
static const QByteArray Settings = R"({
  "alpr": {
    "http_post": {"url_path": "/push/plate", "enabled": true, "retries": 3, "ratio": 2.5, "nothing": null},
    "reader": {"camera_mode": 0, "freeFlow_delay": 0},
    "absent_tag": {"x": "y"}
  }
})";

// Holds wrong types on purpose: a text for freeFlow_delay and a number for url_path. The delay is
// still written from the camera's retention, and the push address is then expected without a path.
static const QByteArray ContainerSettings = R"({
  "ccr": {
    "reader": {"freeFlow_delay": "ignored", "camera_mode": 1},
    "http_post": {"url_path": 42}
  }
})";

// "tag#index@attribute" -> value, read from a rewritten document.
static QString attribute(const QDomDocument &document, const QString &path)
{
    // For "http_post#1@url" this gives tag "http_post", index 1 and name "url". The lookup covers
    // nested elements in document order, so index 1 is the http_post inside the group.
    const QString tag = path.section('#', 0, 0);
    const int index = path.section('#', 1).section('@', 0, 0).toInt();
    const QString name = path.section('@', 1);
    const QDomElement element = document.elementsByTagName(tag).at(index).toElement();
    // An index past the last element gives a null element, which has no attributes and so also
    // reads as "<absent>". The marker keeps a missing attribute apart from an empty one.
    return element.hasAttribute(name) ? element.attribute(name) : QStringLiteral("<absent>");
}

using Expectations = QMap<QString, QString>;

class TestCameraConfig : public QObject
{
    Q_OBJECT

private slots:
    void rewrite_data();
    void rewrite();
    void update_data();
    void update();
    void updatesEndInTheLatestState();
};

// Each row is one call of parseCameraXMLData with the camera's key and mode, the settings and the
// document. Rows with rewritten set to false expect an empty result, and their expectations are
// not looked at.
void TestCameraConfig::rewrite_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("fileValue");  // "cameras/settingsFile" as configured
    QTest::addColumn<QByteArray>("settings"); // null: no such file
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<bool>("rewritten");
    // The id is taken from the document even when no rewrite follows: the row without a container
    // section still expects CAM-17.
    QTest::addColumn<QString>("zoradId");
    QTest::addColumn<Expectations>("expected");

    const Expectations plate{
        {"http_post#0@url", "http://10.1.2.3:8123/push/plate"},
        {"http_post#1@url", "http://10.1.2.3:8123/push/plate"},
        {"http_post#0@enabled", "true"},
        {"http_post#1@enabled", "true"},
        {"http_post#0@retries", "3"},
        {"http_post#0@ratio", "2.5"},
        {"http_post#0@nothing", ""},
        {"reader#0@working_mode", "1"},
        {"reader#0@same_plate_delay", "20"},
        {"reader#0@camera_mode", "<absent>"},
        {"other#0@keep", "yes"},
        {"other#0@url", "<absent>"},
    };
    // Only the mode differs, so only working_mode changes, from 1 to 0. The JSON is the same in
    // both rows, which shows that the value comes from the camera.
    Expectations freeFlow = plate;
    freeFlow["reader#0@working_mode"] = "0";

    QTest::newRow("plate camera, signalled") << "alpr1" << "signaled" << "./cam-a.json" << Settings << Document
                                             << true << "CAM-17" << plate;
    QTest::newRow("plate camera, free flow, name without ./") << "alpr2" << "freeFlow" << "cam-b.json" << Settings
                                                              << Document << true << "CAM-17" << freeFlow;
    // These settings have only an "alpr" section, so a container camera finds nothing to apply and
    // returns no document.
    QTest::newRow("container camera without its section") << "ccr1" << "signaled" << "cam-c.json" << Settings
                                                           << Document << false << "CAM-17" << Expectations{};
    // A container camera writes its retention to same_code_delay, so same_plate_delay keeps the
    // downloaded 5. working_mode is 0 for free flow although the JSON says 1.
    QTest::newRow("container camera") << "ccr1" << "freeFlow" << "./cam-d.json" << ContainerSettings << Document
                                      << true << "CAM-17"
                                      << Expectations{{"reader#0@same_code_delay", "20"},
                                                      {"reader#0@same_plate_delay", "5"},
                                                      {"reader#0@working_mode", "0"},
                                                      {"http_post#0@url", "http://10.1.2.3:8123"}};
    QTest::newRow("settings file missing") << "alpr1" << "signaled" << "cam-none.json" << QByteArray() << Document
                                           << false << "CAM-17" << Expectations{};
    QTest::newRow("settings file not JSON") << "alpr1" << "signaled" << "cam-e.json" << QByteArray("garbage")
                                            << Document << false << "CAM-17" << Expectations{};
    QTest::newRow("downloaded text is not XML") << "alpr1" << "signaled" << "cam-f.json" << Settings
                                                << QByteArray("{\"error\": 1}") << false << "" << Expectations{};
    // Numbers are written as decimal text without an exponent, whole ones without a fraction.
    const QList<QPair<QByteArray, QString>> numbers{
        {"1000000", "1000000"}, {"0.0000001", "0.0000001"}, {"1e-7", "0.0000001"}, {"3.0", "3"},
        {"-42", "-42"}, {"-0.5", "-0.5"}, {"1e21", "1000000000000000000000"}, {"1.5e-3", "0.0015"},
        {"-0.0", "0"}, {"123456789.25", "123456789.25"}};
    // Each number becomes the only setting, written to a reader attribute the document lacks, so
    // these rows also cover adding an attribute. Qt's default number formatting would turn 1e-7
    // into text with an exponent.
    for (const auto &number : numbers) {
        QTest::addRow("number %s", number.first.constData())
            << "alpr1" << "signaled" << "cam-n.json"
            << QByteArray(R"({"alpr": {"reader": {"value": )" + number.first + "}}}") << Document << true
            << "CAM-17" << Expectations{{"reader#0@value", number.second}};
    }
    // Without a zorad element the id stays empty and no change is signalled, yet the rewrite still
    // goes ahead and adds the url to an http_post that had no attributes.
    QTest::newRow("document without camera id") << "alpr1" << "signaled" << "cam-g.json" << Settings
                                                << QByteArray("<config><http_post/></config>") << true << ""
                                                << Expectations{{"http_post#0@url", "http://10.1.2.3:8123/push/plate"}};
}

void TestCameraConfig::rewrite()
{
    QFETCH(QString, key);
    QFETCH(QString, mode);
    QFETCH(QString, fileValue);
    QFETCH(QByteArray, settings);
    QFETCH(QByteArray, document);
    QFETCH(bool, rewritten);
    QFETCH(QString, zoradId);
    QFETCH(Expectations, expected);

    LogCapture log;
    // The "./" is taken off to name the file on disk and put back for the camera, so both
    // spellings of the configured name are tested with the process id in them.
    const SettingsFile file(fileValue.startsWith("./") ? fileValue.mid(2) : fileValue, settings);
    fileValue = (fileValue.startsWith("./") ? "./" : "") + file.name();
    // The cast gives both branches one pointer type. Plate and Container pointers have no common
    // type the conditional operator could pick by itself.
    std::unique_ptr<ZIVCamera> camera(key.contains("alpr") ? static_cast<ZIVCamera *>(new Plate(ZIVCamera::ALPR, QUrl()))
                                                           : new Container(ZIVCamera::CCR, QUrl()));
    camera->setType(key);
    camera->setMode(mode);
    camera->setFreeFlowSec(20);
    // The spy has to exist before the parse, as it records only signals emitted after it is
    // attached.
    QSignalSpy idChanged(camera.get(), &ZIVCamera::zoradIdChanged);

    const QByteArray result = camera->parseCameraXMLData(document, fileValue, "10.1.2.3", 8123);
    QCOMPARE(camera->zoradId(), zoradId);
    QCOMPARE(idChanged.count(), zoradId.isEmpty() ? 0 : 1);
    QCOMPARE(!result.isEmpty(), rewritten);
    // The log must name the missing file, so that someone at the terminal can tell which settings
    // were looked for.
    if (settings.isNull())
        QVERIFY(log.contains(file.name() + "] file does not exist"));
    if (!document.startsWith('<'))
        QVERIFY(log.contains(QString("[ZIVCamera] [%1] XML data Error").arg(key)));
    // Rows without a rewrite end here, since an empty result could not be loaded as XML below.
    if (!rewritten)
        return;
    QDomDocument out;
    QVERIFY(out.setContent(result));
    // The key is appended to both sides so that a failed comparison prints which attribute was
    // wrong.
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it)
        QCOMPARE(attribute(out, it.key()) + " at " + it.key(), it.value() + " at " + it.key());
    QVERIFY(result.contains("\n <")); // one space per level
}

// The two statuses are the simulator's answers to the GET and to the POST. uploads counts the
// configurations it accepted, so a refused POST leaves it at 0.
void TestCameraConfig::update_data()
{
    QTest::addColumn<int>("downloadStatus"); // 0: answered
    QTest::addColumn<int>("uploadStatus");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("uploads");
    QTest::addColumn<QByteArray>("contentTypeAfter"); // of the next trigger

    QTest::newRow("download, rewrite, upload") << 0 << 0 << "127.0.0.1" << 1 << QByteArray("application/json");
    QTest::newRow("upload refused") << 0 << 500 << "127.0.0.1" << 0 << QByteArray("application/json");
    // Once the exchange has reached its upload, the next trigger is sent as JSON. A failed
    // download ends earlier, so the XML type set for the GET is still in force.
    QTest::newRow("download refused") << 404 << 0 << "127.0.0.1" << 0 << QByteArray("application/xml");
    QTest::newRow("terminal address unknown") << 0 << 0 << "" << 1 << QByteArray("application/json");
}

void TestCameraConfig::update()
{
    QFETCH(int, downloadStatus);
    QFETCH(int, uploadStatus);
    QFETCH(QString, address);
    QFETCH(int, uploads);
    QFETCH(QByteArray, contentTypeAfter);

    LogCapture log;
    const SettingsFile file("cam-update.json", Settings);
    CameraSimulator sim(CameraSimulator::PlateCamera, QHostAddress("127.0.0.31"));
    const ShowOnFailure shown([&sim] { return sim.describe(); });
    sim.setConfiguration(Document);
    QVERIFY(sim.listen());
    Plate camera(ZIVCamera::ALPR, sim.url());
    camera.setType("alpr1");
    camera.setMode("signaled");
    camera.setResponseTimeoutMsec(3000);
    // Waits until the camera has found the simulator reachable, so the exchange below does not
    // start against an unanswered camera.
    QTRY_COMPARE_WITH_TIMEOUT(camera.status(), QString("ON"), 10000);

    CameraSimulator::Answer download;
    download.status = downloadStatus;
    CameraSimulator::Answer upload;
    upload.status = uploadStatus;
    // Queued answers are used in order: the first meets the GET, the second the POST.
    sim.queueAnswer("alpr.cgi", download);
    sim.queueAnswer("alpr.cgi", upload);
    camera.updateCameraConfiguration("./" + file.name(), address, 8123);

    // A refused download ends the exchange after the GET, because there is no document to rewrite
    // and send back.
    const int requests = downloadStatus ? 1 : 2;
    QTRY_COMPARE_WITH_TIMEOUT(sim.requests("alpr.cgi").size(), requests, 10000);
    // A request is counted when it arrives, before its answer is out. Waiting for both counts to
    // match keeps the checks below from running in the middle of an exchange.
    QTRY_COMPARE_WITH_TIMEOUT(sim.answersSent(), sim.requests().size(), 10000);
    const auto exchange = sim.requests("alpr.cgi");
    QCOMPARE(exchange[0].method, QByteArray("GET"));
    QCOMPARE(exchange[0].path, QString("/local/Vaxreader/alpr.cgi"));
    QCOMPARE(exchange[0].header("Content-Type"), QByteArray("application/xml"));
    if (requests == 2) {
        QCOMPARE(exchange[1].method, QByteArray("POST"));
        QCOMPARE(exchange[1].header("Content-Type"), QByteArray("application/xml"));
        // Without the terminal's address the push address stays as downloaded; the rest is written.
        QVERIFY(exchange[1].body.contains(address.isEmpty() ? QByteArray("url=\"http://old:1/x\"")
                                                            : QByteArray("url=\"http://127.0.0.1:8123/push/plate\"")));
        QVERIFY(exchange[1].body.contains("enabled=\"true\""));
        QVERIFY(exchange[1].body.contains("same_plate_delay=\"0\""));
    }
    // The failure is expected in the log twice, so waiting for just one line would end too early.
    if (downloadStatus)
        QTRY_COMPARE_WITH_TIMEOUT(log.count("ERROR downloading camera configuration : 404"), 2, 10000);
    if (address.isEmpty())
        QVERIFY(log.contains("Terminal address unknown, push address left as downloaded"));
    // The text is matched letter for letter, odd spelling included. A change to the camera's
    // message has to be made here too.
    if (uploads)
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("Uploading camera configuration was successfull!"), 10000);
    if (uploadStatus)
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("ERROR uploading camera configuration : 500"), 10000);
    QCOMPARE(sim.uploads(), uploads);

    // The header set last stays for the requests that follow, the trigger included.
    sim.setTriggerPushes({});
    // Triggers the camera by hand. The simulator was told to push nothing, so only the request
    // itself and its header matter.
    camera.startCameraProcess("id", 0, 0);
    QTRY_COMPARE_WITH_TIMEOUT(sim.requests("trigger.cgi").size(), 1, 10000);
    QCOMPARE(sim.requests("trigger.cgi")[0].header("Content-Type"), contentTypeAfter);
}

// The update started without an address is slow; the one asked with the
// address must still be the one the camera ends with, and a burst of requests
// runs only its last.
void TestCameraConfig::updatesEndInTheLatestState()
{
    const SettingsFile file("cam-serial.json", Settings);
    CameraSimulator sim(CameraSimulator::PlateCamera, QHostAddress("127.0.0.32"));
    const ShowOnFailure shown([&sim] { return sim.describe(); });
    sim.setConfiguration(Document);
    CameraSimulator::Answer slow;
    // Holds back the first GET for 300 ms, so the two later calls arrive while that update is
    // still under way.
    slow.delayMs = 300;
    sim.queueAnswer("alpr.cgi", slow);
    QVERIFY(sim.listen());
    Plate camera(ZIVCamera::ALPR, sim.url());
    camera.setType("alpr1");
    camera.setResponseTimeoutMsec(3000);

    camera.updateCameraConfiguration(file.name(), "", 8000);
    camera.updateCameraConfiguration(file.name(), "127.0.0.9", 8000);
    camera.updateCameraConfiguration(file.name(), "127.0.0.1", 8001);
    // Two uploads out of three requests: the running one and the last. With a GET and a POST each,
    // that makes the four requests checked below.
    QTRY_COMPARE_WITH_TIMEOUT(sim.uploads(), 2, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(sim.answersSent(), sim.requests().size(), 10000);
    QCOMPARE(sim.requests("alpr.cgi").size(), 4); // GET (slow), POST without address, GET, POST
    QVERIFY(sim.configuration().contains("url=\"http://127.0.0.1:8001/push/plate\""));
    // The simulator takes its push target from the configuration uploaded to it, so this confirms
    // that the final document is also usable by a camera.
    QCOMPARE(sim.pushTarget(), QUrl("http://127.0.0.1:8001/push/plate"));
}

// Provides a QCoreApplication without a GUI. The tests need it for the event loop and SettingsFile
// needs it for the program's folder. The .moc include is required because the Q_OBJECT class is
// defined in a source file.
QTEST_GUILESS_MAIN(TestCameraConfig)
#include "tst_cameraconfig.moc"
