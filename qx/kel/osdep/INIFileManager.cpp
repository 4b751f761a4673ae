#include "qx/kel/osdep/INIFileManager.h"

#include "ini/IniFile.h"
#include "platform/rt_root.h"

namespace qx::kel::osdep {

namespace {
// Constant texts: usable from any static initialiser, whatever the order of initialisation.
constexpr char k_defaultSectionName[] = "Quendal";
constexpr char k_defaultKeyName[] = "Default";
}  // namespace

NarrowString determineSection(NarrowString const& section) {
  return section.empty() ? NarrowString(k_defaultSectionName) : section;
}

NarrowString determineKey(NarrowString const& key) {
  return key.empty() ? NarrowString(k_defaultKeyName) : key;
}

NarrowString GetIniFilePath() { return NarrowString(qxRtPath("/qx-rt.ini").c_str()); }

INIFileManager::INIFileManager(NarrowString const& path, NarrowString const& section)
    : section_(section), path_(path), reader_(IniNew(0)), loaded_(false) {
  if (reader_ != nullptr) loaded_ = IniLoadFile(reader_, path_.c_str()) == 0;
}

INIFileManager::~INIFileManager() { IniDispose(reader_); }

bool INIFileManager::readBool(NarrowString const& section, NarrowString const& key, bool& out) {
  if (reader_ == nullptr) return false;
  NarrowString s = determineSection(section);
  NarrowString k = determineKey(key);
  int32_t value = 0;
  if (IniGetBool(reader_, s.c_str(), k.c_str(), &value) != 1) return false;
  out = value > 0;
  return true;
}

bool INIFileManager::readString(NarrowString const& section, NarrowString const& key, NarrowString& out) {
  if (reader_ == nullptr) return false;
  NarrowString s = determineSection(section);
  NarrowString k = determineKey(key);
  char const* value = nullptr;
  if (IniGetEscapedString(reader_, s.c_str(), k.c_str(), &value) != 1) return false;
  out = value;
  return true;
}

}  // namespace qx::kel::osdep
