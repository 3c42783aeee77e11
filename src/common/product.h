// Product constants: the names built into the program, and the drive address
// the build was given.
#pragma once

#include "common/product_settings.h"

namespace korvel::product {

inline constexpr char kName[] = "Korvel";
inline constexpr char kVersion[] = "0.4.1";
inline constexpr char kUserAgent[] = "Korvel desktop/0.4.1";
// Reverse-domain identifier; it names the data directory.
inline constexpr char kAppId[] = "ru.korvel.desktop";
// The drive offered on the sign-in screen before the first sign-in: the
// build setting KORVEL_DEFAULT_SERVER, empty unless the build set it (then
// the user types the address).
inline constexpr char kDefaultServer[] = KORVEL_DEFAULT_SERVER_SETTING;
// Credential store entry holding the device token.
inline constexpr char kCredentialService[] = "Korvel";
inline constexpr char kCredentialAccount[] = "device-token";
// Name of the company subfolder inside the sync folder.
inline constexpr char kCompanyFolder[] = "Файлы компании";

}  // namespace korvel::product
