#pragma once
// The well-known security identifiers. Every source file that includes this header holds its
// own copies, built from their text form when the module is loaded.
#include "qx/kel/Guid.h"

// The user of a new access token.
static const qx::kel::Guid EMPTY_SECID(u"{00000000-0000-0000-0000-000000000000}");
static const qx::kel::Guid ID_EVERYONE(u"{001AEE60-84B6-11d2-BB4D-0000C0E58BBE}");
// The user of the "(nobody)" token and of the domain logon block.
static const qx::kel::Guid ID_NOBODY(u"{BF314CE1-453F-11d3-BCE2-0000C0E58BBE}");
static const qx::kel::Guid ID_WIZARD(u"{BF314CE2-453F-11d3-BCE2-0000C0E58BBE}");
