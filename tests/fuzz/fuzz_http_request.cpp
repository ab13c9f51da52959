// libFuzzer target for the HTTP server's request parsing.
//
// The first input byte picks the size of the pieces the rest is fed in; the
// rest is parsed twice, whole and in pieces, with small bounds so that the
// bound checks are reached. Both runs must agree, and a complete request
// must be consistent with what was announced. It is parsed once more with
// the server's own bounds, whose body cap must hold whatever is announced.

#include "HttpRequestParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

const int MaxHeader = 512;
const qint64 MaxBody = 256;

void check(bool condition)
{
    if (!condition)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int piece = 1 + data[0] % 64;
    const QByteArray input(reinterpret_cast<const char *>(data + 1), int(size - 1));

    HttpRequestParser whole(MaxHeader, MaxBody);
    whole.feed(input);

    HttpRequestParser pieces(MaxHeader, MaxBody);
    for (int at = 0; at < input.size(); at += piece)
        pieces.feed(input.mid(at, piece));

    check(whole.state() == pieces.state());
    check(whole.hasRequestLine() == pieces.hasRequestLine());
    check(whole.method() == pieces.method());
    check(whole.path() == pieces.path());
    check(whole.body() == pieces.body());
    check(whole.contentLength() == pieces.contentLength());

    if (whole.state() == HttpRequestParser::Complete && whole.hasRequestLine()) {
        check(!whole.method().isEmpty() && !whole.path().isEmpty());
        check(!whole.path().contains(QLatin1Char('?')));
        check(whole.body().size() == whole.contentLength());
        check(whole.contentLength() <= MaxBody);
    }
    // With the server's own bounds: no body above 8 MiB is ever taken in.
    static_assert(HttpRequestParser::DefaultMaxBodySize == 8 * 1024 * 1024, "the server's body cap");
    HttpRequestParser server;
    server.feed(input);
    if (server.state() == HttpRequestParser::Complete)
        check(server.body().size() <= HttpRequestParser::DefaultMaxBodySize);
    if (server.state() == HttpRequestParser::BodyTooLarge)
        check(server.contentLength() > HttpRequestParser::DefaultMaxBodySize || server.contentLength() == -1);
    if (whole.state() == HttpRequestParser::BodyTooLarge && whole.contentLength() > HttpRequestParser::DefaultMaxBodySize)
        check(server.state() == HttpRequestParser::BodyTooLarge || server.state() == HttpRequestParser::HeaderTooLarge);

    if (whole.state() == HttpRequestParser::Incomplete)
        check(input.size() < MaxHeader || input.contains("\n\n") || input.contains("\r\n\r\n"));
    return 0;
}
