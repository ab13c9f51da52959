// The uuid a passage line names is the one the terminal gave that passage: a
// card used by an earlier passage has that passage's record too, under
// another uuid that may well come first in any order but the log's; a record
// of an earlier passage sent again is not this passage's.

#include "PassageRecords.h"
#include "TempFolder.h"

#include <QFile>
#include <QtTest>

namespace {

// The terminal's lines of one passage, as it logs them.
QByteArray passageLog(const QString &uuid, const QString &type, const QString &card, bool kept)
{
    const QString record = QStringLiteral("%1 (type=%2, cardUid=%3, created=2026-12-13T21:00:00)").arg(uuid, type, card);
    QString text = QStringLiteral("[   10.100] [Terminal] State changed : (3) Busy\n");
    if (kept)
        text += QStringLiteral("[   10.200] [IssueEngine] Open passage record kept : %1\n").arg(record);
    text += QStringLiteral("[   10.300] [IssueEngine] Sending CardBO transaction : %1\n").arg(record);
    text += QStringLiteral("[   10.400] [Backend::CardBO] Sending transaction (remaining=0) : %1\n").arg(record);
    return text.toUtf8();
}

void append(const QString &file, const QByteArray &text)
{
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Append));
    f.write(text);
}

const QString Card = QStringLiteral("045A0000000001");
// The earlier passage's uuid sorts before the later one's.
const QString Earlier = QStringLiteral("00000000-1111-4111-8111-000000000001");
const QString Later = QStringLiteral("ffffffff-2222-4222-8222-000000000002");

} // namespace

class TestPassageRecords : public QObject
{
    Q_OBJECT

private slots:
    // The same card in two passages, each with its own record.
    void cardUsedBefore_data()
    {
        QTest::addColumn<QString>("firstType");
        QTest::addColumn<bool>("kept");
        // A card a jam kept in the machine: the failed passage's error report, then its issuance.
        QTest::newRow("error report, then issued") << "ERROR_REPORT" << false;
        // A card given back and issued again, the second passage committed before its close.
        QTest::newRow("issued twice, kept") << "ISSUANCE" << true;
    }

    void cardUsedBefore()
    {
        QFETCH(QString, firstType);
        QFETCH(bool, kept);
        TempFolder folder;
        const QString log = folder.filePath("terminal.log");
        PassageRecords records(log);

        records.begin();
        QVERIFY(records.uuidOf(Card).isEmpty());
        append(log, passageLog(Earlier, firstType, Card, false));
        QCOMPARE(records.uuidOf(Card), Earlier);

        // The next passage: the earlier record is no longer its own.
        records.begin();
        QVERIFY(records.uuidOf(Card).isEmpty());
        append(log, passageLog(Later, QStringLiteral("ISSUANCE"), Card, kept));
        QCOMPARE(records.uuidOf(Card), Later);
        // Another card's record is not this one's.
        QVERIFY(records.uuidOf(QStringLiteral("045A0000000002")).isEmpty());
        QVERIFY(records.uuidOf(QString()).isEmpty());
    }

    // A line the terminal is still writing is read once it is whole; a
    // passage cut by a kill keeps the record its process kept.
    void partialLineAndKill()
    {
        TempFolder folder;
        const QString log = folder.filePath("terminal.log");
        PassageRecords records(log);
        append(log, passageLog(Earlier, QStringLiteral("ISSUANCE"), Card, false));
        records.begin();
        const QByteArray kept = "[   11.200] [IssueEngine] Open passage record kept : " + Later.toUtf8()
                                + " (type=ISSUANCE, cardUid=" + Card.toUtf8() + ", created=2026-12-13T21:00:01)\n";
        append(log, kept.left(40));
        QVERIFY(records.uuidOf(Card).isEmpty());
        append(log, kept.mid(40));
        // The next process's lines follow in the same log.
        append(log, "[    0.010] [MainThread] Watching the event loop\n");
        QCOMPARE(records.uuidOf(Card), Later);
    }

    // The records a passage made since it began, for a card the lane does not
    // know yet (an entry lane's card that never showed in the mouth): an
    // earlier passage's record sent again meanwhile is not one of them; a
    // record kept again under another type is one record, of its last type.
    void recordsSinceBegin()
    {
        TempFolder folder;
        const QString log = folder.filePath("terminal.log");
        PassageRecords records(log);
        records.begin();
        append(log, passageLog(Earlier, QStringLiteral("ISSUANCE"), Card, true).split('\n').value(1) + '\n');
        records.begin();
        QVERIFY(records.records().isEmpty());
        // Sent again by the next process, during the next passage.
        append(log, passageLog(Earlier, QStringLiteral("ISSUANCE"), Card, false));
        const QByteArray kept = "[   12.000] [IssueEngine] Open passage record kept : " + Later.toUtf8()
                                + " (type=%1, cardUid=045A0000000002, created=2026-12-13T21:00:02)\n";
        append(log, QByteArray(kept).replace("%1", "ISSUANCE"));
        append(log, QByteArray(kept).replace("%1", "ERROR_REPORT"));
        const QList<PassageRecords::Record> found = records.records();
        QCOMPARE(found.size(), 2);
        QCOMPARE(found[0].uuid, Earlier);
        QVERIFY(found[0].earlier);
        QCOMPARE(found[1].uuid, Later);
        QVERIFY(!found[1].earlier);
        QCOMPARE(found[1].card, QStringLiteral("045A0000000002"));
        QCOMPARE(found[1].type, QStringLiteral("ERROR_REPORT"));
    }
};

QTEST_GUILESS_MAIN(TestPassageRecords)
#include "tst_passagerecords.moc"
