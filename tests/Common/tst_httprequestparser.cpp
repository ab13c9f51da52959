/*
 * Tests that an HTTP request parser gives the same result however its input is split into reads.
 * Rows of input, bounds and expected result go through a helper that builds a fresh parser, feeds
 * it the pieces and returns a snapshot of what it reports, which is then compared with the row.
 * Two further tests drive a parser directly, one for the default header bound and one for a large
 * body. No parser is shared between cases, so their order does not matter.
 */
#include "HttpRequestParser.h"

#include <QtTest>

// The outcome of a parse, for comparing one way of feeding with another.
struct Outcome
{
    HttpRequestParser::State state;
    bool hasRequestLine;
    QString method;
    QString path;
    QByteArray body;

    // Compares every field, so a new field must be added here too or differences in it go
    // unnoticed.
    bool operator==(const Outcome &o) const
    {
        return state == o.state && hasRequestLine == o.hasRequestLine && method == o.method
            && path == o.path && body == o.body;
    }
};

namespace QTest {
template<>
char *toString(const Outcome &o)
{
    // QtTest frees the returned text with delete[], hence qstrdup. The body is percent-encoded so
    // that CR and LF stay visible on one line. The last three values go in through a single arg()
    // call, so a percent sign in the path or body is not taken for another placeholder.
    return qstrdup(QString("state=%1 line=%2 method=%3 path=%4 body=%5")
                       .arg(o.state)
                       .arg(o.hasRequestLine)
                       .arg(o.method, o.path, QString::fromLatin1(o.body.toPercentEncoding()))
                       .toUtf8()
                       .constData());
}
} // namespace QTest

namespace {

// Feeds the input in pieces cut at the given positions (ascending).
Outcome parse(const QByteArray &input, const QList<int> &cuts, int maxHeader, qint64 maxBody)
{
    HttpRequestParser parser(maxHeader, maxBody);
    int from = 0;
    for (int cut : cuts) {
        parser.feed(input.mid(from, cut - from));
        from = cut;
    }
    // The rest after the last cut. With no cuts this is the whole input in one feed.
    parser.feed(input.mid(from));
    return {parser.state(), parser.hasRequestLine(), parser.method(), parser.path(), parser.body()};
}

// Typed copies, because the type streamed into a row must match its column: int here, qint64 for
// the body bound.
const int DefHeader = HttpRequestParser::DefaultMaxHeaderSize;
const qint64 DefBody = HttpRequestParser::DefaultMaxBodySize;

} // namespace

class TestHttpRequestParser : public QObject
{
    Q_OBJECT

private slots:
    // Each input is parsed whole, one byte at a time, and cut in two at every
    // position: all must agree with the expected outcome.
    void parses_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("maxHeader");
        QTest::addColumn<qint64>("maxBody");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");

        // Plain int copies of the enumerators, to match the int column "state".
        const int C = HttpRequestParser::Complete;
        const int I = HttpRequestParser::Incomplete;
        const int H = HttpRequestParser::HeaderTooLarge;
        const int B = HttpRequestParser::BodyTooLarge;

        QTest::newRow("CRLF header with body")
            << QByteArray("POST /push HTTP/1.1\r\nHost: cam\r\nContent-Length: 5\r\n\r\nhello")
            << DefHeader << DefBody << C << "POST" << "/push" << QByteArray("hello");
        QTest::newRow("length in upper case with blanks around the number")
            << QByteArray("PUT /a HTTP/1.1\r\nCONTENT-LENGTH:   12  \r\n\r\nhello world!")
            << DefHeader << DefBody << C << "PUT" << "/a" << QByteArray("hello world!");
        QTest::newRow("query string cut off, method case kept")
            << QByteArray("pOsT /cam/plate?id=3&x=y HTTP/1.1\r\nContent-Length: 2\r\n\r\nok")
            << DefHeader << DefBody << C << "pOsT" << "/cam/plate" << QByteArray("ok");
        QTest::newRow("bare LF header")
            << QByteArray("POST /lf HTTP/1.1\nContent-Length: 4\n\nbody")
            << DefHeader << DefBody << C << "POST" << "/lf" << QByteArray("body");
        QTest::newRow("bare LF header, body holding CRLF CRLF")
            << QByteArray("POST /lf HTTP/1.1\nContent-Length: 8\n\nab\r\n\r\ncd")
            << DefHeader << DefBody << C << "POST" << "/lf" << QByteArray("ab\r\n\r\ncd");
        QTest::newRow("CRLF header, body holding LF LF")
            << QByteArray("POST /c HTTP/1.1\r\nContent-Length: 6\r\n\r\nab\n\ncd")
            << DefHeader << DefBody << C << "POST" << "/c" << QByteArray("ab\n\ncd");
        QTest::newRow("no Content-Length: empty body at once")
            << QByteArray("GET /status HTTP/1.1\r\nHost: cam\r\n\r\n")
            << DefHeader << DefBody << C << "GET" << "/status" << QByteArray();
        QTest::newRow("Content-Length zero")
            << QByteArray("POST /z HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
            << DefHeader << DefBody << C << "POST" << "/z" << QByteArray();
        // A negative length counts as zero: the request completes with an empty body and "abcd" is
        // dropped.
        QTest::newRow("negative Content-Length")
            << QByteArray("POST /n HTTP/1.1\r\nContent-Length: -4\r\n\r\nabcd")
            << DefHeader << DefBody << C << "POST" << "/n" << QByteArray();
        // The leading 12 is not used. A value that is not wholly a number gives an empty body, not
        // an error.
        QTest::newRow("Content-Length not a number")
            << QByteArray("POST /n HTTP/1.1\r\nContent-Length: 12abc\r\n\r\nabcd")
            << DefHeader << DefBody << C << "POST" << "/n" << QByteArray();
        // Length 3 is used, so the body is "abc" and "de" is dropped.
        QTest::newRow("first Content-Length wins")
            << QByteArray("POST /t HTTP/1.1\r\ncontent-length: 3\r\nContent-Length: 5\r\n\r\nabcde")
            << DefHeader << DefBody << C << "POST" << "/t" << QByteArray("abc");
        // In the split runs the surplus also arrives in feeds made after completion, which must
        // leave the finished result unchanged.
        QTest::newRow("bytes after the body dropped")
            << QByteArray("POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /y HTTP/1.1\r\n\r\n")
            << DefHeader << DefBody << C << "POST" << "/x" << QByteArray("abc");
        QTest::newRow("LF terminator ahead of a CRLF one")
            << QByteArray("GET /a\r\nX: 1\n\nrest\r\n\r\n")
            << DefHeader << DefBody << C << "GET" << "/a" << QByteArray();
        // A bad request line is no error state. Parsing still ends as Complete, and only
        // hasRequestLine() tells the caller that method and path are empty.
        QTest::newRow("request line without a target")
            << QByteArray("??? HTTP/1.1\r\n\r\n")
            << DefHeader << DefBody << C << QString() << QString() << QByteArray();
        QTest::newRow("header still arriving")
            << QByteArray("POST /x HTTP/1.1\r\nContent-Length: 5\r\n")
            << DefHeader << DefBody << I << QString() << QString() << QByteArray();
        // The header is complete here, yet method, path and the four body bytes must stay hidden
        // until the state is Complete.
        QTest::newRow("body still arriving")
            << QByteArray("POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhell")
            << DefHeader << DefBody << I << QString() << QString() << QByteArray();

        // Bounds, made small: header 64 bytes with its blank line, body 16 bytes.
        const QByteArray head60 = "POST /b HTTP/1.1\r\nContent-Length: 16\r\nX: " + QByteArray(19, 'x');
        // 18 bytes of request line, 20 of Content-Length line, 3 for "X: " and 19 of filler make
        // 60. The blank line adds 4, which gives exactly 64.
        QCOMPARE(head60.size(), 60);
        QTest::newRow("header exactly at its bound")
            << head60 + "\r\n\r\n" + QByteArray(16, 'b') << 64 << qint64(16) << C << "POST" << "/b"
            << QByteArray(16, 'b');
        QTest::newRow("header one byte over its bound")
            << head60 + "y\r\n\r\n" + QByteArray(16, 'b') << 64 << qint64(16) << H << QString() << QString()
            << QByteArray();
        // 64 bytes without a blank line already fail, since the end could only come beyond the
        // bound.
        QTest::newRow("no end of header within the bound")
            << QByteArray(64, 'h') << 64 << qint64(16) << H << QString() << QString() << QByteArray();
        // Refused on the announced length, 17 against 16, before any body byte arrives.
        QTest::newRow("body over its bound")
            << QByteArray("POST /b HTTP/1.1\r\nContent-Length: 17\r\n\r\n") << 64 << qint64(16) << B
            << QString() << QString() << QByteArray();
        // A number too large to convert must be refused, not treated as an empty body like "12abc"
        // above.
        QTest::newRow("body length beyond 64 bits")
            << QByteArray("POST /b HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n") << 64
            << qint64(16) << B << QString() << QString() << QByteArray();
        // 33554433 is 32 MiB plus one byte. With a larger default bound the parser would wait for
        // the body instead.
        QTest::newRow("default body bound")
            << QByteArray("POST /b HTTP/1.1\r\nContent-Length: 33554433\r\n\r\n") << DefHeader << DefBody
            << B << QString() << QString() << QByteArray();
    }

    void parses()
    {
        QFETCH(QByteArray, input);
        QFETCH(int, maxHeader);
        QFETCH(qint64, maxBody);
        QFETCH(int, state);
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);

        // A row with an empty method thereby expects hasRequestLine() to be false.
        const Outcome expected{HttpRequestParser::State(state), !method.isEmpty(), method, path, body};
        QCOMPARE(parse(input, {}, maxHeader, maxBody), expected);

        QList<int> everyByte;
        // Starts at 1 so that no piece is empty: three bytes give cuts 1 and 2, and so three feeds
        // of one byte.
        for (int i = 1; i < input.size(); ++i)
            everyByte << i;
        QCOMPARE(parse(input, everyByte, maxHeader, maxBody), expected);

        for (int cut = 1; cut < input.size(); ++cut) {
            const Outcome got = parse(input, {cut}, maxHeader, maxBody);
            // QFAIL instead of QCOMPARE, so that the message names the cut that failed.
            if (!(got == expected))
                QFAIL(qPrintable(QString("cut at %1: %2").arg(cut).arg(QTest::toString(got))));
        }
    }

    // The default header bound is 64 KiB, with or without its end in sight.
    void defaultHeaderBound()
    {
        QByteArray head = "POST /h HTTP/1.1\r\nX: ";
        // Leaves 4 bytes for the blank line, so the first header below fills the bound exactly and
        // the second exceeds it by one.
        head += QByteArray(DefHeader - head.size() - 4, 'x');
        QCOMPARE(parse(head + "\r\n\r\n", {}, DefHeader, DefBody).state, HttpRequestParser::Complete);
        QCOMPARE(parse(head + "x\r\n\r\n", {}, DefHeader, DefBody).state, HttpRequestParser::HeaderTooLarge);

        HttpRequestParser parser;
        const QByteArray chunk(4096, 'x');
        // Stops one chunk short: for 65536 that is 15 chunks, 61440 bytes. The next chunk reaches
        // the bound with no blank line seen.
        for (int sent = 0; sent < DefHeader - chunk.size(); sent += chunk.size())
            QCOMPARE(parser.feed(chunk), HttpRequestParser::Incomplete);
        QCOMPARE(parser.feed(chunk), HttpRequestParser::HeaderTooLarge);
        // Nothing more is taken in.
        QCOMPARE(parser.feed("\r\n\r\n"), HttpRequestParser::HeaderTooLarge);
    }

    // A large body arriving in many reads is kept byte for byte.
    void largeBodyInManyReads()
    {
        QByteArray body(300 * 1024, Qt::Uninitialized);
        for (int i = 0; i < body.size(); ++i)
            body[i] = char(i * 7 + i / 251);
        HttpRequestParser parser;
        QCOMPARE(parser.feed("POST /push HTTP/1.1\r\nContent-Length: " + QByteArray::number(body.size())
                             + "\r\n\r\n"),
                 HttpRequestParser::Incomplete);
        // 307200 bytes make 307 pieces of 1000 and a last one of 200, as mid() stops at the end.
        for (int i = 0; i < body.size(); i += 1000)
            parser.feed(body.mid(i, 1000));
        QCOMPARE(parser.state(), HttpRequestParser::Complete);
        QCOMPARE(parser.contentLength(), qint64(body.size()));
        QVERIFY(parser.body() == body);
    }
};

// Runs without a GUI application. The moc output is included below because the Q_OBJECT class is
// defined in a source file.
QTEST_GUILESS_MAIN(TestHttpRequestParser)
#include "tst_httprequestparser.moc"
