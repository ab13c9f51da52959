// Transaction queue: storing, draining one at a time, answer handling and back-off.
#include "CardBO.h"

#include "Database.h"
#include "LogText.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QThread>

namespace Backend {

namespace {

const char *const Tag = "[Backend::CardBO] ";

} // namespace

void CardBO::sendTransaction(Transaction::Ptr trans)
{
    if (!trans || findHeld(trans->uuid()))
        return;
    if (!mDatabase->takesWrites())
        hold(trans, false); // stored with the others once the store takes writes
    else if (!mDatabase->transAdd(trans) && (mDatabase->isLocked() || !mDatabase->transExists(trans->uuid())))
        hold(trans, false); // a locked store is not read again in the same turn
    processPendingTransactions();
}

void CardBO::setPendingInterval(int msec)
{
    mPendingTimer.setInterval(msec);
}

int CardBO::pendingCount() const
{
    int count = mDatabase->transCount(QStringLiteral("PENDING"));
    for (const Held &held : mHeld) {
        const bool pending = held.trans->sendDetails().status == QLatin1String("PENDING");
        if (!held.stored && pending)
            ++count; // not in the store at all
        else if (held.stored && !pending)
            --count; // stored as pending, but settled
    }
    return qMax(count, 0);
}

CardBO::Held *CardBO::findHeld(const QString &uuid)
{
    for (Held &held : mHeld) {
        if (held.trans->uuid() == uuid)
            return &held;
    }
    return nullptr;
}

void CardBO::hold(const Transaction::Ptr &trans, bool stored)
{
    Held *held = findHeld(trans->uuid());
    // A record whose row the store refused is kept beside the store first,
    // before anything says that it is held: an end of the program before the
    // store takes it leaves it for the next start, which stores it, rather
    // than losing it with the memory (or, for a passage's close, leaving its
    // open record as the passage's only trace).
    const bool kept = !(held ? held->stored : stored) && mDatabase->keepClosingRecord(trans);
    if (held) {
        held->trans = trans;
        held->kept = held->kept || kept;
        return;
    }
    mHeld << Held{ trans, stored, kept };
    qWarning().noquote().nospace() << Tag << (stored ? "WARN: Transaction outcome kept in memory : "
                                                     : "WARN: Transaction kept in memory : ")
                                   << trans->toString();
}

bool CardBO::storeOne(Held &held)
{
    if (!held.stored) {
        if (!mDatabase->transAdd(held.trans) && !mDatabase->transExists(held.trans->uuid()))
            return false;
        held.stored = true;
    }
    // Stored as new, pending and due; the outcomes of its sends so far go
    // over that (an update that matches no row is not the store refusing).
    const int refusals = mDatabase->refusals();
    return held.trans->sendDetails().attempts == 0 || mDatabase->transUpdate(held.trans)
           || mDatabase->refusals() == refusals;
}

void CardBO::storeHeld()
{
    while (!mHeld.isEmpty()) {
        if (!storeOne(mHeld.first()))
            return;
        mHeld.removeFirst();
    }
}

void CardBO::storeHeldAtClose()
{
    for (Held &held : mHeld) {
        if (storeOne(held))
            continue;
        const Transaction::SendDetails &details = held.trans->sendDetails();
        const QString json = QString::fromUtf8(QJsonDocument(held.trans->toJson()).toJson(QJsonDocument::Compact));
        if (held.kept)
            qWarning().noquote().nospace() << Tag << "WARN: Transaction kept beside the store for the next start : "
                                           << held.trans->toString();
        else if (held.stored)
            qCritical().noquote().nospace() << Tag << "ERROR: Transaction outcome not stored at exit (status="
                                            << LogText::line(details.status) << ", attempts=" << details.attempts
                                            << ") : " << LogText::line(json);
        else
            qCritical().noquote().nospace() << Tag << "ERROR: Transaction not stored at exit : " << LogText::line(json);
    }
    mHeld.clear();
}

bool CardBO::storeHeldWithin(int msec)
{
    if (mHeld.isEmpty())
        return true;
    qWarning().noquote().nospace() << Tag << "WARN: Waiting for the store to take " << mHeld.size()
                                   << " transaction(s) before exiting (at most " << msec << " msec)";
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        // A check that finds the store writable stores what is held.
        if (mDatabase->takesWrites())
            storeHeld();
        else
            mDatabase->checkStore();
        const qint64 left = msec - waited.elapsed();
        if (mHeld.isEmpty() || left <= 0)
            break;
        QThread::msleep(ulong(qMin<qint64>(StoreRetryAtQuitMsec, left)));
    }
    if (mHeld.isEmpty())
        qInfo().noquote().nospace() << Tag << "The store took what was held, after " << waited.elapsed() << " msec";
    return mHeld.isEmpty();
}

bool CardBO::waitsForStore(const Held &held) const
{
    // Kept beside the store, or its passage's open record is in the store:
    // sent from memory, it would be sent again under the same uuid should
    // the program end before the store takes writes. It goes from the store
    // once stored there.
    return !held.stored && (held.kept || mDatabase->keepsOpenRecord(held.trans->uuid()));
}

void CardBO::onStoreWritable()
{
    storeHeld();
    // Once the check is over: what went in is sent from the store, and a
    // drain that waited for the check runs.
    QTimer::singleShot(0, this, &CardBO::processPendingTransactions);
}

// The earliest due of the held transactions that are still to be sent.
Transaction::Ptr CardBO::nextHeldDue(int *dueCount) const
{
    const QDateTime now = QDateTime::currentDateTime();
    Transaction::Ptr next;
    for (const Held &held : mHeld) {
        const Transaction::SendDetails &details = held.trans->sendDetails();
        if (details.status != QLatin1String("PENDING") || (details.sendSchedDate.isValid() && details.sendSchedDate > now))
            continue;
        if (waitsForStore(held))
            continue;
        ++*dueCount;
        if (!next || details.sendSchedDate < next->sendDetails().sendSchedDate)
            next = held.trans;
    }
    return next;
}

void CardBO::processPendingTransactions()
{
    // What the database refused goes first: it lives in memory only, and
    // needs no read of the store.
    int heldDue = 0;
    Transaction::Ptr trans = nextHeldDue(&heldDue);
    int storedDue = 0;
    // Another process holds the store: every read would wait the busy bound
    // on the main thread. The store's next check runs the drain again.
    if (!mDatabase->isLocked()) {
        QStringList skip;
        for (const Held &held : qAsConst(mHeld))
            skip << held.trans->uuid();
        const Transaction::Ptr stored = mDatabase->transNextDue(&storedDue, skip);
        if (!trans)
            trans = stored;
    }
    if (!trans)
        return;
    if (!mSendLock.tryLock())
        return;
    mPendingTimer.stop();

    qInfo().noquote().nospace() << Tag << "Sending transaction (remaining=" << (heldDue + storedDue - 1) << ") : "
                                << trans->toString();
    const QPointer<CardBO> self(this);
    transmitTransaction(trans).done([self]() {
        if (!self || self->mClosing)
            return;
        self->mSendLock.unlock();
        // A stopped client keeps its timer stopped.
        if (self->mStarted)
            self->mPendingTimer.start();
        QTimer::singleShot(0, self.data(), &CardBO::processPendingTransactions);
    });
}

Deferred<> CardBO::transmitTransaction(Transaction::Ptr trans)
{
    Deferred<> result;
    const QPointer<CardBO> self(this);
    const auto handle = [self, trans, result](int status, QJsonValue body) {
        if (!self || self->mClosing)
            return;
        self->handleTransResponse(trans, status, body);
        result.resolve();
    };
    mClient.post(createUrl(QStringLiteral("/api/v1/device/transaction")), trans->toJson(), RequestTimeout)
        .done(handle)
        .fail(handle);
    return result;
}

bool CardBO::shouldRetransmit(int status, const QJsonValue &body) const
{
    Q_UNUSED(body)
    // 408 and 429: the back-office did not take the transaction; try again
    // later. -1: the client refused a redirect, so it never reached the back-office.
    return status == 0 || status == -1 || status == 401 || status == 403 || status == 408 || status == 429
           || (status >= 500 && status <= 599);
}

QDateTime CardBO::nextSendDate(Transaction::Ptr trans) const
{
    const int attempts = trans->sendDetails().attempts;
    const int delay = attempts <= 3 ? 60 : attempts <= 6 ? 900 : attempts <= 9 ? 3600 : 21600;
    return QDateTime::currentDateTime().addSecs(delay);
}

bool CardBO::handleTransResponse(Transaction::Ptr trans, int status, const QJsonValue &body)
{
    Transaction::SendDetails &details = trans->sendDetails();
    details.sendDate = QDateTime::currentDateTime();
    details.attempts += 1;
    details.respStatus = status;
    details.respData = body.toObject();

    if (status >= 200 && status <= 299) {
        details.status = QStringLiteral("OK");
        details.sendSchedDate = QDateTime();
        qInfo().noquote().nospace() << Tag << "Transaction sent successfully : " << trans->toString();
        // Taken: a record its passage left open in the store is not sent again.
        mDatabase->dropOpenRecord(trans->uuid());
    } else {
        handleErrorResponse(status, body);
        if (shouldRetransmit(status, body)) {
            details.status = QStringLiteral("PENDING");
            details.sendSchedDate = nextSendDate(trans);
            qInfo().noquote().nospace() << Tag << "Scheduling re-transmit at "
                                        << details.sendSchedDate.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"))
                                        << " (attempts=" << details.attempts << ") : " << trans->toString();
        } else {
            details.status = QStringLiteral("FAILED");
            details.sendSchedDate = QDateTime();
            qWarning().noquote().nospace() << Tag << "WARN: Transaction will not be re-transmitted : " << trans->toString();
        }
    }
    Held *held = findHeld(trans->uuid());
    if (held && !held->stored) {
        // Taken by the back-office: never stored later as pending.
        if (details.status == QLatin1String("OK")) {
            for (int i = 0; i < mHeld.size(); ++i) {
                if (mHeld.at(i).trans->uuid() == trans->uuid())
                    mHeld.removeAt(i--);
            }
            qInfo().noquote().nospace() << Tag << "Transaction kept in memory was taken : " << trans->toString();
        }
        return false;
    }
    // While the database refuses, the outcome waits in memory until it takes
    // writes again. An update that matches no row has nothing to keep.
    const int refusals = mDatabase->refusals();
    if (held || !mDatabase->takesWrites() || (!mDatabase->transUpdate(trans) && mDatabase->refusals() != refusals)) {
        hold(trans, true);
        return false;
    }
    return true;
}

} // namespace Backend
