/*
 * Drives the card reader and the card dispenser together, so that one call can bring a card to the
 * reader, write it, hand it over or take it back. Signals of both devices feed checkState(), which
 * folds them into one state with a reason, while m_currCard follows the card being handled. The
 * operations return a Deferred and settle it from device callbacks, so the steps of a chain run
 * one after the other without blocking. issueCard() joins prepareCard() and createCard() and
 * disposes of the card when creation fails. prepareCard() places a hold, and acceptCard() and the
 * card tests wait until no hold is left.
 */
#include "CardIssuer.h"

#include "Dispenser.h"
#include "LogText.h"
#include "RFID.h"
#include "Utils.h"

#include <QDebug>
#include <QPointer>
#include <QTimer>

// nospace() leaves out the blanks between the parts, so the texts below must bring their own;
// noquote() prints a QString without quotation marks.
#define CI_DEBUG qDebug().noquote().nospace() << "[CardIssuer] "
#define CI_INFO qInfo().noquote().nospace() << "[CardIssuer] "
#define CI_WARN qWarning().noquote().nospace() << "[CardIssuer] "
#define CI_CRIT qCritical().noquote().nospace() << "[CardIssuer] "

namespace manager {

namespace {

// Limit for finding a card once the reader is on; searchCardUid(), createCard() and readCard()
// share it.
const int CardSearchMsec = 1000;
// Limit for a position sensor to follow after the dispenser has confirmed an eject or an accept.
const int SensorWaitMsec = 1000;

QString uidOf(const Tag::Ptr &card)
{
    // For log texts, where the current card may well be null.
    return card ? card->uid() : QStringLiteral("<none>");
}

const char *boolText(bool value)
{
    return value ? "true" : "false";
}

// A deferred without values that is already resolved.
Deferred<> resolvedNow()
{
    // Lets eject() and retract() return the same type whether or not they still have to wait for a
    // sensor. It relies on callbacks added to an already resolved Deferred being run.
    Deferred<> done;
    done.resolve();
    return done;
}

} // namespace

using Result = CardIssuer::Result;

CardIssuer::CardIssuer(RFID *rfid, Dispenser *dispenser, QObject *parent)
    : QObject(parent)
    , m_rfid(rfid)
    , m_dispenser(dispenser)
{
    // Both devices must be there from now on, since checkState() and the operations use them
    // without a null test. The state is not worked out here; that happens at the first connected
    // signal or call of checkState().
    connectSignals();
}

QString CardIssuer::stateToStr(int state)
{
    // Takes an int, so a number outside the enum is possible and gives "Unknown".
    switch (state) {
    case Init:
        return QStringLiteral("Init");
    case Busy:
        return QStringLiteral("Busy");
    case Ready:
        return QStringLiteral("Ready");
    case Error:
        return QStringLiteral("Error");
    default:
        return QStringLiteral("Unknown");
    }
}

void CardIssuer::connectSignals()
{
    // Signals about a condition lead to checkState(), which reads both devices afresh and does not
    // rely on the order in which the signals come. Signals about a card lead to handlers of their
    // own, which keep m_currCard up to date.
    connect(m_rfid, &RFID::stateChanged, this, &CardIssuer::checkState);
    connect(m_rfid, &RFID::cardFound, this, &CardIssuer::onCardFound);
    connect(m_dispenser, &Dispenser::activeChanged, this, &CardIssuer::checkState);
    connect(m_dispenser, &Dispenser::isJammedChanged, this, &CardIssuer::checkState);
    connect(m_dispenser, &Dispenser::cartridgeChanged, this, &CardIssuer::checkState);
    connect(m_dispenser, &Dispenser::isDoorOpenChanged, this, &CardIssuer::checkState);
    connect(m_dispenser, &Dispenser::cardInMouthChanged, this, &CardIssuer::checkState);
    connect(m_dispenser, &Dispenser::cardInRfidChanged, this, &CardIssuer::checkState);
    connect(m_dispenser, &Dispenser::cardRemoved, this, &CardIssuer::onCardRemoved);
    connect(m_dispenser, &Dispenser::cardDisposed, this, &CardIssuer::onCardDisposed);
    connect(m_dispenser, &Dispenser::cardInserted, this, &CardIssuer::onCardInserted);
}

void CardIssuer::setCurrCard(Tag::Ptr card)
{
    if (card != m_currCard)
        m_currCard = card;
}

// ---------------------------------------------------------------- readiness

void CardIssuer::checkState()
{
    // The first test that matches decides, so the order below is a ranking: reader trouble hides
    // dispenser trouble, and a fault hides a card in the machine. Ready is left only when nothing
    // above it applies.
    const auto rfidState = m_rfid->state();
    CI_DEBUG << "checkState() :"
             << " Dispenser(" << boolText(m_dispenser->active()) << ")"
             << " RFID(" << RFID::stateToStr(rfidState) << ")"
             << " cardInRfid(" << boolText(m_dispenser->cardInRfid()) << ")"
             << " cardInMouth(" << boolText(m_dispenser->cardInMouth()) << ")"
             << " cartridge(" << m_dispenser->cartridge() << ")";

    if (rfidState == RFID::Error) {
        setState(Error, QStringLiteral("RFID error"));
    } else if (rfidState == RFID::Updating) {
        setState(Init, QStringLiteral("RFID updating"));
    } else if (m_dispenser->isDoorOpen()) {
        setState(Error, QStringLiteral("Cartridge door open"));
        // An open door or an inactive dispenser wipes the failure count, so "Too many failures"
        // does not come back once the door is shut. resetFailCount() calls checkState() again, but
        // with the count already 0 and the state already set, so the nested call changes nothing
        // and returns.
        resetFailCount();
    } else if (!m_dispenser->active()) {
        setState(Error, QStringLiteral("Dispenser error"));
        resetFailCount();
    } else if (m_dispenser->isJammed()) {
        setState(Error, QStringLiteral("Dispenser jammed"));
    } else if (m_dispenser->cartridge() == QLatin1String("empty") && !m_dispenser->cardInRfid()) {
        // The last card may already lie at the RF position when the cartridge runs empty. It can
        // still be used, so that case falls through to Busy with "Card on RFID".
        setState(Error, QStringLiteral("No more cards"));
    } else if (m_failCount > 3) {
        // The count stops at 4, so this holds from the fourth failure until resetFailCount() runs.
        setState(Error, QStringLiteral("Too many failures"));
    } else if (rfidState == RFID::CardFound || m_dispenser->cardInRfid()) {
        setState(Busy, QStringLiteral("Card on RFID"));
    } else if (m_dispenser->cardInMouth()) {
        setState(Busy, QStringLiteral("Card in Mouth"));
    } else {
        setState(Ready, QString());
    }

    // Catches a card the reader knows of while none is recorded here. activeCard() can be null
    // even in CardFound; then m_currCard stays null and the next checkState() tries again. A card
    // already recorded is not replaced.
    if (rfidState == RFID::CardFound && !m_currCard)
        setCurrCard(m_rfid->activeCard());
}

void CardIssuer::setState(State state, const QString &reason)
{
    // The reason counts as well: going from "Dispenser jammed" to "No more cards" is announced
    // although both are Error.
    if (state == m_state && reason == m_reason)
        return;
    CI_INFO << "State changed : (" << int(state) << ") " << stateToStr(state) << " "
            << (reason.isEmpty() ? QString() : QStringLiteral("(reason=") + reason + QStringLiteral(")"));
    // Both members are set before the signal, so listeners read the new state together with its
    // own reason.
    m_state = state;
    m_reason = reason;
    emit stateChanged();
}

void CardIssuer::incrFailCount()
{
    // Beyond 4 there is nothing new to report. The steps are 0, 1, 2, 3, 4, and the move to 4
    // makes checkState() give "Too many failures" unless a test ranked higher matches first.
    if (m_failCount > 3)
        return;
    ++m_failCount;
    CI_INFO << "Incremented fail counter : " << m_failCount;
    checkState();
}

void CardIssuer::resetFailCount()
{
    // This return ends the mutual calls between checkState() and resetFailCount().
    if (m_failCount == 0)
        return;
    m_failCount = 0;
    CI_INFO << "Reset fail counter : " << m_failCount;
    checkState();
}

// ------------------------------------------------------------- card events

void CardIssuer::onCardFound(Tag::Ptr card)
{
    setCurrCard(card);
}

void CardIssuer::onCardRemoved()
{
    // The signal goes out before the reset, because listeners are to learn which card has left.
    emit cardRemoved(m_currCard);
    m_currCard.reset();
}

void CardIssuer::onCardDisposed()
{
    emit cardDisposed(m_currCard);
    m_currCard.reset();
}

// ------------------------------------------------------------------ helpers

void CardIssuer::reject(const Deferred<Result> &result, const QString &text)
{
    // Logs the text and rejects without a tag. Code that only hands on a finished Result calls
    // result.reject(r) directly, so the same failure is not logged twice.
    CI_CRIT << "ERROR: " << LogText::line(text);
    result.reject(Result{Tag::Ptr(), text});
}

void CardIssuer::resolve(const Deferred<Result> &result, Tag::Ptr card)
{
    result.resolve(Result{card, QString()});
}

// The card work is done when the reader is switched off; a reader that does
// not switch off does not undo it, so the operation still succeeds.
void CardIssuer::disableFailed(const QString &error)
{
    CI_WARN << "WARN: RFID disable failed : " << error;
}

// ---------------------------------------------------- cards on the RF position

Deferred<Result> CardIssuer::moveCardOnRfid()
{
    Deferred<Result> result;
    CI_INFO << "Moving card on RFID";

    // Three starting points lead to a card at the RF position: one already there stays put, one in
    // the mouth is pulled back in, and otherwise a new one is issued. Success carries no tag;
    // readCardUid() finds that out afterwards.
    if (m_dispenser->cardInRfid()) {
        CI_WARN << "WARN: Card already present. Skipping.";
        result.resolve(Result());
        return result;
    }

    if (m_dispenser->cardInMouth()) {
        CI_WARN << "WARN: Card in mouth. Retracting.";
        // Resolved by the dispenser's reply alone; retract() also waits for the RF sensor.
        m_dispenser->accept()
            .done([result](Dispenser::Result) { result.resolve(Result()); })
            .fail([this, result](Dispenser::Result r) {
                reject(result, QStringLiteral("Accept failed : ") + r.description);
            });
        return result;
    }

    m_dispenser->issue()
        .done([result](Dispenser::Result) { result.resolve(Result()); })
        .fail([this, result](Dispenser::Result r) {
            // 14: the dispenser already holds a card at the RF position.
            if (r.code == 14)
                result.resolve(Result());
            else
                reject(result, QStringLiteral("Issue failed : ") + r.description);
        });
    return result;
}

Deferred<Result> CardIssuer::readCardUid()
{
    // Each way to success switches the reader off before the result settles. If the reader already
    // named its card, that card is taken without a search; otherwise searchCardUid() looks for
    // one.
    Deferred<Result> result;
    CI_INFO << "Reading card UID";

    // A reader that reports a card without naming it found it before this
    // proxy listened (the reader left on by a run that ended as it read an
    // inserted card): the card is looked for anew, so that its uid is known.
    if (m_rfid->state() == RFID::CardFound && !m_rfid->activeCard()) {
        CI_WARN << "WARN: Reader reports a card it did not name : searching again";
        // The search starts whether or not the switch-off worked, since enable() follows in either
        // case.
        m_rfid->disable()
            .done([this, result](RFID::Result) { searchCardUid(result); })
            .fail([this, result](RFID::Result r) {
                disableFailed(r.error);
                searchCardUid(result);
            });
        return result;
    }

    if (m_rfid->state() == RFID::CardFound) {
        // The tag is fetched before disable() and carried along in the callbacks, so the result
        // does not depend on what the reader still reports once it is off.
        const Tag::Ptr card = m_rfid->activeCard();
        CI_INFO << "Card already present : " << uidOf(card);
        m_rfid->disable()
            .done([this, result, card](RFID::Result) {
                CI_INFO << "RFID disabled";
                resolve(result, card);
            })
            .fail([this, result, card](RFID::Result r) {
                disableFailed(r.error);
                resolve(result, card);
            });
        return result;
    }

    searchCardUid(result);
    return result;
}

void CardIssuer::searchCardUid(const Deferred<Result> &result)
{
    // Settles the Deferred handed in by readCardUid(), so the caller gets one result whichever way
    // led here. Each callback that returns a Deferred makes the next step wait for it.
    m_rfid->enable(false)
        .fail([this, result](RFID::Result r) {
            reject(result, QStringLiteral("RFID enable failed : ") + r.error);
        })
        .thenAlias([this](RFID::Result) {
            CI_INFO << "RFID enabled.";
            return m_rfid->waitCardFound(CardSearchMsec);
        })
        .fail([this, result](RFID::Result r) {
            reject(result, QStringLiteral("Failed to find card : ") + r.error);
        })
        .thenAlias([this](RFID::Result found) {
            CI_INFO << "Card found : " << uidOf(found.tag);
            // Must happen before disable(): the last callbacks receive the reply to the
            // switch-off, not the found tag, and take the card from m_currCard.
            setCurrCard(found.tag);
            return m_rfid->disable();
        })
        .done([this, result](RFID::Result) {
            CI_INFO << "RFID disabled";
            resolve(result, m_currCard);
        })
        .fail([this, result](RFID::Result r) {
            disableFailed(r.error);
            resolve(result, m_currCard);
        });
}

Deferred<Result> CardIssuer::prepareCard()
{
    Deferred<Result> result;
    CI_INFO << "Preparing card";

    // The reason of the Error state becomes the failure text, for example "No more cards". Busy is
    // let through, because a card already in the machine is a valid start for moveCardOnRfid(). No
    // hold is placed yet, so this return has none to give back.
    if (m_state == Error) {
        result.reject(Result{Tag::Ptr(), m_reason});
        return result;
    }
    // A card test waits until the card is on the reader, or the preparation
    // failed: the two would move the same card. It starts after the caller
    // has taken the outcome in.
    const Deferred<> underWay;
    hold(underWay);
    // The result may settle after the issuer has been deleted; then there is no hold left to end.
    // The timer has the issuer as its context, so it is dropped with it as well.
    const QPointer<CardIssuer> self(this);
    const auto ended = [self, underWay] {
        if (self)
            QTimer::singleShot(0, self.data(), [underWay] { underWay.resolve(); });
    };
    // Attached before any device work starts, and to both outcomes. A path that left the result
    // unsettled would keep the hold on, and the waiting tests would not start.
    result.done([ended](Result) { ended(); }).fail([ended](Result) { ended(); });

    moveCardOnRfid()
        .fail([result](Result r) { result.reject(r); })
        .thenAlias([this](Result) { return readCardUid(); })
        .done([this, result](Result r) {
            result.resolve(r);
            emit cardPrepared(r.tag);
        })
        .fail([this, result](Result readFailure) {
            // The card could not be read, so it is taken out of the way and counted as a failure.
            // The caller gets the read failure whether or not the disposal works, since that is
            // the cause.
            dispose(false)
                .done([result, readFailure](Result) { result.reject(readFailure); })
                .fail([result, readFailure](Result) { result.reject(readFailure); });
        });
    return result;
}

Deferred<Result> CardIssuer::dispose(bool counted)
{
    Deferred<Result> result;
    CI_INFO << "Disposing card : " << uidOf(m_currCard);
    // false marks a disposal that follows a failure and raises the counter. The card tests pass
    // true, so their disposals do not bring the issuer nearer to "Too many failures". The count
    // rises before the dispenser moves, so stateChanged can come before the disposal has ended.
    if (!counted)
        incrFailCount();

    m_dispenser->dispose()
        .done([this, result](Dispenser::Result) {
            CI_INFO << "Card disposed : " << uidOf(m_currCard);
            // m_currCard is taken as it stands now; it is null if onCardDisposed() has already
            // cleared it.
            resolve(result, m_currCard);
        })
        .fail([this, result](Dispenser::Result r) {
            reject(result, QStringLiteral("Dispose failed : ") + r.description);
        });
    return result;
}

Deferred<Result> CardIssuer::createCard(Card::Ptr card)
{
    Deferred<Result> result;
    if (!card) {
        reject(result, QStringLiteral("Create card failed : no card given"));
        return result;
    }
    CI_INFO << "Creating card : " << card->name();

    // The order is fixed: switch on, find the card, create the template on it, write the data,
    // switch off. Each step has its own failure text, so the log shows where the chain broke.
    m_rfid->enable(false)
        .fail([this, result](RFID::Result r) {
            reject(result, QStringLiteral("RFID enable failed : ") + r.error);
        })
        .thenAlias([this](RFID::Result) {
            CI_INFO << "RFID enabled.";
            return m_rfid->waitCardFound(CardSearchMsec);
        })
        .fail([this, result](RFID::Result r) {
            reject(result, QStringLiteral("Card search failed : ") + r.error);
        })
        .thenAlias([this, card](RFID::Result found) {
            CI_INFO << "Card found : " << uidOf(found.tag);
            // Only the template name goes to the reader here; the card's content follows with
            // writeCard().
            return m_rfid->createCard(card->name());
        })
        .fail([this, result](RFID::Result r) {
            reject(result, QStringLiteral("Create card failed : ") + r.error);
        })
        .thenAlias([this, card](RFID::Result created) {
            CI_INFO << "Writing card : " << uidOf(created.tag);
            return m_rfid->writeCard(card);
        })
        .fail([this, result](RFID::Result r) {
            reject(result, QStringLiteral("Write card failed : ") + r.error);
        })
        .thenAlias([this](RFID::Result written) {
            CI_INFO << "Card written successfully : " << uidOf(written.tag);
            // From here on the tag returned by the reader is the current card, not the object the
            // caller passed in. It is set before disable() because the final callbacks resolve
            // with m_currCard.
            setCurrCard(written.tag);
            // One written card wipes earlier failures: after three failures and a success the
            // count is 0, and it takes four more to block the issuer.
            resetFailCount();
            return m_rfid->disable();
        })
        .done([this, result](RFID::Result) {
            resolve(result, m_currCard);
            CI_INFO << "RFID disabled";
        })
        .fail([this, result](RFID::Result r) {
            disableFailed(r.error);
            resolve(result, m_currCard);
        });
    return result;
}

Deferred<Result> CardIssuer::writeCard(Card::Ptr card)
{
    Deferred<Result> result;
    if (!card) {
        reject(result, QStringLiteral("Write card failed : no card given"));
        return result;
    }
    CI_INFO << "Writing card : uid=" << card->uid() << " name=" << card->name();

    // Unlike createCard(), this neither switches the reader on nor looks for a card. It builds on
    // what an earlier step left behind, such as readCard(), which keeps the reader on after a
    // successful read. The failure count is not touched either.
    m_rfid->writeCard(card)
        .fail([this, result](RFID::Result r) {
            reject(result, QStringLiteral("Write card failed : ") + r.error);
        })
        .thenAlias([this](RFID::Result written) {
            CI_INFO << "Card written successfully : " << uidOf(written.tag);
            setCurrCard(written.tag);
            return m_rfid->disable();
        })
        .done([this, result](RFID::Result) {
            resolve(result, m_currCard);
            CI_INFO << "RFID disabled";
        })
        .fail([this, result](RFID::Result r) {
            disableFailed(r.error);
            resolve(result, m_currCard);
        });
    return result;
}

Deferred<Result> CardIssuer::issueCard(Card::Ptr card)
{
    Deferred<Result> result;
    Deferred<Result> created;

    // Without a card to write nothing can succeed: the machine is left alone,
    // rather than preparing a good card only to dispose of it.
    if (!card) {
        reject(result, QStringLiteral("Create card failed : no card given"));
        return result;
    }

    // A known current card counts as prepared, so a caller that ran prepareCard() beforehand saves
    // the move and the search. Without one, both are done first, and a failure there reaches the
    // caller unchanged.
    if (m_currCard) {
        CI_INFO << "Card present. Creating.";
        created = createCard(card);
    } else {
        CI_WARN << "WARN: Card not present. Preparing.";
        created = prepareCard()
                      .fail([result](Result r) { result.reject(r); })
                      .thenAlias([this, card](Result) { return createCard(card); });
    }

    created.done([result](Result r) { result.resolve(r); })
        .fail([this, result](Result createFailure) {
            // A card that could not be created is not left on the reader. The disposal counts as a
            // failure, and its own outcome is not reported: the caller gets the creation failure.
            // After four counted failures in a row checkState() turns to Error, and the next
            // prepareCard() refuses with "Too many failures".
            dispose(false)
                .done([result, createFailure](Result) { result.reject(createFailure); })
                .fail([result, createFailure](Result) { result.reject(createFailure); });
        });
    return result;
}

Deferred<Result> CardIssuer::returnCard(Card::Ptr card)
{
    Deferred<Result> result;
    // Only writes the card; handing it over is the separate job of presentCard().
    writeCard(card)
        .done([result](Result r) { result.resolve(r); })
        .fail([result](Result r) { result.reject(r); });
    return result;
}

Deferred<Result> CardIssuer::readCard()
{
    Deferred<Result> result;
    CI_INFO << "Reading card";

    // The reader is deliberately not switched off on success, unlike in searchCardUid():
    // writeCard() can then follow on the same card without a new search.
    m_rfid->enable(false)
        .fail([this, result](RFID::Result r) {
            reject(result, QStringLiteral("RFID enable failed : ") + r.error);
        })
        .thenAlias([this](RFID::Result) {
            CI_INFO << "RFID enabled.";
            return m_rfid->waitCardFound(CardSearchMsec);
        })
        .fail([this, result](RFID::Result r) {
            reject(result, QStringLiteral("Failed to find card : ") + r.error);
        })
        .thenAlias([this](RFID::Result found) {
            CI_INFO << "Card found : " << uidOf(found.tag);
            return m_rfid->readCard(QStringLiteral("auto"), 1);
        })
        .done([this, result](RFID::Result read) {
            CI_INFO << "Card read successfully";
            setCurrCard(read.tag);
            resolve(result, m_currCard);
        })
        .fail([this, result](RFID::Result r) {
            reject(result, QStringLiteral("Failed to read card : ") + r.error);
        });
    return result;
}

void CardIssuer::onCardInserted()
{
    CI_INFO << "Card inserted";
    // Raised before readCard() starts, as that may settle at once, and lowered in both callbacks,
    // so it counts the reads still under way. Lowering comes before the signal, so listeners no
    // longer see this read counted.
    ++m_insertedReads;
    readCard()
        .done([this](Result r) {
            --m_insertedReads;
            // The cast gives null when no tag came back and also when the tag is not a Card. Both
            // are announced as an inserted card with a null pointer, just like a failed read, so
            // that waitInserted() does not wait in vain.
            const Card::Ptr card = r.tag.dynamicCast<Card>();
            if (!card) {
                CI_CRIT << "ERROR: Invalid card : uid=" << uidOf(r.tag);
                emit cardInserted(Card::Ptr());
                return;
            }
            CI_INFO << "Card read successfully : uid=" << card->uid() << " name=" << card->name();
            setCurrCard(card);
            emit cardInserted(card);
        })
        .fail([this](Result r) {
            --m_insertedReads;
            CI_CRIT << "ERROR: Read card failed : " << r.error;
            emit cardInserted(Card::Ptr());
        });
}

// ------------------------------------------------------- cards in the mouth

Deferred<Result> CardIssuer::eject()
{
    Deferred<Result> result;
    CI_INFO << "Ejecting card";

    m_dispenser->eject()
        .fail([this, result](Dispenser::Result r) {
            reject(result, QStringLiteral("Failed to eject card : ") + r.description);
        })
        .thenAlias([this](Dispenser::Result) {
            // The mouth sensor may have reported the card before the reply
            // came: then there is no change left to wait for.
            if (m_dispenser->cardInMouth())
                return resolvedNow();
            // The sensor shows no card at this point, so its next change means that the card has
            // appeared.
            return Utils::waitSignal(m_dispenser, &Dispenser::cardInMouthChanged, SensorWaitMsec);
        })
        .done([this, result]() {
            CI_INFO << "Card ejected successfully";
            // m_currCard is kept, as the card can still be pulled back by retract();
            // onCardRemoved() clears it when the card is gone.
            resolve(result, m_currCard);
            emit cardEjected(m_currCard);
        })
        .fail([this, result]() {
            // presentCard() looks for this very text, so both places must be changed together.
            reject(result, QStringLiteral("Timeout waiting for mouth sensor"));
        });
    return result;
}

Deferred<Result> CardIssuer::retract()
{
    Deferred<Result> result;
    CI_INFO << "Retracting card : " << uidOf(m_currCard);

    m_dispenser->accept()
        .fail([this, result](Dispenser::Result r) {
            reject(result, QStringLiteral("Accept failed : ") + r.description);
        })
        .thenAlias([this](Dispenser::Result) {
            // As for eject: the RF sensor may already tell the card is back.
            if (m_dispenser->cardInRfid())
                return resolvedNow();
            // The RF sensor shows no card yet, so the next change means that it has arrived.
            return Utils::waitSignal(m_dispenser, &Dispenser::cardInRfidChanged, SensorWaitMsec);
        })
        .done([this, result]() {
            CI_INFO << "Retracted card : " << uidOf(m_currCard);
            resolve(result, Tag::Ptr());
        })
        .fail([this, result]() { reject(result, QStringLiteral("Retract timeout")); });
    return result;
}

Deferred<Result> CardIssuer::presentCard(int sec)
{
    Deferred<Result> result;
    CI_INFO << "Waiting for card to be collected (timeout=" << sec << " sec)";

    eject()
        .fail([this, result](Result r) {
            // A mouth sensor that stays silent after a confirmed eject does not prove that the
            // card is still inside, so this one failure is passed on as a success. It is told
            // apart from the others by its text alone; "Failed to eject card" and the like remain
            // failures.
            if (r.error.contains(QLatin1String("Timeout waiting for mouth sensor"))) {
                CI_WARN << "WARN: Eject failed : " << r.error;
                CI_WARN << "WARN: Considering eject successful.";
                result.resolve(r);
            } else {
                reject(result, QStringLiteral("Eject failed: ") + r.error);
            }
        })
        .thenAlias([this, sec](Result) { return waitRemoved(sec); })
        .done([result](Result r) { result.resolve(r); })
        .fail([this, result](Result) { reject(result, QStringLiteral("Card not collected")); });
    return result;
}

Deferred<Result> CardIssuer::waitRemoved(int sec)
{
    Deferred<Result> result;
    CI_INFO << "Waiting for card to be collected (timeout=" << sec << " sec)";

    // The limit is in seconds here, while Utils::waitSignal() takes milliseconds.
    m_dispenser->waitCollect(sec)
        .done([this, result](Dispenser::Result) {
            CI_INFO << "Card collected successfully";
            resolve(result, Tag::Ptr());
        })
        .fail([this, result](Dispenser::Result) {
            // A card left in the mouth is pulled back in. The result is a failure even when that
            // works, because the customer did not take the card; only the text differs.
            // presentCard() replaces both texts by "Card not collected", so the longer one shows
            // in the log.
            retract()
                .done([this, result](Result) { reject(result, QStringLiteral("Card not collected")); })
                .fail([this, result](Result) {
                    reject(result, QStringLiteral("Card not collected and card retract failed"));
                });
        });
    return result;
}

Deferred<Result> CardIssuer::enableAccept()
{
    Deferred<Result> result;
    CI_INFO << "Enabling automatic card acceptance";
    // Only switches the dispenser's mode; waiting for a card is left to waitCardInRfid() or
    // waitInserted().
    m_dispenser->enableAccept()
        .done([this, result](Dispenser::Result) { resolve(result, Tag::Ptr()); })
        .fail([this, result](Dispenser::Result r) { reject(result, r.description); });
    return result;
}

Deferred<Result> CardIssuer::disableAccept()
{
    Deferred<Result> result;
    CI_INFO << "Disabling automatic card acceptance";
    m_dispenser->disableAccept()
        .done([this, result](Dispenser::Result) { resolve(result, Tag::Ptr()); })
        .fail([this, result](Dispenser::Result r) { reject(result, r.description); });
    return result;
}

Deferred<Result> CardIssuer::acceptCard(int sec)
{
    // The whole call is put off, so the time limit starts to run only when the hold has ended. The
    // repeated call tests isHeld() again and queues once more if a new hold has begun.
    if (isHeld())
        return afterHold([this, sec] { return acceptCard(sec); });
    Deferred<Result> result;
    // Acceptance stays enabled after this operation, whatever its outcome; disableAccept() is a
    // separate call.
    enableAccept()
        .fail([result](Result r) { result.reject(r); })
        .thenAlias([this, sec](Result) { return waitCardInRfid(sec); })
        .done([result](Result r) { result.resolve(r); })
        .fail([result](Result r) { result.reject(r); });
    return result;
}

Deferred<Result> CardIssuer::waitCardInRfid(int sec)
{
    Deferred<Result> result;
    CI_INFO << "Waiting for card to be placed on Rfid : timeout=" << sec << " sec";

    if (m_dispenser->cardInMouth()) {
        resolve(result, m_currCard);
        return result;
    }

    Utils::waitSignal(m_dispenser, &Dispenser::cardInRfidChanged, Utils::secondsToMsec(sec))
        .done([this, result]() { resolve(result, m_currCard); })
        .fail([this, result]() { reject(result, QStringLiteral("Timeout")); });
    return result;
}

Deferred<Result> CardIssuer::waitInserted(int sec)
{
    Deferred<Result> result;
    CI_INFO << "Waiting for card to be inserted : timeout=" << sec << " sec";

    // onCardInserted() emits this signal after it has read the card, so the limit has to cover the
    // reading too. A failed read also ends the wait.
    Utils::waitSignal(this, &CardIssuer::cardInserted, Utils::secondsToMsec(sec))
        .done([this, result]() { resolve(result, m_currCard); })
        .fail([this, result]() { reject(result, QStringLiteral("Timeout")); });
    return result;
}

Deferred<Result> CardIssuer::collectCard()
{
    Deferred<Result> result;
    CI_INFO << "Collecting card : uid=" << uidOf(m_currCard);

    // Talks to the dispenser directly and not through dispose(), so no failure is counted. The
    // reader is switched off afterwards because readCard() may have left it on.
    m_dispenser->dispose()
        .fail([this, result](Dispenser::Result r) { reject(result, r.description); })
        .thenAlias([this](Dispenser::Result) { return m_rfid->disable(); })
        .done([this, result](RFID::Result) { resolve(result, Tag::Ptr()); })
        .fail([this, result](RFID::Result r) {
            // The card is in the storage box already: the collection stands.
            disableFailed(r.error);
            resolve(result, Tag::Ptr());
        });
    return result;
}

// ------------------------------------------------------------ lane work held

void CardIssuer::hold(const Deferred<> &work)
{
    // A counter and not a flag, so that holds may overlap: with two of them the first to end
    // brings it from 2 to 1 and the waiting work stays put. The work must settle one way or the
    // other, or its hold remains.
    ++m_held;
    // The work can outlive the issuer, so the callback must not rely on a plain pointer.
    const QPointer<CardIssuer> self(this);
    const auto done = [self] {
        if (self)
            self->release();
    };
    work.done(done).fail(done);
}

void CardIssuer::release()
{
    if (--m_held > 0)
        return;
    // The list is moved out before anything is started, because a started operation may queue new
    // work in m_afterHold while the loop runs. Such work then waits for the next release. The
    // clear() is needed since a moved-from list has no guaranteed content.
    const QList<std::function<void()>> waiting = std::move(m_afterHold);
    m_afterHold.clear();
    for (const auto &start : waiting)
        start();
}

Deferred<> CardIssuer::whenFree()
{
    Deferred<> free;
    // Resolves at once when nothing is held, else from the loop in release(), in the order of
    // asking.
    if (isHeld())
        m_afterHold << [free] { free.resolve(); };
    else
        free.resolve();
    return free;
}

Deferred<Result> CardIssuer::afterHold(const std::function<Deferred<Result>()> &operation)
{
    CI_INFO << "Waiting for the lane's card work to end";
    // The caller gets this Deferred now, although the operation has not begun. Once it has run,
    // its outcome is copied over unchanged.
    Deferred<Result> result;
    whenFree().done([operation, result] {
        operation().done([result](Result r) { result.resolve(r); }).fail([result](Result r) { result.reject(r); });
    });
    return result;
}

// ------------------------------------------------------------ card tests

Deferred<Result> CardIssuer::testDispense()
{
    if (isHeld())
        return afterHold([this] { return testDispense(); });
    Deferred<Result> result;
    // Hands a failure on without logging it again; the step that failed has done so through
    // reject().
    auto passOn = [result](Result r) { result.reject(r); };

    // Takes one card through the whole machine: to the RF position, uid read, out to the mouth,
    // back in, and into the storage box. It calls moveCardOnRfid() directly and not prepareCard(),
    // so it also runs in the Error state, for example after too many failures.
    moveCardOnRfid()
        .fail(passOn)
        .thenAlias([this](Result) { return readCardUid(); })
        .fail([this, result](Result readFailure) {
            // Passes true, so a card that fails in a test does not count against the issuer. The
            // read failure is reported, not the outcome of the disposal.
            dispose(true)
                .done([result, readFailure](Result) { result.reject(readFailure); })
                .fail([result, readFailure](Result) { result.reject(readFailure); });
        })
        .thenAlias([this](Result) { return eject(); })
        .fail(passOn)
        .thenAlias([this](Result) { return retract(); })
        .fail(passOn)
        .thenAlias([this](Result) { return dispose(true); })
        .done([result](Result r) { result.resolve(r); })
        .fail(passOn);
    return result;
}

Deferred<Result> CardIssuer::testAcceptDispose()
{
    if (isHeld())
        return afterHold([this] { return testAcceptDispose(); });
    Deferred<Result> result;
    auto passOn = [result](Result r) { result.reject(r); };
    Deferred<Result> onRfid;

    // Each of the three branches ends with onRfid telling when a card is at hand, so the disposal
    // below is written once. A card in the mouth comes first, as it has to be pulled in before it
    // can be disposed of.
    if (m_dispenser->cardInMouth()) {
        CI_INFO << "Card in mouth. Retracting and disposing.";
        onRfid = retract();
    } else if (m_dispenser->cardInRfid()) {
        CI_INFO << "Card in RFID. Disposing.";
        onRfid.resolve(Result());
    } else {
        CI_INFO << "No card found. Waiting insert.";
        // No card is issued for this test; somebody has to insert one within
        // m_testAcceptTimeoutSec.
        onRfid = acceptCard(m_testAcceptTimeoutSec);
    }

    onRfid.fail(passOn)
        .thenAlias([this](Result) { return dispose(true); })
        .done([result](Result r) { result.resolve(r); })
        .fail(passOn);
    return result;
}

Deferred<Result> CardIssuer::testAcceptEject()
{
    if (isHeld())
        return afterHold([this] { return testAcceptEject(); });
    Deferred<Result> result;
    auto passOn = [result](Result r) { result.reject(r); };
    Deferred<Result> onRfid;

    // A card in the mouth is pulled in and pushed out again, one at the RF position is only pushed
    // out. The card ends up in the mouth, and nothing here waits for it to be taken.
    if (m_dispenser->cardInMouth()) {
        CI_INFO << "Card in mouth. Retracting.";
        onRfid = retract();
    } else if (m_dispenser->cardInRfid()) {
        CI_INFO << "Card in RFID. Ejecting.";
        onRfid.resolve(Result());
    } else {
        // Unlike testAcceptDispose(), this test does not wait for a card to be inserted; it ends
        // at once without moving anything.
        reject(result, QStringLiteral("No card found"));
        return result;
    }

    onRfid.fail(passOn)
        .thenAlias([this](Result) { return eject(); })
        .done([result](Result r) { result.resolve(r); })
        .fail(passOn);
    return result;
}

} // namespace manager
