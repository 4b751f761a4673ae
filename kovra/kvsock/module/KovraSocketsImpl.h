#pragma once
// The one implementation of the main interface lives in KovraSocketsImpl.cpp; it is reached
// through kovra::GetKovraSocketsInterface (IKovraSockets.h).
#include "kovra/kvsock/IKovraSockets.h"
