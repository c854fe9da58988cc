// The texts of the feed's failures, shared by the check and the transfers.
#pragma once

#include <string_view>

namespace orvane::selfupdate::texts {

// Holds the user-facing Russian texts for failures in checking for an update and downloading it,
// kept together so that code in several places reports the same failure in the same words. They
// run from bad settings, through the signed description and its request, to the package file on
// disk. Each is a view of a string literal, so it stays valid for the whole run.
inline constexpr std::string_view kFeedUrl =
    "Укажите HTTPS-адрес файла обновления Fendix без учётных данных и параметров";
inline constexpr std::string_view kKey = "Некорректный публичный ключ обновлений Fendix";
inline constexpr std::string_view kCurrent = "Некорректная текущая версия Fendix";
inline constexpr std::string_view kTooLarge =
    "Описание обновления Fendix превышает допустимый размер";
inline constexpr std::string_view kFormat = "Описание обновления Fendix имеет неверный формат";
// This one says the signature itself was not confirmed; the next says the description is signed
// but its contents are wrong.
inline constexpr std::string_view kSignature = "Подпись описания обновления Fendix не подтверждена";
inline constexpr std::string_view kManifest =
    "Подписанное описание обновления Fendix содержит неверные сведения";
inline constexpr std::string_view kPlatform = "Обновление Fendix для этой платформы недоступно";

// These two are lowercase noun phrases, not complete messages like their neighbours.
inline constexpr std::string_view kFeedSubject = "описание обновления";
inline constexpr std::string_view kPackageSubject = "пакет обновления";
// The status is part of the text, so it fits only a 404 answer.
inline constexpr std::string_view kFeedMissing =
    "Описание обновления Fendix пока недоступно (HTTP 404)";
// Tells the user that a redirect counts as a failure and a direct address is needed.
inline constexpr std::string_view kRedirect =
    "Сервер обновлений Fendix вернул перенаправление. Требуется прямой HTTPS-адрес";
inline constexpr std::string_view kRequest = "Не удалось подготовить запрос обновления Fendix";
inline constexpr std::string_view kCancelled = "Загрузка обновления Fendix отменена";
inline constexpr std::string_view kDeadline = "Истекло время ожидания обновления Fendix";

inline constexpr std::string_view kUnconfirmed = "Пакет обновления Fendix не подтверждён";
inline constexpr std::string_view kNoFolder = "Не указан каталог для пакета обновления Fendix";
inline constexpr std::string_view kSize =
    "Размер пакета обновления Fendix не совпадает с подписанным описанием";
inline constexpr std::string_view kTempFolder =
    "Не удалось создать временный каталог для обновления Fendix";
inline constexpr std::string_view kTempFile = "Не удалось создать временный файл обновления Fendix";
inline constexpr std::string_view kBroken =
    "Загрузка обновления Fendix прервалась до получения полного файла";
inline constexpr std::string_view kDigest =
    "Контрольная сумма пакета обновления Fendix не совпадает с подписанным описанием";
inline constexpr std::string_view kSync = "Не удалось сохранить пакет обновления Fendix на диск";
inline constexpr std::string_view kClose = "Не удалось закрыть файл обновления Fendix";

}  // namespace orvane::selfupdate::texts
