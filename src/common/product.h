// Product constants: the names and addresses built into the program.
#pragma once

namespace korvel::product {

inline constexpr char kName[] = "Korvel";
inline constexpr char kVersion[] = "0.4.1";
inline constexpr char kUserAgent[] = "Korvel desktop/0.4.1";
// Reverse-domain identifier; it names the data directory.
inline constexpr char kAppId[] = "ru.korvel.desktop";
// The drive used before the first sign-in and offered on the sign-in screen.
inline constexpr char kDefaultServer[] = "https://drive.korvel.ru";
// Credential store entry holding the device token.
inline constexpr char kCredentialService[] = "Korvel";
inline constexpr char kCredentialAccount[] = "device-token";
// Name of the company subfolder inside the sync folder.
inline constexpr char kCompanyFolder[] = "Файлы компании";

}  // namespace korvel::product
