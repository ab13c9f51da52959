// Transaction queue: storing, draining one at a time, answer handling and back-off.
#include "CardBO.h"

#include "Database.h"

#include <QDebug>

namespace Backend {

namespace {

const char *const Tag = "[Backend::CardBO] ";

} // namespace

void CardBO::sendTransaction(Transaction::Ptr trans)
{
    if (!trans)
        return;
    if (!mDatabase->transAdd(trans) && !mDatabase->transExists(trans->uuid())) {
        // Kept until it can be stored: never dropped while the process lives.
        qWarning().noquote().nospace() << Tag << "WARN: Transaction could not be stored, kept for the next attempt : "
                                       << trans->toString();
        mUnsaved << trans;
    }
    processPendingTransactions();
}

void CardBO::storeUnsaved()
{
    for (auto it = mUnsaved.begin(); it != mUnsaved.end();) {
        const Transaction::Ptr &trans = *it;
        if (mDatabase->transAdd(trans) || mDatabase->transExists(trans->uuid())) {
            qInfo().noquote().nospace() << Tag << "Transaction stored : " << trans->toString();
            it = mUnsaved.erase(it);
        } else {
            ++it;
        }
    }
}

void CardBO::processPendingTransactions()
{
    storeUnsaved();
    int due = 0;
    const Transaction::Ptr trans = mDatabase->transNextDue(&due);
    if (!trans)
        return;
    if (!mSendLock.tryLock())
        return;
    mPendingTimer.stop();

    qInfo().noquote().nospace() << Tag << "Sending transaction (remaining=" << (due - 1) << ") : " << trans->toString();
    const QPointer<CardBO> self(this);
    transmitTransaction(trans).done([self]() {
        if (!self || self->mClosing)
            return;
        self->mSendLock.unlock();
        // A stopped client keeps its timer stopped.
        if (self->mStarted)
            self->mPendingTimer.start();
        // When the outcome could not be stored, the same transaction is still
        // due: leave it to the timer instead of sending it again at once.
        if (self->mLastOutcomeStored)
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
        self->mLastOutcomeStored = self->handleTransResponse(trans, status, body);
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
    // 408 and 429: the back-office did not take the transaction; try again later.
    return status == 0 || status == 401 || status == 403 || status == 408 || status == 429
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
    return mDatabase->transUpdate(trans);
}

} // namespace Backend
