#pragma once

#include <QByteArray>
#include <QString>

// Accumulates the bytes that one connection of HttpServer receives until a
// request is complete: a header ended by a blank line, then as many body bytes
// as its Content-Length announces. It knows nothing of sockets, so it can be
// fed from anywhere (the server, tests, the fuzzer).
//
// A header without Content-Length (or with zero, a negative or an unreadable
// value) ends a request with an empty body. Bytes that follow the body are
// dropped. The header and the body are bounded; going over either bound ends
// the request with an error state.
class HttpRequestParser
{
public:
    enum State {
        Incomplete,     // more bytes are needed
        Complete,       // a whole request has been received
        HeaderTooLarge, // no end of header within the header bound
        BodyTooLarge    // Content-Length above the body bound
    };

    static constexpr int DefaultMaxHeaderSize = 64 * 1024;
    static constexpr qint64 DefaultMaxBodySize = 8 * 1024 * 1024;

    explicit HttpRequestParser(int maxHeaderSize = DefaultMaxHeaderSize,
                               qint64 maxBodySize = DefaultMaxBodySize);

    // Appends the bytes and returns the new state. Once the state is no
    // longer Incomplete, further bytes are ignored.
    State feed(const QByteArray &data);
    State state() const { return m_state; }

    // Filled when the state is Complete. The request line is matched as
    // "<word> <target>"; hasRequestLine() is false when it does not match.
    bool hasRequestLine() const { return m_hasRequestLine; }
    QString method() const { return m_method; }
    QString path() const { return m_path; } // the target without its query
    QByteArray body() const { return m_body; }

    // The announced body length (0 until the header is complete). For
    // BodyTooLarge, the announced value (or -1 when it overflowed).
    qint64 contentLength() const { return m_contentLength; }

private:
    bool findHeaderEnd();
    void readContentLength();
    void complete();

    int m_maxHeaderSize;
    qint64 m_maxBodySize;

    State m_state = Incomplete;
    QByteArray m_buffer;
    int m_scanFrom = 0;       // where the search for the header's end resumes
    int m_headerEnd = -1;     // position of the blank line that ends the header
    int m_headerLength = 0;   // header including its terminating blank line
    qint64 m_contentLength = 0;

    bool m_hasRequestLine = false;
    QString m_method;
    QString m_path;
    QByteArray m_body;
};
