/*
 * Holds what one camera reported as plain values and turns them into JSON or a single line of
 * text. Values come in through setters that share one path: assign() stores a value that differs,
 * and the setter then emits its signal, so repeating a value stays silent. The camera key copied
 * by keepCamera() picks the plate or the container form for both outputs, which therefore still
 * work after the camera object is gone. clearValues() goes through the same setters as any other
 * change, so listeners hear of it in the usual way.
 */
#include "ZIVReading.h"

#include "ZIVCamera.h"

namespace {

// Stores the value when it differs from the stored one; says whether it did.
template<class T>
bool assign(T &stored, const T &value)
{
    // The value is stored before the setter emits, so a slot that reads the getter already sees
    // the new one. A slot that sets the same value again gets false here, which ends the loop. A
    // null QString equals an empty one, so swapping those two is not a change.
    if (stored == value)
        return false;
    stored = value;
    return true;
}

// Two numbers are equal by value; NaN never equals anything, so a stored NaN
// would report a change on every call: treat two NaNs as the same value.
template<>
bool assign(double &stored, const double &value)
{
    if (stored == value || (qIsNaN(stored) && qIsNaN(value)))
        return false;
    stored = value;
    return true;
}

QString isoText(const QDateTime &dateTime)
{
    // clearValues() leaves the timestamp invalid; toJson() then writes an empty text under
    // "timestamp" and keeps the key.
    return dateTime.isValid() ? dateTime.toString(Qt::ISODate) : QString();
}

QString confidenceText(double confidence)
{
    // Six significant digits without trailing zeros: 0.98765432 becomes 0.987654 and 97.50 becomes
    // 97.5. toJson() passes on the unrounded double.
    return QString::number(confidence, 'g', 6);
}

} // namespace

// m_arrival copies m_timestamp, which works because the header declares m_timestamp earlier and
// members are initialised in declaration order. m_localTime asks the clock a second time, so it
// can differ from the timestamp by a moment. With a null camera the key stays empty and the
// reading takes the container form.
ZIVReading::ZIVReading(ZIVCamera *camera, QObject *parent)
    : QObject(parent)
    , m_camera(camera)
    , m_timestamp(QDateTime::currentDateTime())
    , m_localTime(QTime::currentTime())
    , m_arrival(m_timestamp)
{
    keepCamera();
}

ZIVReading::~ZIVReading() = default;

QSharedPointer<ZIVReading> ZIVReading::create(ZIVCamera *camera)
{
    // No parent is passed, because a parent would delete the object as well, while the shared
    // pointers still count on owning it.
    return QSharedPointer<ZIVReading>(new ZIVReading(camera, nullptr));
}

void ZIVReading::keepCamera()
{
    // With the camera gone the earlier copy stays as it is, so a late call cannot blank the key
    // and turn a plate reading into the container form.
    if (!m_camera)
        return;
    m_cameraKey = m_camera->type();
    m_cameraKind = m_camera->type2();
    m_zoradId = m_camera->zoradId();
}

bool ZIVReading::isPlateReading() const
{
    // The match is case-sensitive and may lie anywhere in the key: "alpr1" gives the plate form,
    // an empty key the container form.
    return m_cameraKey.contains(QLatin1String("alpr"));
}

QJsonObject ZIVReading::toJson() const
{
    // Unset fields are written too, as empty text or 0, so the set of keys is fixed for each form.
    // Note that "country" carries m_countryCode here, whereas toString() prints m_country.
    if (isPlateReading()) {
        return QJsonObject{
            {QStringLiteral("type"), m_type},
            {QStringLiteral("plate"), m_plate},
            {QStringLiteral("confidence"), m_confidence},
            {QStringLiteral("timestamp"), isoText(m_timestamp)},
            {QStringLiteral("direction"), m_direction},
            {QStringLiteral("country"), m_countryCode},
            {QStringLiteral("vehicleSpeed"), m_vehicleSpeed},
            {QStringLiteral("vehicleClass"), m_vehicleClass},
            {QStringLiteral("vehicleColor"), m_vehicleColor},
            {QStringLiteral("vehicleMake"), m_vehicleMake},
            {QStringLiteral("vehicleModel"), m_vehicleModel},
            {QStringLiteral("adrCode"), m_adrCode},
        };
    }
    return QJsonObject{
        {QStringLiteral("type"), m_type},
        {QStringLiteral("container"), m_containerCode},
        {QStringLiteral("confidence"), m_confidence},
        {QStringLiteral("timestamp"), isoText(m_timestamp)},
        {QStringLiteral("ownerCity"), m_ownerCity},
        {QStringLiteral("ownerCode"), m_ownerCode},
        {QStringLiteral("ownerCompany"), m_ownerCompany},
        {QStringLiteral("serialCode"), m_serialCode},
        {QStringLiteral("sizeCode"), m_sizeCode},
        {QStringLiteral("sizeTypeCode"), m_sizeTypeCode},
    };
}

QString ZIVReading::toString() const
{
    if (isPlateReading()) {
        // arg() with several strings fills the places in one pass, so a "%1" inside a plate or a
        // make is not taken for another place. That overload takes strings only, hence
        // confidenceText().
        return QStringLiteral("%1 (confidence=%2, country=%3, adrCode=%4, vehicleClass=%5, vehicleMake=%6, vehicleColor=%7)")
            .arg(m_plate, confidenceText(m_confidence), m_country, m_adrCode, m_vehicleClass, m_vehicleMake,
                 m_vehicleColor);
    }
    return QStringLiteral("%1 (confidence=%2, sizeCode=%3)")
        .arg(m_containerCode, confidenceText(m_confidence), m_sizeCode);
}

void ZIVReading::clearValues()
{
    // The values are emptied one after the other, each with its own signal if it held something,
    // so a listener may see a half-cleared reading. Values not named here, such as the confidence,
    // the country code and the images, keep their content.
    setPlate(QString());
    setId(QString());
    setCountry(QString());
    setVehicleMake(QString());
    setVehicleModel(QString());
    setVehicleColor(QString());
    setImageId(QString());
    setTimestamp(QDateTime());
    setIp(QString());
    setContainerCode(QString());
    setSizeCode(QString());
}

void ZIVReading::setConfidence(const double &value)
{
    // This picks the double version of assign(): NaN after NaN emits nothing, 0.5 after NaN does.
    if (assign(m_confidence, value))
        emit confidenceChanged();
}

void ZIVReading::setProcessingTime(const double &value)
{
    if (assign(m_processingTime, value))
        emit processingTimeChanged();
}

void ZIVReading::setADRImage(const QByteArray &value)
{
    if (assign(m_adrImage, value))
        emit adrImageChanged();
}

void ZIVReading::setADRPlateImage(const QByteArray &value)
{
    if (assign(m_adrPlateImage, value))
        emit adrPlateImageChanged();
}

void ZIVReading::setImage(const QByteArray &value)
{
    // QByteArray shares its buffer on assignment, so storing a large image does not copy its
    // bytes.
    if (assign(m_image, value))
        emit imageChanged();
}

void ZIVReading::setPatch(const QByteArray &value)
{
    if (assign(m_patch, value))
        emit patchChanged();
}

void ZIVReading::setPlateImage(const QByteArray &value)
{
    if (assign(m_plateImage, value))
        emit plateImageChanged();
}

void ZIVReading::setTimestamp(const QDateTime &value)
{
    if (assign(m_timestamp, value))
        emit timestampChanged();
}

void ZIVReading::setConfidenceCode(const int &value)
{
    if (assign(m_confidenceCode, value))
        emit confidenceCodeChanged();
}

void ZIVReading::setControlDigit(const int &value)
{
    if (assign(m_controlDigit, value))
        emit controlDigitChanged();
}

void ZIVReading::setDirection(const int &value)
{
    // Independent of m_directionStr: neither setter updates the other, so a caller that has both
    // forms must set both.
    if (assign(m_direction, value))
        emit directionChanged();
}

void ZIVReading::setNumDigits(const int &value)
{
    if (assign(m_numDigits, value))
        emit numDigitsChanged();
}

void ZIVReading::setSignalEd(const int &value)
{
    if (assign(m_signalEd, value))
        emit signalEdChanged();
}

void ZIVReading::setTag(const int &value)
{
    if (assign(m_tag, value))
        emit tagChanged();
}

void ZIVReading::setVehicleSpeed(const int &value)
{
    if (assign(m_vehicleSpeed, value))
        emit vehicleSpeedChanged();
}

void ZIVReading::setADRCode(const QString &value)
{
    if (assign(m_adrCode, value))
        emit adrCodeChanged();
}

void ZIVReading::setCategory(const QString &value)
{
    if (assign(m_category, value))
        emit categoryChanged();
}

void ZIVReading::setContainerCode(const QString &value)
{
    if (assign(m_containerCode, value))
        emit containerCodeChanged();
}

void ZIVReading::setCountry(const QString &value)
{
    if (assign(m_country, value))
        emit countryChanged();
}

void ZIVReading::setCountryCode(const QString &value)
{
    if (assign(m_countryCode, value))
        emit countryCodeChanged();
}

void ZIVReading::setDirectionStr(const QString &value)
{
    if (assign(m_directionStr, value))
        emit directionStrChanged();
}

void ZIVReading::setId(const QString &value)
{
    if (assign(m_id, value))
        emit idChanged();
}

void ZIVReading::setImageId(const QString &value)
{
    if (assign(m_imageId, value))
        emit imageIdChanged();
}

void ZIVReading::setIp(const QString &value)
{
    if (assign(m_ip, value))
        emit ipChanged();
}

void ZIVReading::setOwnerCity(const QString &value)
{
    if (assign(m_ownerCity, value))
        emit ownerCityChanged();
}

void ZIVReading::setOwnerCode(const QString &value)
{
    if (assign(m_ownerCode, value))
        emit ownerCodeChanged();
}

void ZIVReading::setOwnerCompany(const QString &value)
{
    if (assign(m_ownerCompany, value))
        emit ownerCompanyChanged();
}

void ZIVReading::setPlate(const QString &value)
{
    if (assign(m_plate, value))
        emit plateChanged();
}

void ZIVReading::setSerialCode(const QString &value)
{
    if (assign(m_serialCode, value))
        emit serialCodeChanged();
}

void ZIVReading::setSizeCode(const QString &value)
{
    if (assign(m_sizeCode, value))
        emit sizeCodeChanged();
}

void ZIVReading::setSizeTypeCode(const QString &value)
{
    if (assign(m_sizeTypeCode, value))
        emit sizeTypeCodeChanged();
}

void ZIVReading::setState(const QString &value)
{
    if (assign(m_state, value))
        emit stateChanged();
}

void ZIVReading::setVehicleClass(const QString &value)
{
    if (assign(m_vehicleClass, value))
        emit vehicleClassChanged();
}

void ZIVReading::setVehicleColor(const QString &value)
{
    if (assign(m_vehicleColor, value))
        emit vehicleColorChanged();
}

void ZIVReading::setVehicleMake(const QString &value)
{
    if (assign(m_vehicleMake, value))
        emit vehicleMakeChanged();
}

void ZIVReading::setVehicleModel(const QString &value)
{
    if (assign(m_vehicleModel, value))
        emit vehicleModelChanged();
}

void ZIVReading::setType(const QString &value)
{
    if (assign(m_type, value))
        emit typeChanged();
}

void ZIVReading::setLocalTime(const QTime &value)
{
    if (assign(m_localTime, value))
        emit localTimeChanged();
}
