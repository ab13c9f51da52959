// Every value list the system settles results with, built and carried
// through resolve, reject, notify, a chain and a join.
#include "Deferred.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QModbusDataUnit>
#include <QSharedPointer>
#include <QString>
#include <QtTest>

namespace {

struct Reading
{
    QString plate;
    double confidence = 0;
};

// Stands in for result records: a text and a shared payload.
struct ResultRecord
{
    QSharedPointer<Reading> reading;
    QString message;
};

// The payload is compared by pointer, not by content: a delivered record is equal only if it still
// shares the same Reading. Two null pointers are equal.
bool operator==(const ResultRecord &a, const ResultRecord &b)
{
    return a.reading == b.reading && a.message == b.message;
}

using ReadingMap = QMap<QString, QSharedPointer<Reading>>;
using RecordList = QList<ResultRecord>;

template<class V>
bool same(const V &a, const V &b)
{
    return a == b;
}

// Preferred to the template as the exact non-template match, so data units are compared by
// register type, start address and values.
bool same(const QModbusDataUnit &a, const QModbusDataUnit &b)
{
    return a.registerType() == b.registerType() && a.startAddress() == b.startAddress()
        && a.values() == b.values();
}

// Unpacks a, then b inside it, and folds same over the pairs. For an empty value list the fold is
// true, so carry() without values still counts its callbacks.
template<class... T>
bool sameAll(const std::tuple<T...> &a, const std::tuple<T...> &b)
{
    return std::apply(
        [&](const T &...x) { return std::apply([&](const T &...y) { return (same(x, y) && ...); }, b); },
        a);
}

} // namespace

// Explicit instantiation compiles the ordinary members of Deferred for each list, even those no
// test calls, so a list that a member cannot handle breaks the build.
template class Deferred<>;
template class Deferred<int, QJsonValue>;
template class Deferred<QString>;
template class Deferred<QJsonObject>;
template class Deferred<QJsonValue>;
template class Deferred<QModbusDataUnit>;
template class Deferred<ResultRecord>;
template class Deferred<ReadingMap>;
template class Deferred<RecordList>;

class TestDeferredTypes : public QObject
{
    Q_OBJECT

private:
    // A counter grows only when the delivered values equal the expected ones: a callback that does
    // not run or gets wrong values leaves it at 0, and a repeated correct call makes it 2.
    template<class... T>
    void carry(const T &...values)
    {
        const std::tuple<T...> expected(values...);
        int resolved = 0, rejected = 0, notified = 0, chained = 0, joined = 0;

        Deferred<T...> a;
        a.progress([&](T... v) { notified += sameAll(std::tuple<T...>(v...), expected); });
        a.done([&](T... v) { resolved += sameAll(std::tuple<T...>(v...), expected); });
        Deferred<T...> next = a.thenAlias([&](T... v) {
            Deferred<T...> inner;
            inner.resolve(v...);
            return inner;
        });
        next.done([&](T... v) { chained += sameAll(std::tuple<T...>(v...), expected); });
        // The single a.resolve below settles both inputs, since next follows from a; the join must
        // still run its callback once.
        Deferred<>::when(QList<Deferred<T...>>{a, next}).done([&]() { ++joined; });
        a.notify(values...);
        a.resolve(values...);

        Deferred<T...> b;
        b.fail([&](T... v) { rejected += sameAll(std::tuple<T...>(v...), expected); });
        b.reject(values...);

        // No event loop runs before these checks, so the callbacks must have run inside notify,
        // resolve and reject.
        QCOMPARE(notified, 1);
        QCOMPARE(resolved, 1);
        QCOMPARE(chained, 1);
        QCOMPARE(joined, 1);
        QCOMPARE(rejected, 1);
    }

private slots:
    void valueListsArriveIntact()
    {
        carry();
        // T is deduced from the arguments, so they are built with the exact types instantiated
        // above: a bare literal would deduce a char array instead of QString.
        carry(404, QJsonValue(QJsonObject{{"error", "not found"}}));
        carry(QString("ABC 123"));
        carry(QJsonObject{{"permission", true}, {"code", 7}});
        carry(QJsonValue(QStringLiteral("reply")));
        carry(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, 4, QVector<quint16>{1, 2, 3}));
        auto reading = QSharedPointer<Reading>::create(Reading{"B 4711", 0.93});
        carry(ResultRecord{reading, "ok"});
        carry(ReadingMap{{"alpr1", reading}, {"ccr1", QSharedPointer<Reading>()}});
        carry(RecordList{ResultRecord{reading, "one"}, ResultRecord{{}, "two"}});
    }

    void chainsBetweenValueLists()
    {
        Deferred<QString> source;
        QString got;
        int zeroDone = 0;
        source
            .thenAlias([](QString text) {
                Deferred<ResultRecord> inner;
                inner.resolve(ResultRecord{{}, text});
                return inner;
            })
            .thenAlias([](ResultRecord record) {
                Deferred<> inner;
                // Another text would leave inner unsettled and zeroDone at 0, so the count also
                // shows that the text came through the first link.
                if (record.message == "go")
                    inner.resolve();
                return inner;
            })
            .done([&]() { ++zeroDone; });
        // A second chain on the same source, this time from a std::function instead of a lambda:
        // one resolve has to feed both chains.
        Deferred<ResultRecord> viaStdFunction = source.thenAlias(
            std::function<Deferred<ResultRecord>(QString)>([](QString text) {
                Deferred<ResultRecord> inner;
                inner.resolve(ResultRecord{{}, text});
                return inner;
            }));
        viaStdFunction.done([&](ResultRecord r) { got = r.message; });
        source.resolve("go");
        QCOMPARE(zeroDone, 1);
        QCOMPARE(got, QString("go"));

        Deferred<> a, b;
        int both = 0;
        Deferred<>::when(a, b).done([&]() { ++both; });
        b.resolve();
        a.resolve();
        QCOMPARE(both, 1);
    }
};

QTEST_GUILESS_MAIN(TestDeferredTypes)
#include "tst_deferredtypes.moc"
