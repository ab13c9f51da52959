#include "HttpRequestParser.h"

#include <QList>
#include <QRegularExpression>

#include <algorithm>

namespace {

// "<method> <target>": the target ends at the first blank or "?".
const QRegularExpression &requestLinePattern()
{
    static const QRegularExpression re(QStringLiteral("^(\\w+)\\s+([^\\s?]+)"));
    return re;
}

bool allDigits(const QByteArray &text)
{
    return !text.isEmpty()
        && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

HttpRequestParser::HttpRequestParser(int maxHeaderSize, qint64 maxBodySize)
    : m_maxHeaderSize(maxHeaderSize)
    , m_maxBodySize(maxBodySize)
{
}

HttpRequestParser::State HttpRequestParser::feed(const QByteArray &data)
{
    if (m_state != Incomplete)
        return m_state;

    m_buffer.append(data);

    if (m_headerEnd < 0) {
        if (!findHeaderEnd()) {
            // Whatever arrives next, the header would end beyond the bound.
            if (m_buffer.size() >= m_maxHeaderSize) {
                m_state = HeaderTooLarge;
                m_buffer.clear();
            }
            return m_state;
        }
        if (m_headerLength > m_maxHeaderSize) {
            m_state = HeaderTooLarge;
            m_buffer.clear();
            return m_state;
        }
        readContentLength();
        if (m_state != Incomplete)
            return m_state;
        // Room for the announced body, within reason: a peer may announce
        // much and send little.
        m_buffer.reserve(int(std::min<qint64>(m_headerLength + m_contentLength, 1024 * 1024)));
    }

    if (m_buffer.size() - m_headerLength >= m_contentLength)
        complete();
    return m_state;
}

// The header ends at the first blank line, whichever line ending it uses.
bool HttpRequestParser::findHeaderEnd()
{
    const int crlf = m_buffer.indexOf("\r\n\r\n", m_scanFrom);
    const int lf = m_buffer.indexOf("\n\n", m_scanFrom);
    if (crlf < 0 && lf < 0) {
        // A terminator may straddle this read and the next one.
        m_scanFrom = std::max(0, m_buffer.size() - 3);
        return false;
    }
    if (crlf >= 0 && (lf < 0 || crlf < lf)) {
        m_headerEnd = crlf;
        m_headerLength = crlf + 4;
    } else {
        m_headerEnd = lf;
        m_headerLength = lf + 2;
    }
    return true;
}

void HttpRequestParser::readContentLength()
{
    m_contentLength = 0;
    const QList<QByteArray> lines = m_buffer.left(m_headerEnd).split('\n');
    for (const QByteArray &raw : lines) {
        const QByteArray line = raw.trimmed().toLower();
        if (!line.startsWith("content-length:"))
            continue;
        QByteArray text = line.mid(15).trimmed();
        if (text.startsWith('+'))
            text.remove(0, 1);
        // Anything but a plain decimal number (a negative one included)
        // announces no body.
        if (!allDigits(text))
            return;
        bool ok = false;
        const qint64 value = text.toLongLong(&ok);
        if (!ok || value > m_maxBodySize) {
            m_contentLength = ok ? value : -1;
            m_state = BodyTooLarge;
            m_buffer.clear();
        } else {
            m_contentLength = value;
        }
        return;
    }
}

void HttpRequestParser::complete()
{
    m_state = Complete;
    const QRegularExpressionMatch match =
        requestLinePattern().match(QString::fromUtf8(m_buffer.constData(), m_headerEnd));
    if (match.hasMatch()) {
        m_hasRequestLine = true;
        m_method = match.captured(1);
        m_path = match.captured(2);
        m_body = m_buffer.mid(m_headerLength, int(m_contentLength));
    }
    m_buffer.clear();
}
