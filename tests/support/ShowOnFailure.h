#pragma once

#include <QString>
#include <QtTest>

#include <functional>

// Puts what a test's peers saw into the test's output when the test fails,
// as the test leaves the scope it was made in: a simulator's requests, the
// messages a peer received.
class ShowOnFailure
{
public:
    explicit ShowOnFailure(std::function<QString()> seen)
        : m_seen(std::move(seen))
    {
    }
    ~ShowOnFailure()
    {
        if (QTest::currentTestFailed())
            QTest::qWarn(qPrintable(m_seen()));
    }

    ShowOnFailure(const ShowOnFailure &) = delete;
    ShowOnFailure &operator=(const ShowOnFailure &) = delete;

private:
    std::function<QString()> m_seen;
};
